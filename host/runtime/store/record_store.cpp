#include "store/record_store.h"

#include "common/cpu_pause.h"
#include "common/fault_injection.h"
#include "common/futex.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "crypto/sm3.h"
#include "json/json_reader.h"

namespace tb {

using nlohmann::json;

namespace {

std::atomic<uint64_t> next_serial{0};

std::string kind_name(const Format &f) {
    return f.struct_name + " (" + std::to_string(f.type) + ", " + std::to_string(f.subtype) + ")";
}

// Identifiers are SM3 digests: any four of their bytes are a good hash.
uint32_t id_hash(const Uuid &id) {
    uint32_t h;
    std::memcpy(&h, id.data(), sizeof h);
    return h;
}

uint32_t key_hash(const std::string &key) {
    size_t h = std::hash<std::string>{}(key);
    return uint32_t(h ^ (h >> 32));
}

// The slot of an index on field `fl` that holds key `key`, or null.
FlatIndex::Slot *key_slot(FlatIndex &table, const Format &f, const Field &fl, const std::string &key) {
    return table.find(key_hash(key), [&](const StoreEntry *e) { return field_has_key(f, fl, e->record(), key); });
}

// What a seed mark holds: the digest of the record's whole canonical encoding.
Uuid content_digest(const Format &f, const void *rec) {
    std::string enc;
    encode(f, rec, enc);
    Uuid d;
    sm3_digest(reinterpret_cast<const uint8_t *>(enc.data()), enc.size(), d.data());
    return d;
}

// A shallow copy of `onto` with the fields `take` marks copied from `from`. A blob and its
// count field travel together, so the copy never pairs one record's bytes with another's
// count. The copy's pointers point into both records; deep_copy it before they go.
std::vector<uint8_t> overlay(const Format &f, const void *onto, const void *from, std::vector<bool> take) {
    for (size_t i = 0; i < f.fields.size(); i++) {
        const Field &fl = f.fields[i];
        if (fl.kind == FieldKind::Blob && fl.length_field >= 0 && (take[i] || take[size_t(fl.length_field)]))
            take[i] = take[size_t(fl.length_field)] = true;
    }
    std::vector<uint8_t> out(f.size);
    std::memcpy(out.data(), onto, f.size);
    for (size_t i = 0; i < f.fields.size(); i++)
        if (take[i])
            std::memcpy(out.data() + f.fields[i].offset,
                        static_cast<const uint8_t *>(from) + f.fields[i].offset, f.fields[i].size);
    return out;
}

}  // namespace

int64_t wall_seconds() { return int64_t(std::time(nullptr)); }

PersistedRow persisted_row(const StoreEntry &e) {
    PersistedRow row;
    row.type = e.fmt->type;
    row.subtype = e.fmt->subtype;
    row.uuid = e.uuid();
    row.name = e.name();
    row.stored_at = e.stored_at() ? e.stored_at() : wall_seconds();
    encode(*e.fmt, e.record(), row.data);
    return row;
}

RecordStore::RecordStore(const FormatRegistry &formats, std::unique_ptr<StoreBackend> backend,
                         std::function<void(const std::string &)> error_line)
    : formats_(formats), backend_(std::move(backend)), error_line_(std::move(error_line)),
      serial_(next_serial.fetch_add(1) + 1), shared_(backend_->shared()) {}

// The purge and then the backend go first: its listener may be putting another node's write
// in memory.
RecordStore::~RecordStore() {
    stop_purging();
    backend_.reset();
}

RecordStore::Kind *RecordStore::kind(int type, int subtype) {
    auto it = kinds_.find({type, subtype});
    return it != kinds_.end() ? &it->second : nullptr;
}

RecordStore::Kind &RecordStore::kind_for(const Format *f) {
    Kind &k = kinds_[{f->type, f->subtype}];
    k.fmt = f;
    return k;
}

EntryRef RecordStore::make_entry(const Format *f, const void *rec, const char *name) {
    EntryRef e = StoreEntry::make(f, rec, record_identifier(*f, rec), name, shared_, timed(f));
    e->set_stored_at(wall_seconds());
    return e;
}

std::vector<uint8_t> RecordStore::merge(const Format &f, const void *rec, const void *base,
                                        const void *current) {
    std::vector<bool> changed(f.fields.size());
    for (size_t i = 0; i < f.fields.size(); i++)
        changed[i] = field_key(f, f.fields[i], rec) != field_key(f, f.fields[i], base);
    return overlay(f, current, rec, changed);
}

FlatIndex::Slot *RecordStore::by_id(Kind &k, const Uuid &id) {
    return k.by_id.find(id_hash(id), [&](const StoreEntry *e) { return e->uuid() == id; });
}

const StoreEntry *RecordStore::first_with(FieldIndex &x, const Format &f, int field, const void *value) {
    const Field &fl = f.fields[size_t(field)];
    FlatIndex::Slot *slot = key_slot(x.table, f, fl, value_key(fl, value));
    return slot ? slot->entry : nullptr;
}

void RecordStore::index_add(Kind &k, int field, const StoreEntry *e) {
    FieldIndex &x = *k.index[size_t(field)];
    const Field &fl = k.fmt->fields[size_t(field)];
    std::string key = field_key(*k.fmt, fl, e->record());
    FlatIndex::Slot *slot = key_slot(x.table, *k.fmt, fl, key);
    if (!slot) {
        x.table.add(key_hash(key), e);
        return;
    }
    if (slot->group == 0) {
        // A second entry with this key: from now on the key has a list.
        if (x.free_groups.empty()) {
            x.groups.emplace_back();
            x.free_groups.push_back(uint32_t(x.groups.size()));
        }
        slot->group = x.free_groups.back();
        x.free_groups.pop_back();
        x.groups[slot->group - 1] = {slot->entry};
    }
    auto &list = x.groups[slot->group - 1];
    auto at = std::upper_bound(list.begin(), list.end(), e->pos_,
                               [](uint32_t pos, const StoreEntry *o) { return pos < o->pos_; });
    list.insert(at, e);
    slot->entry = list.front();
}

void RecordStore::index_remove(Kind &k, int field, const StoreEntry *e) {
    FieldIndex &x = *k.index[size_t(field)];
    const Field &fl = k.fmt->fields[size_t(field)];
    FlatIndex::Slot *slot = key_slot(x.table, *k.fmt, fl, field_key(*k.fmt, fl, e->record()));
    if (!slot) return;
    if (slot->group == 0) {
        if (slot->entry == e) x.table.erase(slot);
        return;
    }
    auto &list = x.groups[slot->group - 1];
    list.erase(std::remove(list.begin(), list.end(), e), list.end());
    slot->entry = list.front();  // a list holds two entries or more
    if (list.size() == 1) {
        list = {};
        x.free_groups.push_back(slot->group);
        slot->group = 0;
    }
}

void RecordStore::insert(Kind &k, EntryRef e) {
    const StoreEntry *fresh = e.get();
    if (FlatIndex::Slot *slot = by_id(k, fresh->uuid())) {
        const StoreEntry *old = slot->entry;
        fresh->pos_ = old->pos_;
        for (size_t f = 0; f < k.index.size(); f++)
            if (k.index[f]) index_remove(k, int(f), old);
        slot->entry = fresh;
        k.order[fresh->pos_] = std::move(e);  // the old version lives on while anyone holds it
    } else {
        fresh->pos_ = uint32_t(k.order.size());
        k.by_id.add(id_hash(fresh->uuid()), fresh);
        k.order.push_back(std::move(e));
    }
    for (size_t f = 0; f < k.index.size(); f++)
        if (k.index[f]) index_add(k, int(f), fresh);
}

void RecordStore::erase(Kind &k, const Uuid &id) {
    FlatIndex::Slot *slot = by_id(k, id);
    if (!slot) return;
    const StoreEntry *e = slot->entry;
    for (size_t f = 0; f < k.index.size(); f++)
        if (k.index[f]) index_remove(k, int(f), e);
    k.by_id.erase(slot);
    k.order[e->pos_] = nullptr;
    compact_if_sparse(k);
}

// Linear in the kind, so only once the null places are more than its entries (and more than
// a few): each removal pays a constant share. The field indexes' lists stay in order, since
// the entries keep theirs.
void RecordStore::compact_if_sparse(Kind &k) {
    constexpr size_t kFewNulls = 1024;
    size_t live = k.by_id.size(), nulls = k.order.size() - live;
    if (nulls <= kFewNulls || nulls <= live) return;
    std::vector<EntryRef> order;
    std::vector<uint32_t> kept_from;
    order.reserve(live);
    kept_from.reserve(live);
    for (size_t at = 0; at < k.order.size(); at++) {
        if (!k.order[at]) continue;
        k.order[at]->pos_ = uint32_t(order.size());
        kept_from.push_back(uint32_t(at));
        order.push_back(std::move(k.order[at]));
    }
    k.order = std::move(order);
    k.kept_from = std::move(kept_from);
    k.epoch++;
}

size_t RecordStore::translate(const Kind &k, size_t pos, uint64_t epoch) {
    if (epoch == k.epoch) return pos;
    // A walk that slept through more than one compaction goes on from about where it was.
    return size_t(std::lower_bound(k.kept_from.begin(), k.kept_from.end(), pos) - k.kept_from.begin());
}

RecordStore::Reservation::Reservation(RecordStore &s, std::vector<RecordKey> keys)
    : store_(s), keys_(std::move(keys)) {
    MutexLock lock(s.reserve_mu_);
    for (;;) {
        bool taken = false;
        for (const RecordKey &k : keys_) taken = taken || s.reserved_.count(k) > 0;
        if (!taken) break;
        s.reservation_waiters_++;
        s.reservation_cv_.wait(s.reserve_mu_);
        s.reservation_waiters_--;
    }
    s.reserved_.insert(keys_.begin(), keys_.end());
}

RecordStore::Reservation::~Reservation() {
    bool waiters;
    {
        MutexLock lock(store_.reserve_mu_);
        for (const RecordKey &k : keys_) store_.reserved_.erase(k);
        waiters = store_.reservation_waiters_ > 0;
    }
    if (waiters) store_.reservation_cv_.notify_all();
}

namespace {

// How long a caller whose write is queued looks at its state before it sleeps, when it is
// the first queued: it commits the next batch, and the disk is left idle while it wakes.
constexpr auto kNextCommitterLook = std::chrono::microseconds(100);

// Waits until `state` leaves `from`: the first queued looks for a while, the others sleep at once.
uint32_t await_change(std::atomic<uint32_t> &state, uint32_t from, bool look) {
    uint32_t now = state.load(std::memory_order_acquire);
    auto until = std::chrono::steady_clock::now() + kNextCommitterLook;
    while (look && now == from && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64 && now == from; i++) {
            cpu_pause();
            now = state.load(std::memory_order_acquire);
        }
    }
    while (now == from) {
        futex_wait(state, from);
        now = state.load(std::memory_order_acquire);
    }
    return now;
}

}  // namespace

bool RecordStore::commit(PendingWrite &w) {
    bool first, commits;
    {
        MutexLock lock(queue_mu_);
        first = queue_.empty();
        queue_.push_back(&w);
        // No batch is being written: this caller writes everything queued, its own too.
        commits = !committing_;
        committing_ = true;
    }
    if (!commits && await_change(w.state, PendingWrite::kQueued, first) == PendingWrite::kDone) return w.ok;
    commit_batch();
    return w.ok;
}

bool RecordStore::commit_together(const std::vector<PendingWrite *> &ws) {
    bool first, commits;
    {
        MutexLock lock(queue_mu_);
        first = queue_.empty();
        queue_.insert(queue_.end(), ws.begin(), ws.end());
        commits = !committing_;
        committing_ = true;
    }
    if (commits || await_change(ws.front()->state, PendingWrite::kQueued, first) == PendingWrite::kCommitNext)
        commit_batch();
    for (PendingWrite *w : ws) await_change(w->state, PendingWrite::kQueued, false);
    return ws.front()->ok;
}

void RecordStore::commit_batch() {
    std::vector<PendingWrite *> batch;
    {
        MutexLock lock(queue_mu_);
        batch.assign(queue_.begin(), queue_.end());
        queue_.clear();
    }
    write_batch(batch);
    PendingWrite *next = nullptr;
    {
        MutexLock lock(queue_mu_);
        if (queue_.empty()) {
            committing_ = false;
            idle_cv_.notify_all();
        } else {
            next = queue_.front();
        }
    }
    // The next batch first, so that the disk works while this one's callers wake. A caller
    // may see its state and return before its wake-up comes; waking a word nobody sleeps on
    // does nothing.
    auto hand = [](PendingWrite *p, uint32_t state) {
        p->state.store(state, std::memory_order_release);
        futex_wake(p->state, 1);
    };
    if (next) hand(next, PendingWrite::kCommitNext);
    for (PendingWrite *p : batch) hand(p, PendingWrite::kDone);
}

void RecordStore::write_batch(const std::vector<PendingWrite *> &batch) {
    WriteOutcome outcome = WriteOutcome::Failed;
    std::string reason;
    std::vector<PersistedRow> fresh;
    try {
        std::vector<StoreChange> changes;
        for (PendingWrite *p : batch)
            for (StoreChange &c : p->changes) changes.push_back(std::move(c));
        if (fault_fires(FaultSite::StoreWrite)) reason = "a fault injected for a test";
        else outcome = backend_->write_checked(changes, fresh, reason);
        if (outcome == WriteOutcome::Done) {
            // The row versions the backend made go to the entries before they are published.
            size_t at = 0;
            for (PendingWrite *p : batch) {
                for (StoreChange &c : p->changes) {
                    c.row.version = changes[at].row.version;
                    c.skipped = changes[at++].skipped;
                }
                if (shared_ && p->put) p->put->set_row_version(p->changes.front().row.version);
            }
            publish(batch);
        }
        // Another node wrote a record of the batch first: memory takes the fresh rows and
        // every caller of the batch starts again from them.
        for (const PersistedRow &row : fresh) apply_remote(row);
    } catch (const std::bad_alloc &) {
        // Out of memory while gathering the batch, or (after the write) while indexing it:
        // the callers hear of it; what the file holds is what the next start loads.
        outcome = WriteOutcome::Failed;
        reason = "out of memory";
    }
    for (PendingWrite *p : batch) {
        p->ok = outcome == WriteOutcome::Done;
        p->conflict = outcome == WriteOutcome::Conflict;
        p->reason = p->conflict ? "another node changed it meanwhile" : reason;
    }
}

void RecordStore::publish(const std::vector<PendingWrite *> &batch) {
    WriterLock lock(mu_);
    for (PendingWrite *p : batch) {
        Kind &k = kind_for(p->fmt);
        for (const StoreChange &c : p->changes)
            if (c.op == StoreChange::Op::Remove && !c.skipped) remove_from_memory(k, c.row.uuid, c.row.version);
        if (p->put) put_in_memory(k, p->put);
    }
}

int64_t RecordStore::version_in(Kind &k, const Uuid &id) {
    if (FlatIndex::Slot *slot = by_id(k, id)) return slot->entry->row_version();
    if (auto it = k.removed_at.find(id); it != k.removed_at.end()) return it->second.version;
    return -1;
}

void RecordStore::put_in_memory(Kind &k, EntryRef e) {
    const Uuid &id = e->uuid();
    if (shared_) {
        if (version_in(k, id) >= e->row_version()) return;
        k.removed_at.erase(id);
    }
    insert(k, std::move(e));
    note_write(k.fmt);
}

void RecordStore::remove_from_memory(Kind &k, const Uuid &id, int64_t version) {
    if (shared_) {
        if (version_in(k, id) > version) return;
        mark_removed(k, id, version);
    }
    erase(k, id);
}

void RecordStore::mark_removed(Kind &k, const Uuid &id, int64_t version) {
    int64_t now = wall_seconds();
    k.removed_at[id] = {version, now};
    if (retention_.removed_max_age_s <= 0) return;
    markers_.push_back({{k.fmt->type, k.fmt->subtype}, id, now});
    due_by(now + retention_.removed_max_age_s);
}

void RecordStore::apply_remote(const PersistedRow &row) {
    const Format *f = formats_.find(row.type, row.subtype);
    EntryRef e;
    if (!row.removed) {
        std::string problem;
        e = decode_row(row, problem);
        if (!e) {
            error_line_("trustbus: store: another node's write is left out: " + problem);
            return;
        }
    }
    if (!f) return;
    WriterLock lock(mu_);
    Kind &k = kind_for(f);
    if (e) put_in_memory(k, std::move(e));
    else remove_from_memory(k, row.uuid, row.version);
}

size_t RecordStore::writes_queued() {
    MutexLock lock(queue_mu_);
    return queue_.size();
}

nlohmann::json RecordStore::Stats::to_json() const {
    return {{"missed", missed}, {"miss_reads", miss_reads}, {"miss_found", miss_found},
            {"miss_read_failures", miss_read_failures}, {"purged", purged}, {"removed_rows_purged", removed_rows_purged},
            {"markers_purged", markers_purged}, {"purge_failures", purge_failures}};
}

RecordStore::Stats RecordStore::stats() const {
    auto get = [](const std::atomic<uint64_t> &n) { return n.load(std::memory_order_relaxed); };
    const Counters &c = counters_;
    return {get(c.missed), get(c.miss_reads), get(c.miss_found), get(c.miss_read_failures), get(c.purged),
            get(c.removed_rows_purged), get(c.markers_purged), get(c.purge_failures)};
}

bool RecordStore::commit_or_log(PendingWrite &w, const char *what) {
    if (commit(w)) return true;
    if (w.conflict) return false;
    error_line_("trustbus: store: " + kind_name(*w.fmt) + " not " + what + ": " + w.reason);
    return false;
}

namespace {
// Whether `row` holds what `e` holds: the name first, which is cheap, then the encoding.
bool same_row(const PersistedRow &row, const StoreEntry &e) {
    if (row.name != e.name()) return false;
    std::string data;
    encode(*e.fmt, e.record(), data);
    return row.data == data;
}
}  // namespace

// How long a write to a shared store goes on starting again on the fresh row before it gives
// up: each conflict means another node's write to a record of its batch committed in between.
// A bound in time, not in tries: a node that writes one record without pause wins most races
// (its next write needs fewer round trips than the loser's retry), and the loser must outlast it.
constexpr std::chrono::seconds kConflictPatience{10};

// After a conflict: a pause of a random part of a few milliseconds, longer with each one, so
// that the other node's next write often comes after the retry rather than before it.
void back_off(int attempt) {
    thread_local std::minstd_rand random{std::random_device{}()};
    int most_us = 250 * std::min(attempt + 1, 16);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % unsigned(most_us)));
}

// True while a write that has met conflicts since `start` should try again.
bool keep_trying(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start < kConflictPatience;
}

EntryRef RecordStore::store(const void *rec, int type, int subtype, const char *name,
                            const StoreEntry *base, const Uuid *moved_from) {
    const Format *f = formats_.find(type, subtype);
    if (!f || !rec) return nullptr;
    Uuid id = record_identifier(*f, rec);
    bool moves = moved_from && *moved_from != id;
    std::vector<RecordKey> keys{{type, subtype, id}};
    if (moves) keys.push_back({type, subtype, *moved_from});
    Reservation reserved(*this, std::move(keys));
    auto start = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt == 0 || keep_trying(start); attempt++) {
        EntryRef current = find_here(id, type, subtype);
        PendingWrite w;
        if (prepare_put(w, f, rec, name, base, current) && !moves) return current;
        if (moves) {
            w.changes.push_back(StoreChange::of(StoreChange::Op::Remove, type, subtype, *moved_from));
            if (EntryRef old = find_here(*moved_from, type, subtype); shared_ && old)
                w.changes.back().expected = old->row_version();
        }
        if (commit_or_log(w, "stored")) return w.put;
        if (!w.conflict) return nullptr;
        back_off(attempt);
    }
    error_line_("trustbus: store: " + kind_name(*f) + " not stored: other nodes kept changing it");
    return nullptr;
}

bool RecordStore::prepare_put(PendingWrite &w, const Format *f, const void *rec, const char *name,
                              const StoreEntry *base, const EntryRef &current) {
    const void *wanted = rec;
    std::vector<uint8_t> merged;
    if (base && base->fmt == f && current && base->uuid() == current->uuid() && current.get() != base) {
        // Someone stored this record since `rec` was copied (on this node or another
        // one): keep their fields.
        merged = merge(*f, rec, base->record(), current->record());
        wanted = merged.data();
    }
    w.fmt = f;
    w.put = make_entry(f, wanted, name);
    w.changes.push_back({StoreChange::Op::Put, persisted_row(*w.put), {}});
    // Stored again as it is (a state set to what it was): the file holds it already. A
    // shared store writes it all the same, since another node may have changed the row.
    if (!shared_ && current && same_row(w.changes.back().row, *current)) return true;
    if (shared_) w.changes.back().expected = current ? current->row_version() : 0;
    return false;
}

std::vector<EntryRef> RecordStore::store_together(const std::vector<Put> &puts) {
    std::vector<RecordKey> keys;
    std::vector<const Format *> fmts;
    std::string kinds;
    for (const Put &p : puts) {
        const Format *f = formats_.find(p.type, p.subtype);
        if (!f || !p.rec) return {};
        fmts.push_back(f);
        keys.push_back({p.type, p.subtype, record_identifier(*f, p.rec)});
        kinds += (kinds.empty() ? "" : ", ") + kind_name(*f);
    }
    Reservation reserved(*this, keys);
    auto start = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt == 0 || keep_trying(start); attempt++) {
        std::vector<std::unique_ptr<PendingWrite>> writes;
        std::vector<PendingWrite *> changed;
        std::vector<EntryRef> stored;
        for (size_t i = 0; i < puts.size(); i++) {
            EntryRef current = find_here(keys[i].id, keys[i].type, keys[i].subtype);
            auto w = std::make_unique<PendingWrite>();
            bool unchanged = prepare_put(*w, fmts[i], puts[i].rec, puts[i].name, puts[i].base, current);
            stored.push_back(unchanged ? current : w->put);
            if (!unchanged) changed.push_back(writes.emplace_back(std::move(w)).get());
        }
        if (changed.empty() || commit_together(changed)) return stored;
        if (!changed.front()->conflict) {
            error_line_("trustbus: store: " + kinds + " not stored together: " + changed.front()->reason);
            return {};
        }
        back_off(attempt);
    }
    error_line_("trustbus: store: " + kinds + " not stored together: other nodes kept changing them");
    return {};
}

bool RecordStore::remove(int type, int subtype, const Uuid &id, std::string &reason) {
    return take(type, subtype, id, reason) != nullptr;
}

EntryRef RecordStore::take(int type, int subtype, const Uuid &id, std::string &reason) {
    const Format *f = formats_.find(type, subtype);
    if (!f) {
        reason = "no such kind";
        return nullptr;
    }
    Reservation reserved(*this, {{type, subtype, id}});
    auto start = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt == 0 || keep_trying(start); attempt++) {
        EntryRef current = find_here(id, type, subtype);
        if (!current && (!shared_ || attempt > 0)) {
            reason = "no such record";
            return nullptr;
        }
        // A shared store is asked even when memory holds nothing: another node's write may
        // not have reached this one yet. Expecting "no row" then brings the fresh row back.
        PendingWrite w;
        w.fmt = f;
        w.changes.push_back(StoreChange::of(StoreChange::Op::Remove, type, subtype, id));
        w.changes.back().row.stored_at = wall_seconds();
        if (shared_) w.changes.back().expected = current ? current->row_version() : 0;
        if (commit_or_log(w, "removed")) {
            if (!current) reason = "no such record";
            return current;
        }
        if (!w.conflict) {
            reason = w.reason;
            return nullptr;
        }
        back_off(attempt);
    }
    reason = "other nodes kept changing it";
    error_line_("trustbus: store: " + kind_name(*f) + " not removed: " + reason);
    return nullptr;
}

EntryRef RecordStore::find_here(const Uuid &id, int type, int subtype) {
    ReaderLock lock(mu_);
    Kind *k = kind(type, subtype);
    if (!k) return nullptr;
    FlatIndex::Slot *slot = by_id(*k, id);
    return slot ? EntryRef(slot->entry) : nullptr;
}

EntryRef RecordStore::find(const uint8_t *uuid, int type, int subtype) {
    if (!uuid) return nullptr;
    Uuid id;
    std::memcpy(id.data(), uuid, 32);
    EntryRef e = find_here(id, type, subtype);
    const Format *f = shared_ && !e ? formats_.find(type, subtype) : nullptr;
    if (!f) return e;
    read_missed(f);
    e = find_here(id, type, subtype);
    if (e) counters_.miss_found.fetch_add(1, std::memory_order_relaxed);
    return e;
}

void RecordStore::read_missed(const Format *f) {
    counters_.missed.fetch_add(1, std::memory_order_relaxed);
    std::pair<int, int> key{f->type, f->subtype};
    uint64_t mine;
    {
        MutexLock lock(miss_mu_);
        if (std::chrono::steady_clock::now() < miss_quiet_until_) return;
        MissRound &round = miss_rounds_[key];
        uint64_t wanted = round.started + 1;  // a read that begins after this miss
        while (round.running) miss_cv_.wait(miss_mu_);
        if (round.done >= wanted) return;
        round.running = true;
        mine = ++round.started;
    }
    counters_.miss_reads.fetch_add(1, std::memory_order_relaxed);
    std::string reason;
    bool read = false;
    try {
        read = backend_->read_written(f->type, f->subtype, kMissReadRows,
                                      [this](const PersistedRow &row) { apply_remote(row); }, reason);
    } catch (const std::bad_alloc &) {
        reason = "out of memory";
    }
    bool tell = false;
    {
        MutexLock lock(miss_mu_);
        MissRound &round = miss_rounds_[key];
        round.running = false;
        round.done = mine;
        if (!read) {
            miss_quiet_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMissQuietMs);
            tell = !miss_failing_;
        }
        miss_failing_ = !read;
    }
    miss_cv_.notify_all();
    if (read) return;
    counters_.miss_read_failures.fetch_add(1, std::memory_order_relaxed);
    if (tell)
        error_line_("trustbus: store: a look-up that missed cannot read the shared store: " + reason +
                    "; look-ups answer from memory until it can");
}

void RecordStore::build_index(Kind &k, int field) {
    if (k.index.size() < k.fmt->fields.size()) k.index.resize(k.fmt->fields.size());
    k.index[size_t(field)] = std::make_unique<FieldIndex>();
    for (const EntryRef &e : k.order)
        if (e) index_add(k, field, e.get());
}

EntryRef RecordStore::first_here(int type, int subtype, int fi, const void *value) {
    {
        ReaderLock lock(mu_);
        Kind *k = kind(type, subtype);  // none before the kind's first record
        if (!k) return nullptr;
        if (FieldIndex *x = k->indexed(fi)) return EntryRef(first_with(*x, *k->fmt, fi, value));
    }
    WriterLock lock(mu_);
    Kind *k = kind(type, subtype);
    if (!k) return nullptr;
    if (!k->indexed(fi)) build_index(*k, fi);
    return EntryRef(first_with(*k->indexed(fi), *k->fmt, fi, value));
}

EntryRef RecordStore::find_first(int type, int subtype, const char *field, const void *value) {
    const Format *f = field ? formats_.find(type, subtype) : nullptr;
    int fi = f ? f->field_index(field) : -1;
    if (fi < 0) return nullptr;
    EntryRef e = first_here(type, subtype, fi, value);
    if (e || !shared_) return e;
    read_missed(f);
    e = first_here(type, subtype, fi, value);
    if (e) counters_.miss_found.fetch_add(1, std::memory_order_relaxed);
    return e;
}

EntryRef RecordStore::walk(int type, int subtype, WalkPosition &at) {
    ReaderLock lock(mu_);
    Kind *k = kind(type, subtype);
    if (!k) return nullptr;
    at.pos = translate(*k, at.pos, at.epoch);
    at.epoch = k->epoch;
    while (at.pos < k->order.size()) {
        const EntryRef &e = k->order[at.pos++];
        if (e) return e;
    }
    return nullptr;
}

std::vector<EntryRef> RecordStore::list(int type, int subtype) {
    ReaderLock lock(mu_);
    std::vector<EntryRef> out;
    Kind *k = kind(type, subtype);
    if (!k) return out;
    for (const EntryRef &e : k->order)
        if (e) out.push_back(e);
    return out;
}

void RecordStore::flush() {
    stop_purging();
    MutexLock lock(queue_mu_);
    // Holding queue_mu_ with no committer keeps any other from starting.
    while (committing_ || !queue_.empty()) idle_cv_.wait(queue_mu_);
    if (!loaded_) return;  // a refused start leaves the file as it found it
    std::string reason;
    if (!backend_->flush(reason)) error_line_("trustbus: store: cannot flush the store file: " + reason);
}

void RecordStore::load_seed_file(const std::string &path) {
    json j = read_json_file(path, "seed file");
    if (j.is_object() && j.contains("groups")) j = j["groups"];
    if (!j.is_array()) throw ConfigError(path + ": expected an array of record groups");
    for (size_t g = 0; g < j.size(); g++) {
        const json &group = j[g];
        std::string where = path + ": [" + std::to_string(g) + "]";
        if (!group.is_object() || !group.value("type", json()).is_number_integer() ||
            !group.value("subtype", json()).is_number_integer())
            throw ConfigError(where + ": expected {\"type\": N, \"subtype\": N, \"records\": [...]}");
        int type = group["type"], subtype = group["subtype"];
        const Format *f = formats_.find(type, subtype);
        if (!f)
            throw ConfigError(where + ": kind (" + std::to_string(type) + ", " +
                              std::to_string(subtype) + ") has no format description");
        if (!group.contains("records") || !group["records"].is_array())
            throw ConfigError(where + ".records: expected an array");
        for (size_t i = 0; i < group["records"].size(); i++) {
            Arena scratch;
            std::string w = where + ".records[" + std::to_string(i) + "]";
            void *rec = from_json(*f, group["records"][i], scratch, w);
            EntryRef e = make_entry(f, rec, nullptr);
            bool twice = std::any_of(seed_.begin(), seed_.end(), [&](const SeedRecord &s) {
                return s.entry->fmt == f && s.entry->uuid() == e->uuid();
            });
            if (twice) {
                std::string keys;
                for (int k : f->key_fields) keys += (keys.empty() ? "" : ", ") + f->fields[k].name;
                throw ConfigError(w + ": another seed record of " + f->struct_name +
                                  " has the same " + keys);
            }
            seed_.push_back({e, content_digest(*f, e->record())});
        }
    }
}

EntryRef RecordStore::decode_row(const PersistedRow &row, std::string &problem) {
    std::string id = to_hex(row.uuid.data(), 32);
    const Format *f = formats_.find(row.type, row.subtype);
    if (!f) {
        problem = "kind (" + std::to_string(row.type) + ", " + std::to_string(row.subtype) + ") " + id +
                  ": the kind has no format description";
        return nullptr;
    }
    Arena scratch;
    size_t pos = 0;
    std::string error;
    void *rec = decode(*f, row.data, pos, scratch, error);
    if (rec && pos != row.data.size()) error = std::to_string(row.data.size() - pos) + " bytes after the record";
    if (rec && error.empty() && record_identifier(*f, rec) != row.uuid)
        error = "its key fields do not give its identifier";
    if (!rec || !error.empty()) {
        problem = kind_name(*f) + " " + id + ": cannot be decoded: " + error;
        return nullptr;
    }
    EntryRef e = make_entry(f, rec, row.name.c_str());
    if (shared_) e->set_row_version(row.version);
    if (row.stored_at) e->set_stored_at(row.stored_at);  // else: from the load, which wrote none
    return e;
}

void RecordStore::report_damage(const std::vector<std::string> &problems, size_t undecodable, size_t readable,
                                bool load_damaged) {
    std::string summary = "store: " + std::to_string(undecodable) + " stored records cannot be decoded, " +
                          std::to_string(readable) + " can be read (" + std::to_string(problems.size()) +
                          " problems listed)";
    if (!load_damaged) {
        std::string text;
        for (const std::string &p : problems) text += p + "\n";
        throw ConfigError(text + summary +
                          ". The store is damaged: the node refuses to start. To start with what "
                          "can be read, set \"store_load_damaged\": true in the configuration or "
                          "start trustbusd with --load-damaged-store (docs/store.md).");
    }
    for (const std::string &p : problems) error_line_("trustbus: " + p);
    error_line_("trustbus: " + summary + "; the node starts with what can be read, as store_load_damaged asks");
}

void RecordStore::load_persisted(bool load_damaged) {
    std::vector<EntryRef> rows;
    std::vector<std::string> problems;
    size_t undecodable = 0;
    std::map<std::pair<int, int>, std::map<Uuid, Uuid>> marks;
    LoadReport report = backend_->load(
        [&](const PersistedRow &row) {
            std::string problem;
            if (auto e = decode_row(row, problem)) {
                rows.push_back(std::move(e));
            } else {
                problems.push_back("store: " + problem);
                undecodable++;
            }
        },
        [&](const SeedMark &m) { marks[{m.type, m.subtype}][m.uuid] = m.digest; });
    problems.insert(problems.begin(), report.problems.begin(), report.problems.end());
    if (!problems.empty()) report_damage(problems, undecodable, rows.size(), load_damaged);

    std::vector<StoreChange> changes = apply_seed(rows, marks);
    std::string reason;
    std::vector<PersistedRow> fresh;  // none: the seed's writes are not checked
    if (!changes.empty() && backend_->write_checked(changes, fresh, reason) != WriteOutcome::Done)
        throw ConfigError("store: the seed cannot be applied to the store file: " + reason);
    if (shared_) note_versions(changes);
    {
        MutexLock lock(queue_mu_);
        loaded_ = true;
    }
    backend_->watch([this](const PersistedRow &row) { apply_remote(row); });
    start_purging();
}

void RecordStore::note_versions(const std::vector<StoreChange> &changes) {
    WriterLock lock(mu_);
    for (const StoreChange &c : changes) {
        Kind *k = kind(c.row.type, c.row.subtype);
        if (!k) continue;
        if (c.op == StoreChange::Op::Put) {
            if (FlatIndex::Slot *slot = by_id(*k, c.row.uuid)) slot->entry->set_row_version(c.row.version);
        } else if (c.op == StoreChange::Op::Remove) {
            mark_removed(*k, c.row.uuid, c.row.version);
        }
    }
}

std::vector<StoreChange> RecordStore::apply_seed(const std::vector<EntryRef> &rows,
                                                 std::map<std::pair<int, int>, std::map<Uuid, Uuid>> &marks) {
    std::map<std::pair<int, int>, std::map<Uuid, const SeedRecord *>> seeded;
    for (const SeedRecord &s : seed_) seeded[{s.entry->fmt->type, s.entry->fmt->subtype}][s.entry->uuid()] = &s;
    std::vector<StoreChange> changes;
    WriterLock lock(mu_);
    for (const SeedRecord &s : seed_) insert(kind_for(s.entry->fmt), s.entry);
    std::set<std::pair<std::pair<int, int>, Uuid>> stored;  // seed records the file holds
    for (const auto &row : rows) {
        const Format *f = row->fmt;
        const Uuid &id = row->uuid();
        auto &kind_marks = marks[{f->type, f->subtype}];
        auto &kind_seed = seeded[{f->type, f->subtype}];
        auto seed = kind_seed.find(id);
        auto mark = kind_marks.find(id);
        if (seed != kind_seed.end()) stored.insert({{f->type, f->subtype}, id});
        if (seed == kind_seed.end()) {
            // In the file only: the node made it, unless an earlier seed put it in.
            if (mark != kind_marks.end()) changes.push_back(StoreChange::of(StoreChange::Op::Remove, f->type, f->subtype, id));
            else insert(kind_for(f), row);
            continue;
        }
        if (mark != kind_marks.end() && mark->second == seed->second->digest) {
            insert(kind_for(f), row);  // the seed is as last applied: what the node wrote stands
            continue;
        }
        // The operator changed the seed record: it replaces the stored one, which keeps only
        // the fields the nodes write at run time.
        std::vector<bool> take(f->fields.size());
        for (int i : f->runtime_fields) take[size_t(i)] = true;
        std::vector<uint8_t> shallow = overlay(*f, seed->second->entry->record(), row->record(), take);
        EntryRef e = make_entry(f, shallow.data(), row->name());
        insert(kind_for(f), e);
        changes.push_back({StoreChange::Op::Put, persisted_row(*e), {}});
    }
    for (const SeedRecord &s : seed_) {
        const Format &f = *s.entry->fmt;
        // The other servers of a shared store learn of a record only from its row: one the
        // seed brings and the database lacks is written, so that they hear of it at once.
        if (shared_ && !stored.count({{f.type, f.subtype}, s.entry->uuid()}))
            changes.push_back({StoreChange::Op::Put, persisted_row(*s.entry), {}});
        auto &kind_marks = marks[{f.type, f.subtype}];
        auto mark = kind_marks.find(s.entry->uuid());
        if (mark == kind_marks.end() || mark->second != s.digest) {
            StoreChange c = StoreChange::of(StoreChange::Op::Mark, f.type, f.subtype, s.entry->uuid());
            c.digest = s.digest;
            changes.push_back(c);
        }
        if (mark != kind_marks.end()) kind_marks.erase(mark);
    }
    for (const auto &[kind, left] : marks)
        for (const auto &[id, digest] : left) changes.push_back(StoreChange::of(StoreChange::Op::Unmark, kind.first, kind.second, id));
    seed_.clear();
    return changes;
}

}  // namespace tb
