// Host runtime benchmarks. Every figure stands beside a baseline measured in the same run,
// since the machine is shared. Hops: chains of 1 to 5 forwarding modules (with and without a
// control socket attached) against an SPSC spin-then-futex pipe and a condition-variable pipe
// of the same length, as rate and as one message's trip, three runs each, and what one more
// module costs. Idle: the CPU and wake-ups of a node of twelve modules with nothing to do.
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
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "control/control_server.h"
#include "loading/node.h"
#include "memory/thread_ctx.h"
#include "test_node.h"

using namespace tbtest;
using Clock = std::chrono::steady_clock;

namespace {

std::map<std::string, double> results;  // name -> figure, for the summary

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void report(benchmark::State &state, const std::string &name, const std::vector<double> &us) {
    double p50 = percentile(us, 0.5), p99 = percentile(us, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    results[name + ".p50"] = p50;
    results[name + ".p99"] = p99;
}

// ------------------------------------------------------------------ hops: baselines

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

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

struct Spread {
    double median, low, high;
};

// REQUIRES: `v` is not empty.
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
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
constexpr int kRepetitions = 3;

void hop_table() {
    const char *names[] = {"chain", "chain + control socket", "SPSC spin-then-futex pipe", "condvar pipe"};
    // [kind][length - 1] -> the runs' rates and trips
    std::vector<std::vector<std::vector<HopRun>>> runs(4, std::vector<std::vector<HopRun>>(kMaxLength));
    for (int rep = 0; rep < kRepetitions; rep++)  // repetitions interleaved, so drift hits all alike
        for (int len = 1; len <= kMaxLength; len++) {
            runs[0][size_t(len - 1)].push_back(run_chain(len, false));
            runs[1][size_t(len - 1)].push_back(run_chain(len, true));
            runs[2][size_t(len - 1)].push_back(run_pipe<SpscRing>(len));
            runs[3][size_t(len - 1)].push_back(run_pipe<CondvarQueue>(len));
        }
    auto rates = [&](int kind, int len) {
        std::vector<double> v;
        for (const HopRun &r : runs[size_t(kind)][size_t(len - 1)]) v.push_back(r.rate);
        return spread(v);
    };
    auto trips = [&](int kind, int len) {
        std::vector<double> v;
        for (const HopRun &r : runs[size_t(kind)][size_t(len - 1)]) v.push_back(r.trip_us);
        return spread(v);
    };
    printf("\n== hops: modules (or stages) between an injecting thread and a taking one; "
           "median of %d runs (low-high)\n", kRepetitions);
    printf("| kind | length | hand-offs | rate, msg/s | one message through, p50 us |\n|---|---|---|---|---|\n");
    for (int kind = 0; kind < 4; kind++)
        for (int len = 1; len <= kMaxLength; len++) {
            Spread r = rates(kind, len), t = trips(kind, len);
            printf("| %s | %d | %d | %.0fk (%.0fk-%.0fk) | %.2f (%.2f-%.2f) |\n", names[kind], len, len + 1,
                   r.median / 1e3, r.low / 1e3, r.high / 1e3, t.median, t.low, t.high);
        }
    printf("\n| figure | chain | chain + control | SPSC pipe | condvar pipe | chain / SPSC | goal |\n"
           "|---|---|---|---|---|---|---|\n");
    // What one more module costs: the slope of the trip over lengths 1-5, from the medians
    // and from the fastest runs (a run the scheduler cut into on a shared machine is slow,
    // never fast, so the fastest is the least disturbed).
    for (bool fastest : {false, true}) {
        double cost[4];
        for (int kind = 0; kind < 4; kind++) {
            std::vector<double> y;
            for (int len = 1; len <= kMaxLength; len++)
                y.push_back(fastest ? trips(kind, len).low : trips(kind, len).median);
            cost[kind] = slope(y);
        }
        printf("| one more module or stage, us (slope of the %s p50s, lengths 1-%d) | %.2f | %.2f | %.2f | %.2f | %.2fx | <= 2x |\n",
               fastest ? "fastest" : "median", kMaxLength, cost[0], cost[1], cost[2], cost[3], cost[0] / cost[2]);
    }
    Spread r4[4];
    for (int kind = 0; kind < 4; kind++) r4[kind] = rates(kind, 4);
    printf("| rate, 4 modules (5 hand-offs), msg/s, median | %.0fk | %.0fk | %.0fk | %.0fk | %.2fx | >= 0.5x |\n",
           r4[0].median / 1e3, r4[1].median / 1e3, r4[2].median / 1e3, r4[3].median / 1e3,
           r4[0].median / r4[2].median);
    printf("| rate, 4 modules (5 hand-offs), msg/s, best | %.0fk | %.0fk | %.0fk | %.0fk | %.2fx | >= 0.5x |\n",
           r4[0].high / 1e3, r4[1].high / 1e3, r4[2].high / 1e3, r4[3].high / 1e3, r4[0].high / r4[2].high);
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

// Context switches of every thread of this process but the calling one: each sleep that
// ends is one, so their rate is the process's wake-ups.
uint64_t switches_of_others() {
    uint64_t total = 0;
    std::string self = std::to_string(gettid());
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

void idle_table() {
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
    printf("\n== idle node, 12 modules, after traffic; %d runs of 3 s\n", kRepetitions);
    printf("| figure | median (low-high) | goal |\n|---|---|---|\n");
    printf("| CPU, %% of one core | %.3f (%.3f-%.3f) | < 0.1 |\n", c.median, c.low, c.high);
    printf("| wake-ups per second, all its threads | %.1f (%.1f-%.1f) | 0 |\n", w.median, w.low, w.high);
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

void summary() {
    auto r = [](const char *k) { return results.count(k) ? results[k] : 0.0; };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    printf("\n== store and SM3 (targets in brackets)\n");
    printf("find_first p50 at 1M / at 1k:             %.2f  [<= 20]  (1M p50 %.3f us [< 1], p99 %.3f us)\n",
           ratio(r("find.1M.p50"), r("find.1k.p50")), r("find.1M.p50"), r("find.1M.p99"));
    printf("host SM3 / bare EVP SM3 (32 bytes):       %.2f  [<= 1.2]\n", ratio(r("sm3.host_ns"), r("sm3.bare_ns")));
}

}  // namespace

int main(int argc, char **argv) {
    // --hops-only / --idle-only: that table alone; the rest of the arguments go to Google Benchmark.
    bool hops = true, idle = true, rest = true;
    for (int i = 1; i < argc; i++) {
        bool hops_only = std::strcmp(argv[i], "--hops-only") == 0, idle_only = std::strcmp(argv[i], "--idle-only") == 0;
        if (!hops_only && !idle_only) continue;
        hops = hops_only, idle = idle_only, rest = false;
        for (int j = i; j + 1 < argc; j++) argv[j] = argv[j + 1];
        argc--;
        break;
    }
    if (rest) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    if (hops) hop_table();
    if (idle) idle_table();
    if (rest) summary();
    return 0;
}
