/*
 * Writes a key's first message at once, then counts repeats under mu_ until one arriving after the
 * interval carries the count out; flush writes counts still pending.
 */
#include "log/rate_limit.h"

namespace tb {

namespace {
std::string with_count(const std::string &text, uint64_t suppressed) {
    if (suppressed == 0) return text;
    return text + " (and " + std::to_string(suppressed) + " more like it since the last such line)";
}
}  // namespace

void RateLimitedLog::notice(const std::string &key, const std::string &text, const char *level) {
    auto now = std::chrono::steady_clock::now();
    std::string line;
    {
        MutexLock lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            // Entries are never removed, so once 4096 exist, new keys share one entry and suppress
            // each other.
            const std::string &k = entries_.size() < kMaxKeys ? key : std::string("(many kinds)");
            it = entries_.find(k);
            if (it == entries_.end()) {
                entries_.emplace(k, Entry{now, 0, text, level});
                line = text;
            }
        }
        if (line.empty()) {
            Entry &e = it->second;
            if (now - e.since < interval_) {
                e.suppressed++;
                e.last_text = text;
                // Only the pointer is kept, so the caller's string must outlive the entry.
                e.level = level;
                return;
            }
            // With a 10 s interval, calls at 0, 3, 5 and 12 s write the first and the last, which
            // reports 2 more.
            line = with_count(text, e.suppressed);
            e = Entry{now, 0, text, level};
        }
    }
    log_.host_line(level, line);
}

void RateLimitedLog::flush() {
    MutexLock lock(mu_);
    for (auto &[key, e] : entries_) {
        if (e.suppressed == 0) continue;
        log_.host_line(e.level, with_count(e.last_text, e.suppressed));
        e.suppressed = 0;
    }
}

}  // namespace tb
