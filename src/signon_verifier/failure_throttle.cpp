#include "failure_throttle.h"

#include <algorithm>

namespace signon {

namespace {

constexpr auto kHour = std::chrono::hours(1);

// base << steps without overflow, at most `cap`.
long long doubled(long long base, long long steps, long long cap) {
    long long delay = base;
    for (long long i = 0; i < steps && delay < cap; i++) delay *= 2;
    return std::min(delay, cap);
}

}  // namespace

bool FailureThrottle::holds(const std::string &key, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = states_.find(key);
    return it != states_.end() && now < it->second.held_until;
}

std::optional<FailureThrottle::Hold> FailureThrottle::fail(const std::string &key,
                                                           Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    State &s = states_[key];
    if (s.hour_failures == 0 || now - s.hour_start >= kHour) {
        s.hour_start = now;
        s.hour_failures = 0;
    }
    s.consecutive++;
    s.hour_failures++;

    Clock::time_point until = now;
    bool hourly_cap = s.hour_failures >= rule_.max_failures_per_hour;
    if (hourly_cap) until = s.hour_start + kHour;
    if (s.consecutive > rule_.free_failures) {
        long long ms = doubled(rule_.base_delay_ms, s.consecutive - rule_.free_failures - 1,
                               rule_.max_delay_ms);
        until = std::max(until, now + std::chrono::milliseconds(ms));
    }
    if (until <= now) return std::nullopt;
    s.held_until = until;
    return Hold{std::chrono::duration_cast<std::chrono::milliseconds>(until - now), s.consecutive,
                hourly_cap};
}

void FailureThrottle::succeed(const std::string &key, bool forget) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = states_.find(key);
    if (it == states_.end()) return;
    if (forget)
        states_.erase(it);
    else
        it->second.consecutive = 0;
}

}  // namespace signon
