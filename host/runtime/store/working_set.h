// What the store hands to a thread: its own copy of each entry version it looked up. Modules
// change stored records in place and then store them again, without locks; with a copy of
// their own, that change races with no other thread, and storing it again writes only the
// fields the thread changed over whatever another writer stored meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "store/record_store.h"

namespace tb {

struct WorkingCopy : DB_RECORD {
    explicit WorkingCopy(size_t hint) : DB_RECORD{}, arena(hint) {}
    EntryRef base;  // the version this copy was made from (kept alive by it)
    Arena arena;
};

class WorkingSet {
public:
    explicit WorkingSet(uint64_t store_serial) : serial(store_serial) {}
    const uint64_t serial;  // the store these copies came from

    // The thread's copy of version `e`: the same copy for every look-up of one version, so a
    // thread reads its own changes. Null when `e` is null.
    WorkingCopy *copy_of(const EntryRef &e);
    // The copy `entry` or `record` is, or null when it is none of this thread's copies.
    WorkingCopy *by_entry(const DB_RECORD *entry) const;
    WorkingCopy *by_record(const void *record) const;
    // After `w` was stored as version `e`: `w` becomes the copy of `e`, its record refreshed in
    // place (the caller's pointers into it stay good).
    void rebase(WorkingCopy *w, const EntryRef &e);

private:
    static void fill(WorkingCopy &w, const EntryRef &e);
    std::unordered_map<const StoreEntry *, std::unique_ptr<WorkingCopy>> by_base_;
    std::unordered_map<const void *, WorkingCopy *> by_record_;
    std::vector<std::unique_ptr<WorkingCopy>> retired_;  // no longer looked up, still valid
};

}  // namespace tb
