/*
 * Keeps one working copy per entry version, indexed both by version and by record address.
 * Look-ups create copies on demand; a rebase moves a copy to a newer version without changing its
 * record address, so the record index needs no update.
 */
#include "store/working_set.h"

#include <cstring>

namespace tb {

void WorkingSet::fill(WorkingCopy &w, const EntryRef &e) {
    void *fresh = deep_copy(*e->fmt, e->record(), w.arena);
    if (!w.record) w.record = fresh;
    else std::memcpy(w.record, fresh, e->fmt->size);  // same place, pointers into w.arena
    w.head = e->head();
    w.base = e;
}

WorkingCopy *WorkingSet::copy_of(const EntryRef &e) {
    if (!e) return nullptr;
    auto it = by_base_.find(e.get());
    if (it != by_base_.end()) return it->second.get();
    auto w = std::make_unique<WorkingCopy>(deep_size(*e->fmt, e->record()));
    fill(*w, e);
    WorkingCopy *raw = w.get();
    by_record_[raw->record] = raw;
    // The copy's `base` keeps the version alive, so its address cannot be reused while it is a key
    // here.
    by_base_.emplace(e.get(), std::move(w));
    return raw;
}

WorkingCopy *WorkingSet::by_record(const void *record) const {
    auto it = by_record_.find(record);
    return it == by_record_.end() ? nullptr : it->second;
}

WorkingCopy *WorkingSet::by_entry(const DB_RECORD *entry) const {
    WorkingCopy *w = entry ? by_record(entry->record) : nullptr;
    // The address must match too: a different DB_RECORD pointing at the same record is refused.
    return w == entry ? w : nullptr;
}

void WorkingSet::rebase(WorkingCopy *w, const EntryRef &e) {
    auto mine = by_base_.find(w->base.get());
    if (mine == by_base_.end() || mine->second.get() != w) return;
    std::unique_ptr<WorkingCopy> owned = std::move(mine->second);
    // Done before the look-up of `e`, so rebasing onto the same version does not retire `w`
    // itself.
    by_base_.erase(mine);
    fill(*w, e);
    auto other = by_base_.find(e.get());
    if (other != by_base_.end()) {
        // The thread already held a copy of the new version; it stays valid, but look-ups
        // now give `w`.
        retired_.push_back(std::move(other->second));
        by_base_.erase(other);
    }
    by_base_.emplace(e.get(), std::move(owned));
}

}  // namespace tb
