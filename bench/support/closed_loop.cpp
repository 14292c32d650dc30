#include "closed_loop.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "figures.h"

namespace tbbench {

using Clock = std::chrono::steady_clock;

namespace {
int64_t ns_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

LoadResult closed_loop(const std::vector<WireClient *> &clients, const std::vector<std::string> &requests,
                       double seconds) {
    std::atomic<bool> go{false};
    std::atomic<int64_t> stopped_at{0};  // the end of the window, once it has come
    std::atomic<long> broken{0};
    Clock::time_point start;
    std::vector<std::vector<double>> round_trips(clients.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); i++)
        threads.emplace_back([&, i] {
            std::string payload;
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            // Each round trip is timed from the end of the one before, the first from the
            // window's start: with more client threads than cores, a thread that waits for a
            // core between two exchanges waits as a client would, and timing only the
            // exchange would leave that wait out, giving medians far below what the rate
            // allows (clients / rate is the mean round trip). What ends after the window is
            // left out, so that the round trips counted fill it.
            auto ready = start;
            for (;;) {
                if (!clients[i]->exchange(requests[i], payload)) {
                    broken++;
                    return;
                }
                auto done = Clock::now();
                int64_t end = stopped_at.load(std::memory_order_acquire);
                if (end && ns_of(done) > end) return;
                round_trips[i].push_back(std::chrono::duration<double, std::micro>(done - ready).count());
                if (end) return;
                ready = done;
            }
        });
    start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto end = Clock::now();
    stopped_at.store(ns_of(end), std::memory_order_release);
    for (auto &t : threads) t.join();
    double elapsed = std::chrono::duration<double>(end - start).count();
    std::vector<double> all;
    for (auto &v : round_trips) all.insert(all.end(), v.begin(), v.end());
    double sum = 0;
    for (double us : all) sum += us;
    LoadResult r{double(all.size()) / elapsed, percentile(all, 0.5), percentile(all, 0.99), broken.load()};
    r.completed = long(all.size());
    r.mean_us = all.empty() ? 0 : sum / double(all.size());
    // Little's law: the clients in flight are the rate times the mean round trip. With every
    // thread timing its whole window this is the client count, less the round trip each had
    // in flight at the end.
    r.in_flight = r.per_second * r.mean_us / 1e6;
    return r;
}

}  // namespace tbbench
