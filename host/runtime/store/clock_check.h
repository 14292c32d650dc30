// Servers sharing a store judge freshness (a node's last good quote, a nonce's lifetime) by
// their own clocks against times other servers wrote: a server whose clock is off the others'
// makes every node stale, or none, without a word. So each compares its clock with the shared
// database's, at start and every kInterval, and while the offset is past its bound it says so,
// naming the offset, and judges no freshness (tb_clock_in_step, docs/store.md "Clocks").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tb {

class ClockCheck {
public:
    // The database's clock minus this node's, in microseconds; false, with a reason.
    using Measure = std::function<bool(int64_t &offset_us, std::string &reason)>;
    // A line for the error stream at `level` ("error", "notice").
    using Line = std::function<void(const char *level, const std::string &text)>;
    static constexpr std::chrono::seconds kInterval{30};

    // `bound_s`: the offset past which the node is out of step.
    ClockCheck(Measure measure, int64_t bound_s, Line line);
    ~ClockCheck();
    ClockCheck(const ClockCheck &) = delete;
    ClockCheck &operator=(const ClockCheck &) = delete;

    // Compares once now, on the calling thread, then every kInterval on a thread of its own.
    void start();
    // Whether the last comparison found the clocks within the bound (true before any did).
    // Any thread.
    bool in_step() const { return in_step_.load(std::memory_order_relaxed); }
    // The database's clock minus this node's at the last comparison, in microseconds.
    int64_t offset_us() const { return offset_us_.load(std::memory_order_relaxed); }

private:
    void compare();

    Measure measure_;
    const int64_t bound_us_;
    Line line_;
    std::atomic<bool> in_step_{true};
    std::atomic<int64_t> offset_us_{0};
    bool failing_ = false;  // the comparing thread's: a failure is said once until one succeeds
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;  // GUARDED_BY(mu_)
    std::thread thread_;
};

}  // namespace tb
