/*
 * Measures the offset between two clocks, publishes it through atomics and reports only changes of
 * state. The first comparison ends before the timer thread exists, so no two overlap. Destruction
 * stops and joins that thread.
 */
#include "store/clock_check.h"

#include <cstdio>

#include "common/named_thread.h"

namespace tb {

namespace {

std::string seconds_text(int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", double(us < 0 ? -us : us) / 1e6);
    return buf;
}

}  // namespace

ClockCheck::ClockCheck(Measure measure, int64_t bound_s, Line line)
    : measure_(std::move(measure)), bound_us_(bound_s * 1000000), line_(std::move(line)) {}

ClockCheck::~ClockCheck() {
    {
        std::lock_guard lock(mu_);
        // Set under the mutex, or the notify could fall between the thread's test and its wait,
        // delaying the join by up to kInterval.
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ClockCheck::start() {
    compare();
    thread_ = named_thread("clock-check", [this] {
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, kInterval, [this] { return stop_; })) {
            // The destructor can set stop_ during a measurement, though its join still waits for
            // that to end.
            lock.unlock();
            compare();
            lock.lock();
        }
    });
}

void ClockCheck::compare() {
    int64_t offset = 0;
    std::string reason;
    if (!measure_(offset, reason)) {
        if (!failing_) line_("error", "store: cannot compare this server's clock with the database's: " + reason);
        failing_ = true;
        // The last verdict and offset stand.
        return;
    }
    failing_ = false;
    offset_us_ = offset;
    bool in_step = offset <= bound_us_ && offset >= -bound_us_;
    // With a 5 s bound, offsets of 7.2 s then 8 s report once, at 7.2.
    if (in_step == in_step_.exchange(in_step)) return;
    std::string how = seconds_text(offset) + (offset > 0 ? " behind" : " ahead of");
    if (!in_step)
        line_("error", "store: this server's clock is " + how + " the store's database, past the bound of " +
                           std::to_string(bound_us_ / 1000000) +
                           " s: it judges no freshness (no node's standing, no fresh quote) until its clock is "
                           "in step again (NTP)");
    else
        line_("notice", "store: this server's clock is in step with the store's database again (" + how + " it)");
}

}  // namespace tb
