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
            while (!stop.load(std::memory_order_relaxed)) {
                auto t0 = Clock::now();
                if (!clients[i]->exchange(requests[i], payload)) {
                    broken++;
                    return;
                }
                round_trips[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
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
    return {double(all.size()) / elapsed, percentile(all, 0.5), percentile(all, 0.99), broken.load()};
}

}  // namespace tbbench
