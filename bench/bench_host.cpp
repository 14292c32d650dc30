// Host runtime benchmarks. Every figure is printed as a ratio against a baseline measured in
// the same run, since the machine is shared: a 4-module forwarding chain against a bare
// mutex-and-condition-variable hand-off, memdb_find_first at 1,000 and 1,000,000 accounts,
// the CPU an idle node with a dozen modules uses, and the host's SM3 against a bare EVP loop.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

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

// ------------------------------------------------------------------ hand-off baseline

struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Clock::time_point> q;
    bool stop = false;
};

void BM_BareHandoffLatency(benchmark::State &state) {
    Handoff a, b;  // a: ping to the other thread, b: pong back
    std::thread peer([&] {
        for (;;) {
            std::unique_lock<std::mutex> l(a.mu);
            a.cv.wait(l, [&] { return a.stop || !a.q.empty(); });
            if (a.stop) return;
            auto t = a.q.front();
            a.q.pop_front();
            l.unlock();
            {
                std::lock_guard<std::mutex> g(b.mu);
                b.q.push_back(t);
            }
            b.cv.notify_one();
        }
    });
    std::vector<double> one_way;
    for (auto _ : state) {
        auto t0 = Clock::now();
        {
            std::lock_guard<std::mutex> g(a.mu);
            a.q.push_back(t0);
        }
        a.cv.notify_one();
        std::unique_lock<std::mutex> l(b.mu);
        b.cv.wait(l, [&] { return !b.q.empty(); });
        b.q.pop_front();
        one_way.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2);
    }
    {
        std::lock_guard<std::mutex> g(a.mu);
        a.stop = true;
    }
    a.cv.notify_one();
    peer.join();
    report(state, "handoff", one_way);
}
BENCHMARK(BM_BareHandoffLatency)->Iterations(20000)->UseRealTime();

void BM_BareHandoffThroughput(benchmark::State &state) {
    const int n = 200000;
    for (auto _ : state) {
        Handoff h;
        int got = 0;
        // One item per hand-over, as a module takes one message per receive.
        std::thread consumer([&] {
            while (got < n) {
                std::unique_lock<std::mutex> l(h.mu);
                h.cv.wait(l, [&] { return !h.q.empty(); });
                h.q.pop_front();
                got++;
            }
        });
        auto t0 = Clock::now();
        for (int i = 0; i < n; i++) {
            {
                std::lock_guard<std::mutex> g(h.mu);
                h.q.push_back(t0);
            }
            h.cv.notify_one();
        }
        consumer.join();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["msgs_per_s"] = n / s;
        results["handoff.rate"] = n / s;
    }
}
BENCHMARK(BM_BareHandoffThroughput)->Iterations(1)->UseRealTime();

// ------------------------------------------------------------------ forwarding chain

const char *kChainRoutes = R"({"routes": [{"name": "chain", "start": {"from": "ctl"}, "steps": [
  {"module": "forwarder1", "node": "server"}, {"module": "forwarder2", "node": "server"},
  {"module": "forwarder3", "node": "server"}, {"module": "forwarder4", "node": "server"}]}]})";

std::unique_ptr<trustbus::EmbeddedNode> chain_node(TempDir &dir) {
    NodePlan plan;
    plan.modules = {"forwarder1", "forwarder2", "forwarder3", "forwarder4"};
    plan.routes = kChainRoutes;
    auto node = trustbus::EmbeddedNode::from_json(node_config(plan, dir), dir.path(), /*record_sends=*/false);
    node->start();
    return node;
}

void BM_ChainLatency(benchmark::State &state) {
    TempDir dir;
    auto node = chain_node(dir);
    std::vector<double> per_hop;
    for (auto _ : state) {
        void *m = command("x", "y");
        auto t0 = Clock::now();
        node->inject(m);
        auto ended = node->next_ended();
        // Four hops: into each forwarder; the route's end is the fifth hand-over.
        per_hop.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 5);
        benchmark::DoNotOptimize(ended);
    }
    report(state, "chain.hop", per_hop);
}
BENCHMARK(BM_ChainLatency)->Iterations(20000)->UseRealTime();

void BM_ChainThroughput(benchmark::State &state) {
    TempDir dir;
    auto node = chain_node(dir);
    const int n = 50000;  // within a module queue's bound
    for (auto _ : state) {
        // Messages are built beforehand: the figure is the chain's, not the message builder's.
        std::vector<void *> batch;
        for (int i = 0; i < n; i++) batch.push_back(command("x", "y"));
        auto t0 = Clock::now();
        std::thread drain([&] {
            for (int i = 0; i < n; i++) node->next_ended(std::chrono::seconds(10));
        });
        for (void *m : batch) node->inject(m);
        drain.join();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["msgs_per_s"] = n / s;
        results["chain.rate"] = n / s;
    }
}
BENCHMARK(BM_ChainThroughput)->Iterations(1)->UseRealTime();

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

void BM_IdleNode(benchmark::State &state) {
    TempDir dir;
    NodePlan plan;
    for (int i = 1; i <= 12; i++) plan.modules.push_back("forwarder" + std::to_string(i));
    auto node = make_node(plan, dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto _ : state) {
        double c0 = cpu_seconds();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double pct = 100.0 * (cpu_seconds() - c0) / wall;
        state.counters["cpu_pct_of_one_core"] = pct;
        results["idle.cpu_pct"] = pct;
    }
}
BENCHMARK(BM_IdleNode)->Iterations(1)->UseRealTime();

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
    printf("\n== ratios (targets in brackets)\n");
    printf("chain per-hop p50 / hand-off one-way p50: %.2f  [<= 2]   (p99 ratio %.2f)\n",
           ratio(r("chain.hop.p50"), r("handoff.p50")), ratio(r("chain.hop.p99"), r("handoff.p99")));
    printf("chain rate / hand-off rate:               %.2f  [>= 0.5]\n", ratio(r("chain.rate"), r("handoff.rate")));
    printf("find_first p50 at 1M / at 1k:             %.2f  [<= 20]  (1M p50 %.3f us [< 1], p99 %.3f us)\n",
           ratio(r("find.1M.p50"), r("find.1k.p50")), r("find.1M.p50"), r("find.1M.p99"));
    printf("idle node, 12 modules, CPU of one core:   %.2f%% [< 2%%]\n", r("idle.cpu_pct"));
    printf("host SM3 / bare EVP SM3 (32 bytes):       %.2f  [<= 1.2]\n", ratio(r("sm3.host_ns"), r("sm3.bare_ns")));
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    return 0;
}
