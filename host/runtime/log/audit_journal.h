// The node's audit journal: every audit line and audit event, numbered from 1 in the order
// written, the latest kKept kept in memory, for readers that page through them or follow them
// as they come (tb_audit_read, tb_audit_wait; docs/abi.md).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace tb {

class AuditJournal {
public:
    static constexpr size_t kKept = 10000;

    // Numbers `entry` ("time", "level", "module", then "text" or an event's fields), keeps it
    // and wakes the waiters. Thread-safe.
    void append(nlohmann::json entry);
    // At most `max` kept entries numbered after `after`, oldest first, as a JSON array; `last`
    // gets the number of the newest entry written. Thread-safe.
    nlohmann::json read(uint64_t after, size_t max, uint64_t &last) const;
    // Waits until an entry numbered after `after` exists (1), `wait` passes (0) or the journal
    // is closed (-1). A negative wait waits for as long as it takes.
    int wait(uint64_t after, std::chrono::microseconds wait) const;
    // Wakes every waiter for good: the node is stopping.
    void close();

private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::deque<nlohmann::json> kept_;
    uint64_t last_ = 0;
    bool closed_ = false;
};

}  // namespace tb
