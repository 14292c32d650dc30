// Repeated refusals (unpinned keys, dropped hand-overs, removed expansions, full queues) are
// counted, not repeated: the first of a kind in an interval is written, later ones only add
// to a count that is written with the next line of that kind once the interval has passed.
// So a peer that floods a refusal costs the log one line per interval, not one per event.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "common/thread_annotations.h"
#include "log/log.h"

namespace tb {

class RateLimitedLog {
public:
    explicit RateLimitedLog(Logger &log, std::chrono::milliseconds interval = std::chrono::seconds(10))
        : log_(log), interval_(interval) {}
    ~RateLimitedLog() { flush(); }

    // `key` groups the events that count as one (say, "handover:" and the peer's name);
    // `text` is the line written when one is. Thread-safe.
    // `level` is the line's ("error" for a refusal; "notice" for what went as it should).
    void notice(const std::string &key, const std::string &text, const char *level = "error");
    // Writes the counts not yet written (at stop).
    void flush();

private:
    struct Entry {
        std::chrono::steady_clock::time_point since;
        uint64_t suppressed = 0;
        std::string last_text;
        const char *level = "error";
    };
    static constexpr size_t kMaxKeys = 4096;  // past it, keys share one entry

    Logger &log_;
    std::chrono::milliseconds interval_;
    Mutex mu_;
    std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace tb
