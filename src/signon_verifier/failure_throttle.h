// Failed sign-ons counted per key (an account's user name, or a peer's sender identity), so
// that guessing passwords is slow. The rule (docs/passwords.md):
//
//   - after `free_failures` consecutive failures, each further failure holds the key for a
//     delay: `base_delay_ms`, doubled with every failure beyond the first, at most
//     `max_delay_ms`;
//   - `max_failures_per_hour` failures within an hour (counted from the first of them) hold
//     the key until that hour is over;
//   - a success ends the consecutive count; `forget` also ends the hour's count.
//
// A held key is refused at once: nothing sleeps, so one account's guesser never holds up
// other users' sign-ons on the module's thread. Attempts refused while held do not count.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace signon {

struct ThrottleRule {
    long long free_failures = 10;
    long long base_delay_ms = 1000;
    long long max_delay_ms = 15 * 60 * 1000;
    long long max_failures_per_hour = 100;
};

class FailureThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    // What a failure that starts holding a key reports.
    struct Hold {
        std::chrono::milliseconds lasts;
        long long consecutive;  // failures in a row, the one that started the hold included
        bool hourly_cap;        // held for reaching the hour's cap, not for the delay
    };

    explicit FailureThrottle(ThrottleRule rule = {}) : rule_(rule) {}

    // True while `key` is held: answer the attempt as failed without checking it.
    bool holds(const std::string &key, Clock::time_point now);
    // Counts one failure of `key`; says so when that failure starts a hold.
    std::optional<Hold> fail(const std::string &key, Clock::time_point now);
    // A success of `key`: its consecutive failures end; with `forget`, everything about it.
    void succeed(const std::string &key, bool forget);

  private:
    struct State {
        long long consecutive = 0;
        long long hour_failures = 0;
        Clock::time_point hour_start{};
        Clock::time_point held_until{};
    };

    const ThrottleRule rule_;
    // Keys are existing accounts' names and authenticated sender identities, so the table is
    // bounded by the accounts and the pinned peers. Taken by every call: the module's handler
    // may run on more than one thread.
    std::mutex mutex_;
    std::unordered_map<std::string, State> states_;
};

}  // namespace signon
