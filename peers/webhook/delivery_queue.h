// A webhook target's queue on disk: one file per event not yet delivered, named by its sequence
// number, so that the oldest goes first and what was queued survives a restart. A push returns
// once the file and its name are on disk. Bounded: a push to a full queue is refused, and the
// caller counts the drop. Used by the module's one thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace webhook {

class DeliveryQueue {
public:
    // Opens (and makes, owner-only) the folder and takes the events left in it. False, with
    // `why`, when the folder cannot be made or read.
    bool open(const std::string &dir, size_t max_entries, std::string &why);
    // Writes the event durably; false when the queue is full or the write failed (`why`).
    bool push(uint64_t seq, const std::string &body, std::string &why);
    bool empty() const { return names_.empty(); }
    size_t size() const { return names_.size(); }
    // The oldest event's body; REQUIRES: !empty(). False when its file cannot be read.
    bool front(std::string &body) const;
    void pop();  // the oldest event was delivered
    // The highest sequence number queued, 0 when none.
    uint64_t last_seq() const;

private:
    std::string dir_;
    size_t max_entries_ = 0;
    std::deque<std::string> names_;  // oldest first
};

// Writes `data` to `path` durably: a temporary file beside it, synced, renamed over it, and
// the folder synced. False on any failure (the old file stays).
bool write_durably(const std::string &path, const std::string &data);

}  // namespace webhook
