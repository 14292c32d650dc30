// Host runtime benchmarks. Every figure stands beside a baseline measured in the same run,
// since the machine is shared. Hops: chains of 1 to 5 forwarding modules (with and without a
// control socket attached) against an SPSC spin-then-futex pipe and a condition-variable pipe
// of the same length, as rate and as one message's trip, three runs each, and what one more
// module costs; and chains of 4 and of 8 against SPSC pipes of as many hand-offs, per
// hand-off, to show whether a longer chain costs more per hop (more threads than idle cores). Idle: the CPU and wake-ups of a node of twelve modules with nothing to do.
// Store: memdb_find_first at 1,000 and 1,000,000 accounts. SM3: the host's against bare EVP.
// `--hops-only` or `--idle-only` runs that table alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/cpu_pause.h"
#include "support/figures.h"
#include "control/control_server.h"
#include "node/node.h"
#include "modules/thread_ctx.h"
#include "test_node.h"

using namespace tbtest;
using namespace tbbench;
using Clock = std::chrono::steady_clock;

namespace {

std::map<std::string, double> results;  // name -> figure, for the summary

void report(benchmark::State &state, const std::string &name, const std::vector<double> &us) {
    double p50 = percentile(us, 0.5), p99 = percentile(us, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    results[name + ".p50"] = p50;
    results[name + ".p99"] = p99;
}

// ------------------------------------------------------------------ hops: baselines

using tb::cpu_pause;
long futex(std::atomic<uint32_t> &word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), op, value, nullptr, nullptr, 0);
}

using Token = uintptr_t;
constexpr Token kEndToken = ~Token(0);

// The fast baseline: a single-producer single-consumer ring whose consumer spins a while
// (4096 pauses) on an empty ring, then sleeps on a futex; the producer calls the kernel only
// when the consumer sleeps.
class SpscRing {
public:
    void push(Token v) {
        size_t t = tail_.load(std::memory_order_relaxed);
        while (t - head_.load(std::memory_order_acquire) >= kSize) cpu_pause();
        slots_[t & (kSize - 1)] = v;
        tail_.store(t + 1, std::memory_order_seq_cst);
        if (sleeping_.load(std::memory_order_seq_cst)) {
            epoch_.fetch_add(1, std::memory_order_seq_cst);
            futex(epoch_, FUTEX_WAKE_PRIVATE, 1);
        }
    }
    Token pop() {
        size_t h = head_.load(std::memory_order_relaxed);
        while (!ready(h)) {
            sleeping_.store(1, std::memory_order_seq_cst);
            uint32_t seen = epoch_.load(std::memory_order_seq_cst);
            if (tail_.load(std::memory_order_seq_cst) == h) futex(epoch_, FUTEX_WAIT_PRIVATE, seen);
            sleeping_.store(0, std::memory_order_seq_cst);
        }
        Token v = slots_[h & (kSize - 1)];
        head_.store(h + 1, std::memory_order_release);
        return v;
    }

private:
    bool ready(size_t h) {
        for (int i = 0; i < 4096; i++) {
            if (tail_.load(std::memory_order_acquire) != h) return true;
            cpu_pause();
        }
        return false;
    }
    static constexpr size_t kSize = 1 << 16;
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) std::atomic<uint32_t> epoch_{0};
    std::atomic<int> sleeping_{0};
    std::unique_ptr<Token[]> slots_ = std::make_unique<Token[]>(kSize);
};

// The plain baseline: a deque under a mutex, with a condition variable.
class CondvarQueue {
public:
    void push(Token v) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mu_);
            items_.push_back(v);
            wake = waiting_ > 0;
        }
        if (wake) cv_.notify_one();
    }
    Token pop() {
        std::unique_lock<std::mutex> lock(mu_);
        waiting_++;
        cv_.wait(lock, [&] { return !items_.empty(); });
        waiting_--;
        Token v = items_.front();
        items_.pop_front();
        return v;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Token> items_;
    int waiting_ = 0;
};

// What one run of a pipe or chain gave.
struct HopRun {
    double rate;    // messages per second through the whole length, many in flight
    double trip_us; // p50 of one message through the whole length, alone
};

constexpr int kRateMessages = 50000;  // within a module queue's bound
constexpr int kTrips = 3000;

// A pipe of `stages` threads between the caller and a producer: stages + 1 hand-offs, as a
// chain of that many modules has from its injector to its end.
template <typename Queue>
HopRun run_pipe(int stages) {
    std::vector<std::unique_ptr<Queue>> queues;
    for (int i = 0; i <= stages; i++) queues.push_back(std::make_unique<Queue>());
    std::vector<std::thread> threads;
    for (int i = 0; i < stages; i++)
        threads.emplace_back([&, i] {
            for (;;) {
                Token v = queues[size_t(i)]->pop();
                queues[size_t(i) + 1]->push(v);
                if (v == kEndToken) return;
            }
        });
    Queue &in = *queues.front(), &out = *queues.back();
    std::vector<double> trips;
    for (int i = 0; i < kTrips; i++) {
        auto t0 = Clock::now();
        in.push(Token(i));
        out.pop();
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    auto t0 = Clock::now();
    std::thread producer([&] {
        for (int i = 0; i < kRateMessages; i++) in.push(Token(i));
    });
    for (int i = 0; i < kRateMessages; i++) out.pop();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    producer.join();
    in.push(kEndToken);
    out.pop();
    for (auto &t : threads) t.join();
    return {kRateMessages / seconds, percentile(trips, 0.5)};
}

// ------------------------------------------------------------------ hops: module chains

// A node of `length` forwarders (the demo's kind of module: receive, dispatch, send on) on
// one route; what reaches the route's end goes into an SPSC ring the caller takes from, so
// the chain's last hand-off costs what the pipe's does.
struct Chain {
    Chain(int length, bool control) {
        NodePlan plan;
        std::string steps;
        for (int i = 1; i <= length; i++) {
            plan.modules.push_back("forwarder" + std::to_string(i));
            steps += std::string(i > 1 ? ", " : "") + R"({"module": "forwarder)" + std::to_string(i) +
                     R"(", "node": "server"})";
        }
        plan.routes = R"({"routes": [{"name": "chain", "start": {"from": "ctl"}, "steps": [)" + steps + "]}]}";
        tb::NodeConfig config =
            tb::NodeConfig::parse(nlohmann::json::parse(node_config(plan, dir)), "<bench>", dir.path());
        node = tb::Node::create(config);
        if (control) this->control = std::make_unique<tb::ControlServer>(*node, dir.file("ctl.sock"));
        node->set_end_taker([this](const std::string &, std::unique_ptr<tb::Message> m) {
            ended.push(Token(m.release()));
        });
        node->start();
    }
    ~Chain() {
        node->stop();  // before the control server whose observers the modules call
        control.reset();
    }
    // A command message, made beforehand: the figure is the chain's, not the builder's.
    std::unique_ptr<tb::Message> message() { return tb::thread_ctx().release(tb::as_message(command("x", "y"))); }
    void take_one() { std::unique_ptr<tb::Message>(reinterpret_cast<tb::Message *>(ended.pop())); }

    TempDir dir;
    std::unique_ptr<tb::Node> node;
    std::unique_ptr<tb::ControlServer> control;
    SpscRing ended;
};

HopRun run_chain(int length, bool control) {
    Chain chain(length, control);
    std::vector<double> trips;
    for (int i = 0; i < kTrips; i++) {
        auto m = chain.message();
        auto t0 = Clock::now();
        chain.node->inject(std::move(m), "ctl");
        chain.take_one();
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::vector<std::unique_ptr<tb::Message>> batch;
    for (int i = 0; i < kRateMessages; i++) batch.push_back(chain.message());
    auto t0 = Clock::now();
    std::thread producer([&] {
        tb::attach_thread(chain.node.get());
        for (auto &m : batch) chain.node->inject(std::move(m), "ctl");
    });
    for (int i = 0; i < kRateMessages; i++) chain.take_one();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    producer.join();
    return {kRateMessages / seconds, percentile(trips, 0.5)};
}

// The least-squares slope of y over 1..n: what one more stage costs.
double slope(const std::vector<double> &y) {
    double n = double(y.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < y.size(); i++) {
        double x = double(i + 1);
        sx += x, sy += y[i], sxx += x * x, sxy += x * y[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

constexpr int kMaxLength = 5;
constexpr int kLongLength = 8;  // beside 4: a chain with more module threads than a few idle cores
constexpr int kRepetitions = 3;

// One message's trip per hand-off (a chain or pipe of `length` has length + 1).
std::vector<double> per_hand_off(const std::vector<double> &trips, int length) {
    std::vector<double> out;
    for (double t : trips) out.push_back(t / (length + 1));
    return out;
}

// What one hop costs in chains of 4 and of `kLongLength` modules against SPSC pipes of as
// many hand-offs, and whether the longer chain costs more per hop than the shorter.
void per_hop_rows(const std::vector<double> &chain4, const std::vector<double> &spsc4,
                  const std::vector<double> &chain8, const std::vector<double> &spsc8) {
    auto us = [](const std::vector<double> &v) { return with_range(spread(v), 2) + " us"; };
    const std::pair<int, std::pair<const std::vector<double> *, const std::vector<double> *>> lengths[] = {
        {4, {&chain4, &spsc4}}, {kLongLength, {&chain8, &spsc8}}};
    for (const auto &[length, trips] : lengths) {
        std::vector<double> chain = per_hand_off(*trips.first, length), spsc = per_hand_off(*trips.second, length);
        Spread r = spread(ratios(chain, spsc));
        std::string hand_offs = std::to_string(length + 1) + " hand-offs";
        print_row("one module hop, chain of " + std::to_string(length) + " (trip p50 over its " + hand_offs + ")",
                  us(chain), "SPSC pipe of " + hand_offs + " " + us(spsc), with_range(r, 2) + "x",
                  goal_text("<= 2x", r.median <= 2));
    }
    std::vector<double> cliff = ratios(per_hand_off(chain8, kLongLength), per_hand_off(chain4, 4)),
                        spsc_cliff = ratios(per_hand_off(spsc8, kLongLength), per_hand_off(spsc4, 4));
    Spread c = spread(cliff);
    print_row("one module hop, chain of " + std::to_string(kLongLength) + " against chain of 4",
              us(per_hand_off(chain8, kLongLength)),
              "chain of 4 " + us(per_hand_off(chain4, 4)) + " (SPSC pipes: " + with_range(spread(spsc_cliff), 2) + "x)",
              with_range(c, 2) + "x", goal_text("<= 1x (no cliff)", c.median <= 1));
}

void hop_table(bool table) {
    const char *names[] = {"chain", "chain + control socket", "SPSC spin-then-futex pipe", "condvar pipe"};
    enum { kChain, kControlled, kSpsc, kCondvar };
    // [kind][length - 1] -> the runs' rates and trips
    std::vector<std::vector<std::vector<HopRun>>> runs(4, std::vector<std::vector<HopRun>>(kMaxLength));
    std::vector<double> long_chain, long_spsc;  // trips through kLongLength
    for (int rep = 0; rep < kRepetitions; rep++) {  // repetitions interleaved, so drift hits all alike
        for (int len = 1; len <= kMaxLength; len++) {
            runs[kChain][size_t(len - 1)].push_back(run_chain(len, false));
            runs[kControlled][size_t(len - 1)].push_back(run_chain(len, true));
            runs[kSpsc][size_t(len - 1)].push_back(run_pipe<SpscRing>(len));
            runs[kCondvar][size_t(len - 1)].push_back(run_pipe<CondvarQueue>(len));
        }
        long_chain.push_back(run_chain(kLongLength, false).trip_us);
        long_spsc.push_back(run_pipe<SpscRing>(kLongLength).trip_us);
    }
    auto rates = [&](int kind, int len) {
        std::vector<double> v;
        for (const HopRun &r : runs[size_t(kind)][size_t(len - 1)]) v.push_back(r.rate);
        return v;
    };
    auto trips = [&](int kind, int len) {
        std::vector<double> v;
        for (const HopRun &r : runs[size_t(kind)][size_t(len - 1)]) v.push_back(r.trip_us);
        return v;
    };
    if (!table) {
        printf("\n== hops: modules (or stages) between an injecting thread and a taking one; "
               "median of %d runs (low-high)\n", kRepetitions);
        printf("| kind | length | hand-offs | rate, msg/s | one message through, p50 us |\n|---|---|---|---|---|\n");
        for (int kind = 0; kind < 4; kind++)
            for (int len = 1; len <= kMaxLength; len++) {
                Spread r = spread(rates(kind, len)), t = spread(trips(kind, len));
                printf("| %s | %d | %d | %.0fk (%.0fk-%.0fk) | %.2f (%.2f-%.2f) |\n", names[kind], len, len + 1,
                       r.median / 1e3, r.low / 1e3, r.high / 1e3, t.median, t.low, t.high);
            }
        printf("\n");
    }
    print_table_header(table);
    // What one more module costs: the slope of the trip over lengths 1-5, from the medians
    // and from the fastest runs (a run the scheduler cut into on a shared machine is slow,
    // never fast, so the fastest is the least disturbed).
    for (bool fastest : {false, true}) {
        double cost[4];
        for (int kind = 0; kind < 4; kind++) {
            std::vector<double> y;
            for (int len = 1; len <= kMaxLength; len++) {
                Spread t = spread(trips(kind, len));
                y.push_back(fastest ? t.low : t.median);
            }
            cost[kind] = slope(y);
        }
        double ratio = cost[kSpsc] > 0 ? cost[kChain] / cost[kSpsc] : 0;
        print_row(std::string("one more module in a chain (slope of the ") + (fastest ? "fastest" : "median") +
                      " trips, lengths 1-" + std::to_string(kMaxLength) + ")",
                  decimal(cost[kChain], 2) + " us (with a control socket " + decimal(cost[kControlled], 2) + " us)",
                  "one more SPSC hand-off " + decimal(cost[kSpsc], 2) + " us (condvar " + decimal(cost[kCondvar], 2) +
                      " us)",
                  decimal(ratio, 2) + "x", goal_text("<= 2x", ratio <= 2));
    }
    per_hop_rows(trips(kChain, 4), trips(kSpsc, 4), long_chain, long_spsc);
    constexpr int kRateLength = 4;
    auto kilo = [](std::vector<double> v) {
        for (double &x : v) x /= 1e3;
        return with_range(spread(v)) + "k msg/s";
    };
    Spread vs_spsc = spread(ratios(rates(kChain, kRateLength), rates(kSpsc, kRateLength)));
    print_row("chain rate, 4 modules (5 hand-offs)", kilo(rates(kChain, kRateLength)),
              "SPSC pipe of 5 hand-offs " + kilo(rates(kSpsc, kRateLength)) + " (condvar " +
                  kilo(rates(kCondvar, kRateLength)) + ")",
              with_range(vs_spsc, 2) + "x", goal_text(">= 0.5x", vs_spsc.median >= 0.5));
    // The control socket's cost: the same chain with one attached, rate and trip.
    Spread rate_with = spread(ratios(rates(kControlled, kRateLength), rates(kChain, kRateLength)));
    print_row("chain rate, 4 modules, control socket attached", kilo(rates(kControlled, kRateLength)),
              "the same chain without " + kilo(rates(kChain, kRateLength)), with_range(rate_with, 2) + "x",
              goal_text("cost <= 10% (>= 0.90x)", rate_with.median >= 0.9));
    Spread trip_with = spread(ratios(trips(kControlled, kRateLength), trips(kChain, kRateLength)));
    print_row("one message through 4 modules p50, control socket attached",
              with_range(spread(trips(kControlled, kRateLength)), 2) + " us",
              "the same chain without " + with_range(spread(trips(kChain, kRateLength)), 2) + " us",
              with_range(trip_with, 2) + "x", goal_text("cost <= 10% (<= 1.10x)", trip_with.median <= 1.1));
}
// ------------------------------------------------------------------ store look-ups

void store_lookup(benchmark::State &state, int accounts, const std::string &name) {
    TempDir dir;
    auto node = make_node(NodePlan{}, dir, false);
    char user[32];
    for (int i = 0; i < accounts; i++) {
        snprintf(user, sizeof user, "user%07d", i);
        record_USER_DEFINE_SERVER_STATE a{};
        a.user_name = user;
        a.passwd = const_cast<char *>("pw");
        memdb_store(&a, 4112, 3, nullptr);
    }
    memdb_find_first(4112, 3, "user_name", "user0000000");  // builds the index
    std::vector<double> ns;
    uint32_t x = 12345;
    for (auto _ : state) {
        x = x * 1103515245 + 12345;
        snprintf(user, sizeof user, "user%07d", int(x % uint32_t(accounts)));
        auto t0 = Clock::now();
        DB_RECORD *e = memdb_find_first(4112, 3, "user_name", user);
        ns.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(e);
        if (!e) state.SkipWithError("account not found");
    }
    report(state, name, ns);
}
void BM_FindFirst1k(benchmark::State &s) { store_lookup(s, 1000, "find.1k"); }
void BM_FindFirst1M(benchmark::State &s) { store_lookup(s, 1000000, "find.1M"); }
BENCHMARK(BM_FindFirst1k)->Iterations(200000)->UseRealTime();
BENCHMARK(BM_FindFirst1M)->Iterations(200000)->UseRealTime();

// ------------------------------------------------------------------ idle node

double cpu_seconds() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Context switches of every thread of this process but the calling one.
uint64_t switches_of_others() { return context_switches(getpid(), pid_t(gettid())); }

void idle_table(bool table) {
    print_table_header(table);
    TempDir dir;
    NodePlan plan;
    for (int i = 1; i <= 12; i++) plan.modules.push_back("forwarder" + std::to_string(i));
    auto node = make_node(plan, dir);
    // Traffic first, so that every module has received and gone back to sleep.
    for (int i = 0; i < 12; i++) node->push("forwarder" + std::to_string(i + 1), command("x", "y"));
    for (int i = 0; i < 12; i++) node->next_ended();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> cpu, wakeups;
    for (int rep = 0; rep < kRepetitions; rep++) {
        double c0 = cpu_seconds();
        uint64_t s0 = switches_of_others();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        wakeups.push_back(double(switches_of_others() - s0) / wall);
        cpu.push_back(100.0 * (cpu_seconds() - c0) / wall);
    }
    Spread c = spread(cpu), w = spread(wakeups);
    print_row("CPU of an idle node of 12 modules, after traffic (3 s windows)", with_range(c, 3) + " % of a core", "",
              "", goal_text("< 0.1% of a core", c.median < 0.1));
    print_row("wake-ups per second of that idle node (all its threads)", with_range(w, 1), "", "", "none set");
}
// ------------------------------------------------------------------ SM3

void BM_BareEvpSm3(benchmark::State &state) {
    EVP_MD *md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char in[32] = {1}, out[32];
    unsigned int len;
    auto t0 = Clock::now();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in, 32);
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    results["sm3.bare_ns"] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(state.iterations());
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}
BENCHMARK(BM_BareEvpSm3)->Iterations(2000000);

void BM_HostSm3(benchmark::State &state) {
    BYTE in[32] = {1}, out[32];
    auto t0 = Clock::now();
    for (auto _ : state) {
        calculate_context_sm3(in, 32, out);
        benchmark::DoNotOptimize(out);
    }
    results["sm3.host_ns"] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(state.iterations());
}
BENCHMARK(BM_HostSm3)->Iterations(2000000);

// ------------------------------------------------------------------ audit

// One sign-on's audit event as signon_verifier writes it, through tb_audit on a module of a
// running node (a JSON audit file), against a bare copy of the same fields into a buffer.
constexpr const char *kAuditFields = R"({"from_node": "28d1c0ffee5a11aa", "address": "127.0.0.1:40522"})";

void BM_TbAudit(benchmark::State &state) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"forwarder1"};
    plan.extra = ", \"audit_log\": " + nlohmann::json(dir.file("audit.log")).dump() + ", \"log_format\": \"json\"";
    tb::NodeConfig config = tb::NodeConfig::parse(nlohmann::json::parse(node_config(plan, dir)), "<bench>", dir.path());
    std::unique_ptr<tb::Node> node = tb::Node::create(config);
    node->start();
    void *module = node->modules().front().get();
    // One event each 20 us, as a busy sign-on verifier writes them: the figure is the call's
    // own (the median), not a backlog's.
    std::vector<double> ns;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(tb_audit(module, "signon", "alice", "success", kAuditFields));
        auto t1 = Clock::now();
        ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        while (Clock::now() - t1 < std::chrono::microseconds(20)) cpu_pause();
    }
    results["audit.tb_audit_ns"] = percentile(ns, 0.5);
    results["audit.tb_audit_p99_ns"] = percentile(ns, 0.99);
    node->stop();
}
BENCHMARK(BM_TbAudit)->Iterations(20000);

void BM_AuditFieldsMemcpy(benchmark::State &state) {
    static char slots[256][512];
    const char *parts[] = {"forwarder1", "signon", "success", "alice", kAuditFields, "testnode"};
    size_t n = 0;
    auto t0 = Clock::now();
    for (auto _ : state) {
        char *slot = slots[n++ % 256];
        size_t at = 0;
        for (const char *p : parts) {
            size_t len = strlen(p);
            std::memcpy(slot + at, p, len);
            at += len;
        }
        benchmark::DoNotOptimize(slot);
        benchmark::ClobberMemory();
    }
    results["audit.memcpy_ns"] =
        std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(state.iterations());
}
BENCHMARK(BM_AuditFieldsMemcpy)->Iterations(2000000);

void summary(bool table) {
    auto r = [](const char *k) { return results.count(k) ? results[k] : 0.0; };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    print_table_header(table);
    double growth = ratio(r("find.1M.p50"), r("find.1k.p50"));
    print_row("memdb_find_first p50 at 1M accounts (p99)",
              decimal(r("find.1M.p50"), 3) + " us (" + decimal(r("find.1M.p99"), 3) + " us)",
              "at 1k accounts " + decimal(r("find.1k.p50"), 3) + " us", decimal(growth, 2) + "x",
              goal_text("<= 20x", growth <= 20));
    double audit = ratio(r("audit.tb_audit_ns"), r("audit.memcpy_ns"));
    print_row("tb_audit of a sign-on's event, on the calling thread, p50 (p99)",
              decimal(r("audit.tb_audit_ns"), 0) + " ns (" + decimal(r("audit.tb_audit_p99_ns"), 0) + " ns)",
              "bare copy of its fields " + decimal(r("audit.memcpy_ns"), 0) + " ns", decimal(audit, 1) + "x", "none set");
    double sm3 = ratio(r("sm3.host_ns"), r("sm3.bare_ns"));
    print_row("host SM3 of 32 bytes", decimal(r("sm3.host_ns"), 0) + " ns", "bare EVP SM3 " + decimal(r("sm3.bare_ns"), 0) + " ns",
              decimal(sm3, 2) + "x", goal_text("<= 1.2x", sm3 <= 1.2));
}

}  // namespace

// Google Benchmark's own lines are for people; in table mode only the rows are printed.
class SilentReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &) override {}
};

int main(int argc, char **argv) {
    bool table = table_mode(argc, argv,
        "usage: bench_host [--table] [--hops-only | --idle-only]\n  module hops against SPSC pipes, an idle node, store look-ups, SM3");
    // --hops-only / --idle-only: that table alone; the rest of the arguments but --table go to
    // Google Benchmark.
    bool hops = true, idle = true, rest = true;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        bool hops_only = std::strcmp(argv[i], "--hops-only") == 0, idle_only = std::strcmp(argv[i], "--idle-only") == 0;
        if (hops_only || idle_only) hops = hops_only, idle = idle_only, rest = false;
        if (!hops_only && !idle_only && std::strcmp(argv[i], "--table") != 0) argv[kept++] = argv[i];
    }
    argc = kept;
    if (rest) {
        benchmark::Initialize(&argc, argv);
        SilentReporter silent;
        if (table)
            benchmark::RunSpecifiedBenchmarks(&silent);
        else
            benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    if (hops) hop_table(table);
    if (idle) idle_table(table);
    if (rest) summary(table);
    return 0;
}
