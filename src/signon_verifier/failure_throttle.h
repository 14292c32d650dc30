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
// A held key is refused at once: nothing sleeps through a hold, so one account's guesser
// never holds up other users' sign-ons. Attempts refused while held do not count.
//
// The verifier may check several attempts at once (parallel instances of its handler). An
// admitted attempt counts as a failure still to come until its verdict is in, so a key gets no
// more checks at once than it has failures left before a hold, and never less than one. An
// attempt beyond that waits for the verdicts in flight, in its order of arrival on the key, and
// is then admitted or, if they started a hold, refused: many concurrent guesses get exactly as
// far as the same guesses made one after another, and concurrent right passwords all sign on.
#pragma once

#include <chrono>
#include <condition_variable>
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

    // False while `key` is held: answer the attempt as failed without checking it. True admits
    // the attempt; it is in flight until exactly one of fail, succeed or withdraw ends it.
    // Waits, behind the key's earlier attempts, while those in flight use up the failures the
    // key has left; the wait ends with their verdicts. REQUIRES: the caller has no attempt
    // admitted on `key` that it has not ended.
    bool admit(const std::string &key);
    // Ends an admitted attempt as a failure; says so when that failure starts a hold.
    std::optional<Hold> fail(const std::string &key);
    // Ends an admitted attempt as a success: the key's consecutive failures end; with
    // `forget`, everything about it (but the attempts still in flight or waiting).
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
        // Attempts take a ticket on arrival and are decided in ticket order.
        unsigned long long next_ticket = 0, serving = 0;
    };
    // The fields a success with `forget` keeps: the attempts in flight and in line.
    static State forgotten(const State &s) {
        State kept;
        kept.in_flight = s.in_flight;
        kept.next_ticket = s.next_ticket;
        kept.serving = s.serving;
        return kept;
    }
    // Whether `s` may check one more attempt now. REQUIRES: mutex_ held.
    bool room(const State &s, Clock::time_point now) const;
    // The attempt on `s` is over. REQUIRES: mutex_ held.
    void land(State &s) {
        if (s.in_flight > 0) s.in_flight--;
        turn_.notify_all();
    }

    const ThrottleRule rule_;
    // Keys are existing accounts' names and authenticated sender identities, so the table is
    // bounded by the accounts and the pinned peers; waiters are bounded by the module's threads.
    std::mutex mutex_;
    std::condition_variable turn_;  // an attempt landed or was decided: the next may go
    std::unordered_map<std::string, State> states_;
};

}  // namespace signon
