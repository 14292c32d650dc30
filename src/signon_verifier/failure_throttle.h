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
// other users' sign-ons. Attempts refused while held do not count.
//
// The verifier may check several attempts at once (parallel instances of its handler). An
// admitted attempt counts as a failure still to come until its verdict is in, so a key gets no
// more checks at once than it has failures left before a hold, and never less than one: many
// concurrent guesses get exactly as far as the same guesses made one after another.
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

// Safe for concurrent use by any number of threads.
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

    // False while `key` is held, or while the attempts in flight on it already use up the
    // failures it has left: answer the attempt as failed without checking it. True admits
    // the attempt; it is in flight until exactly one of fail, succeed or withdraw ends it.
    bool admit(const std::string &key, Clock::time_point now);
    // Ends an admitted attempt as a failure; says so when that failure starts a hold.
    std::optional<Hold> fail(const std::string &key, Clock::time_point now);
    // Ends an admitted attempt as a success: the key's consecutive failures end; with
    // `forget`, everything about it (but the other attempts still in flight).
    void succeed(const std::string &key, bool forget);
    // Ends an admitted attempt that was not checked after all (another key held it back).
    void withdraw(const std::string &key);

  private:
    struct State {
        long long consecutive = 0;
        long long hour_failures = 0;
        long long in_flight = 0;
        Clock::time_point hour_start{};
        Clock::time_point held_until{};
    };
    // The attempt on `s` is over. REQUIRES: mutex_ held.
    void land(State &s) {
        if (s.in_flight > 0) s.in_flight--;
    }

    const ThrottleRule rule_;
    // Keys are existing accounts' names and authenticated sender identities, so the table is
    // bounded by the accounts and the pinned peers.
    std::mutex mutex_;
    std::unordered_map<std::string, State> states_;
};

}  // namespace signon
