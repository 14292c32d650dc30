/*
 * Decides under one mutex whether a key's attempt may be checked, and turns verdicts into holds.
 * admit queues attempts by ticket until there is room or a hold is found; fail, succeed and
 * withdraw give the place back through land, which wakes the waiters. They keep the mutex until
 * they return, so a woken waiter sees the counts already updated.
 */
#include "failure_throttle.h"

#include <algorithm>

namespace signon {

namespace {

constexpr auto kHour = std::chrono::hours(1);

// base << steps without overflow, at most `cap`.
long long doubled(long long base, long long steps, long long cap) {
    long long delay = base;
    // Stopping at the cap keeps large step counts from overflowing: base 1000 and cap 900000 give
    // 8000 for three steps and 900000 from ten on.
    for (long long i = 0; i < steps && delay < cap; i++) delay *= 2;
    return std::min(delay, cap);
}

}  // namespace

// One after another, failures up to free_failures + 1 and up to the hour's cap are each
// checked before the hold they start: attempts in flight are counted as those failures.
bool FailureThrottle::room(const State &s, Clock::time_point now) const {
    // Without this, a key past its free failures could never be tried again once its hold ended.
    if (s.in_flight == 0) return true;
    long long hour_failures = now - s.hour_start >= kHour ? 0 : s.hour_failures;
    return s.consecutive + s.in_flight <= rule_.free_failures &&
           hour_failures + s.in_flight < rule_.max_failures_per_hour;
}

bool FailureThrottle::admit(const std::string &key) {
    std::unique_lock<std::mutex> lock(mutex_);
    State &s = states_[key];  // stays put: a state with attempts in line is never erased
    const unsigned long long ticket = s.next_ticket++;
    bool admitted = false;
    turn_.wait(lock, [&] {
        if (s.serving != ticket) return false;
        Clock::time_point now = Clock::now();
        if (now < s.held_until) return true;
        admitted = room(s, now);
        return admitted;
    });
    // Refused or admitted, the turn passes on; everyone is woken because all keys share one
    // condition variable.
    s.serving++;
    if (admitted) s.in_flight++;
    turn_.notify_all();
    return admitted;
}

std::optional<FailureThrottle::Hold> FailureThrottle::fail(const std::string &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    State &s = states_[key];
    land(s);
    Clock::time_point now = Clock::now();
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
        // With 10 free failures and a base of 1000 ms, the 11th in a row holds for 1000 ms and the
        // 13th for 4000 ms.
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
    State &s = it->second;
    land(s);
    // A waiter in admit keeps a reference to this state, so it is erased only with nobody in
    // flight or in line, and otherwise reset in place.
    if (forget && s.in_flight == 0 && s.serving == s.next_ticket)
        states_.erase(it);
    else if (forget)
        s = forgotten(s);
    else
        s.consecutive = 0;
}

void FailureThrottle::withdraw(const std::string &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = states_.find(key);
    if (it != states_.end()) land(it->second);
}

}  // namespace signon
