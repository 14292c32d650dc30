#include "closed_loop.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "figures.h"

namespace tbbench {

using Clock = std::chrono::steady_clock;

LoadResult closed_loop(const std::vector<WireClient *> &clients, const std::vector<std::string> &requests,
                       double seconds) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> broken{0};
    std::vector<std::vector<double>> round_trips(clients.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); i++)
        threads.emplace_back([&, i] {
            std::string payload;
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            // Each round trip is timed from the end of the one before: with more client
            // threads than cores, a thread that waits for a core between two exchanges waits
            // as a client would, and timing only the exchange would leave that wait out, giving
            // medians far below what the rate allows (clients / rate is the mean round trip).
            auto ready = Clock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                if (!clients[i]->exchange(requests[i], payload)) {
                    broken++;
                    return;
                }
                auto done = Clock::now();
                round_trips[i].push_back(std::chrono::duration<double, std::micro>(done - ready).count());
                ready = done;
            }
        });
    auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto &v : round_trips) all.insert(all.end(), v.begin(), v.end());
    double sum = 0;
    for (double us : all) sum += us;
    LoadResult r{double(all.size()) / elapsed, percentile(all, 0.5), percentile(all, 0.99), broken.load()};
    r.mean_us = all.empty() ? 0 : sum / double(all.size());
    // Little's law: the clients in flight are the rate times the mean round trip. With every
    // thread timing its whole loop this is the client count, less the start and the stop.
    r.in_flight = r.per_second * r.mean_us / 1e6;
    return r;
}

}  // namespace tbbench
