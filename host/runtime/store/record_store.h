// The record store: records by kind in insertion order, found by identifier or by any field
// through flat hash indexes (store/flat_index.h), one per field built on its first look-up,
// persisted write-through to a StoreBackend.
// Durability, seed and lifetime rules: docs/store.md.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <trustbus/host.h>

#include "common/thread_annotations.h"
#include "formats/format.h"
#include "formats/walker.h"
#include "memory/arena.h"
#include "store/backend.h"
#include "store/flat_index.h"
#include "store/retention.h"
#include "store/store_entry.h"
#include "store/walk_position.h"

namespace tb {

struct UuidHash {
    size_t operator()(const Uuid &u) const {
        size_t h;
        std::memcpy(&h, u.data(), sizeof h);
        return h;
    }
};

// Loading happens before the node starts; everything else may be called from any thread.
// Writes go to the disk by group commit: the callers whose writes wait while one batch is
// being written go together in the next transaction, each acknowledged once it committed.
// Kinds with a retention rule are purged by a thread of the store's own (store/purge.cpp).
class RecordStore {
public:
    // What the store counts for the metrics.
    struct Stats {
        uint64_t missed = 0;        // shared store: look-ups that found nothing in memory
        uint64_t miss_reads = 0;    // reads of the database those look-ups made
        uint64_t miss_found = 0;    // look-ups the read found the record for
        uint64_t miss_read_failures = 0;  // reads that failed (the look-up answered from memory)
        uint64_t purged = 0;        // records removed by retention
        uint64_t removed_rows_purged = 0;  // shared store: removed rows deleted
        uint64_t markers_purged = 0;       // removal markers dropped from memory
        uint64_t purge_failures = 0;       // purge batches that did not commit
        // By these names, as `trustbusctl metrics` shows them under "store".
        nlohmann::json to_json() const;
    };

    // `error_line` writes one line to the node's error stream.
    RecordStore(const FormatRegistry &formats, std::unique_ptr<StoreBackend> backend,
                std::function<void(const std::string &)> error_line);
    ~RecordStore();

    // Reads one seed file (docs/store.md) into the seed the next load applies. Throws
    // ConfigError naming the file and the record.
    void load_seed_file(const std::string &path);
    // Takes the retention rules; before load_persisted. Throws ConfigError naming the rule's
    // field when its kind or a field it names is not in the formats.
    void set_retention(const RetentionConfig &config);
    // Loads what the node persisted and applies the seed to it. A damaged file (integrity
    // check, rows that cannot be decoded, a lost WAL) throws ConfigError listing every
    // problem, unless `load_damaged`, which loads what can be read and logs the same lines.
    void load_persisted(bool load_damaged);

    // Stores `rec` under its identifier, replacing the entry there. With `base`, the version
    // `rec` was copied from, only the fields `rec` changed are written over the current entry,
    // so two writers of different fields of one record both keep their change. With
    // `moved_from`, the identifier the record had before its key fields changed, that entry
    // goes. Gives the new version once it is durable, or null when the write did not reach
    // the disk (then one error line names the kind and the reason, and the store stays as it
    // was). Blocks while another write of the same record is on its way, then while its batch
    // commits; readers and writers of other records go on meanwhile.
    EntryRef store(const void *rec, int type, int subtype, const char *name,
                   const StoreEntry *base = nullptr, const Uuid *moved_from = nullptr)
        EXCLUDES(queue_mu_, mu_);
    // One record of store_together: as store()'s arguments (no move).
    struct Put {
        const void *rec;
        int type, subtype;
        const char *name;
        const StoreEntry *base;
    };
    // Stores each of `puts` (distinct records) as store() does, all in one transaction: every
    // one is durable and in memory, or none is (one error line names the kinds and the
    // reason). Gives the new versions in order, or an empty vector.
    std::vector<EntryRef> store_together(const std::vector<Put> &puts) EXCLUDES(queue_mu_, mu_);
    // Removes a record from memory and disk. False when there is none or the write failed.
    bool remove(int type, int subtype, const Uuid &id, std::string &reason) EXCLUDES(queue_mu_, mu_);
    // Removes a record and gives the version removed: null, with `reason`, when there is none
    // (on a shared store: when another node took it first) or the write failed. Of two
    // callers on any nodes, one gets the record.
    EntryRef take(int type, int subtype, const Uuid &id, std::string &reason) EXCLUDES(queue_mu_, mu_);

    // Look-ups. On a shared store one that finds nothing in memory first reads what was written
    // of the kind since this node last asked (docs/store.md, "Read your writes").
    EntryRef find(const uint8_t *uuid, int type, int subtype) EXCLUDES(mu_, miss_mu_);
    EntryRef find_first(int type, int subtype, const char *field, const void *value) EXCLUDES(mu_, miss_mu_);
    // The entry at walk position `pos` of a kind (skipping removed places), advancing `pos`.
    EntryRef walk(int type, int subtype, WalkPosition &pos) EXCLUDES(mu_);
    // Every current entry of a kind in order.
    std::vector<EntryRef> list(int type, int subtype) EXCLUDES(mu_);
    // Puts another node's write in memory: a changed row replaces the entry, a removed one
    // removes it, unless memory already holds a later version. Called by a shared backend's
    // listener; a row that cannot be decoded is left out with one error line.
    void apply_remote(const PersistedRow &row) EXCLUDES(mu_);
    // At a clean stop: ends the purge, waits for the writes on their way, makes everything
    // durable and marks the file closed.
    void flush() EXCLUDES(queue_mu_, purge_mu_);
    // A consistent copy of the store file at `path`, taken while writes go on (StoreBackend::
    // backup); false, with `reason`, for a store without a file or a copy that failed. Any thread.
    bool backup(const std::string &path, long long &records, std::string &reason) {
        return backend_->backup(path, records, reason);
    }
    // The shared store's database's clock minus this node's, in microseconds (StoreBackend::
    // clock_offset). Any thread.
    bool clock_offset(int64_t &offset_us, std::string &reason) { return backend_->clock_offset(offset_us, reason); }
    // Whether other nodes share the store (PostgreSQL).
    bool shared() const { return shared_; }
    // How many writes wait for the next batch (tests and metrics look at it).
    size_t writes_queued() EXCLUDES(queue_mu_);
    Stats stats() const;
    // Purges by the retention rules now, on the calling thread, as the purge thread does when
    // a purge is due; gives when the next is due (seconds since the epoch, INT64_MAX: none).
    int64_t purge_now() EXCLUDES(purge_run_mu_, purge_mu_, mu_, queue_mu_);
    // Tells this store from every other one the process had (a thread's copies name it).
    uint64_t serial() const { return serial_; }

private:
    // The entries of one field's index that share a key, when more than one does: in
    // insertion order, so the slot's entry is the first.
    struct FieldIndex {
        FlatIndex table;
        std::vector<std::vector<const StoreEntry *>> groups;  // slot.group - 1
        std::vector<uint32_t> free_groups;
    };
    // A removed record's place in a shared store's memory: the row version at which it went,
    // so a write overtaken by the removal does not bring it back, and when (for its purge).
    struct Removal {
        int64_t version;
        int64_t at;
    };
    struct Kind {
        const Format *fmt = nullptr;
        std::vector<EntryRef> order;  // the store's references; null where an entry went
        FlatIndex by_id;
        std::vector<std::unique_ptr<FieldIndex>> index;  // by field; null until looked up by
        std::unordered_map<Uuid, Removal, UuidHash> removed_at;
        // `order` loses its null places once they outnumber the entries: how many times it
        // did, and where each entry kept by the last time was before, so that a walk begun
        // before it goes on where it was.
        uint64_t epoch = 0;
        std::vector<uint32_t> kept_from;

        // The index on `field`, or null while there is none.
        FieldIndex *indexed(int field) const {
            return size_t(field) < index.size() ? index[size_t(field)].get() : nullptr;
        }
    };
    // A record by kind and identifier: what a write reserves.
    struct RecordKey {
        int type, subtype;
        Uuid id;
        bool operator==(const RecordKey &) const = default;
    };
    struct RecordKeyHash {
        size_t operator()(const RecordKey &k) const { return UuidHash{}(k.id) ^ size_t(k.type) ^ (size_t(k.subtype) << 20); }
    };
    // One caller's write on its way to the disk: its changes, and what the store does in
    // memory once they are durable.
    struct PendingWrite {
        static constexpr uint32_t kQueued = 0, kDone = 1, kCommitNext = 2;
        const Format *fmt = nullptr;
        std::vector<StoreChange> changes;
        EntryRef put;                     // the new version, or null; the Removes' entries go
        bool ok = false;                  // the results, set before `state` says kDone
        bool conflict = false;            // a shared store found another node's write first
        std::string reason;
        // kDone: the results are in; kCommitNext: this caller writes the next batch. The
        // caller sleeps on it; the committer that sets it wakes it.
        std::atomic<uint32_t> state{kQueued};
    };
    // While it lives, no other write of its records starts: writes of one record are
    // serialised from reading the current version to publishing the new one.
    class Reservation {
    public:
        Reservation(RecordStore &s, std::vector<RecordKey> keys) EXCLUDES(s.reserve_mu_);
        ~Reservation() EXCLUDES(store_.reserve_mu_);
        Reservation(const Reservation &) = delete;
        Reservation &operator=(const Reservation &) = delete;

    private:
        RecordStore &store_;
        std::vector<RecordKey> keys_;
    };
    struct SeedRecord {
        EntryRef entry;
        Uuid digest;
    };
    // A retention rule, resolved against the formats.
    struct Retained {
        RetentionRule rule;
        const Format *fmt = nullptr;
        std::vector<int> per_path;  // field indexes from the kind down to `per`; empty: none
        const Format *ref_fmt = nullptr;  // the kind whose records keep this one's
        int ref_field = -1;
        std::atomic<size_t> writes{0};  // of the kind and of the kind naming it, since its last purge
        std::atomic<size_t> kept{0};    // entries its last purge kept
    };
    // A purge candidate: a record found beyond its kind's bounds.
    struct Candidate {
        Uuid id;
        bool by_age;  // too old, rather than beyond the count: stored again since, it stays
    };
    // A removal marker in the order the markers were made, for their purge.
    struct MarkerAt {
        std::pair<int, int> kind;
        Uuid id;
        int64_t at;
    };
    struct MissRound {  // the database reads of one kind's look-up misses
        uint64_t started = 0, done = 0;
        bool running = false;
    };

    Kind *kind(int type, int subtype) REQUIRES_SHARED(mu_);
    // Look-ups in memory alone.
    EntryRef find_here(const Uuid &id, int type, int subtype) EXCLUDES(mu_);
    EntryRef first_here(int type, int subtype, int field, const void *value) EXCLUDES(mu_);
    // Shared store, after a look-up of the kind missed: puts in memory what was written of it
    // since this node last read it. One read of a kind at a time: a caller that missed while
    // one ran waits for the next, which it may share with others. After a failed read look-ups
    // answer from memory alone for kMissQuietMs.
    void read_missed(const Format *f) EXCLUDES(miss_mu_, mu_);
    // Where position `pos`, counted in `k.order` as it was at epoch `epoch`, is now.
    static size_t translate(const Kind &k, size_t pos, uint64_t epoch);
    // Drops the null places of `k.order`, once they outnumber its entries.
    void compact_if_sparse(Kind &k) REQUIRES(mu_);
    Kind &kind_for(const Format *f) REQUIRES(mu_);
    // A new version of `rec` under its identifier; a shared store's has room for its row
    // version, a kind kept by age's for when it was stored (now).
    EntryRef make_entry(const Format *f, const void *rec, const char *name);
    // `rec` with the fields it changed against `base` laid over `current` (shallow: its
    // pointers point into the three records).
    std::vector<uint8_t> merge(const Format &f, const void *rec, const void *base, const void *current);
    // Puts `e` in place of the entry with its identifier, or at the end.
    void insert(Kind &k, EntryRef e) REQUIRES(mu_);
    void erase(Kind &k, const Uuid &id) REQUIRES(mu_);
    FlatIndex::Slot *by_id(Kind &k, const Uuid &id) REQUIRES_SHARED(mu_);
    // The first entry whose field `field` holds `value` (as memdb_find_first takes it), or null.
    const StoreEntry *first_with(FieldIndex &x, const Format &f, int field, const void *value)
        REQUIRES_SHARED(mu_);
    // The row version memory holds for `id`: its entry's, the removal's, or -1 for none.
    int64_t version_in(Kind &k, const Uuid &id) REQUIRES_SHARED(mu_);
    // insert and erase for a write that reached the backend, unless memory already holds a
    // later version (another node's write that arrived first).
    void put_in_memory(Kind &k, EntryRef e) REQUIRES(mu_);
    void remove_from_memory(Kind &k, const Uuid &id, int64_t version) REQUIRES(mu_);
    // Keeps that `id` went at `version`, and when, for its purge.
    void mark_removed(Kind &k, const Uuid &id, int64_t version) REQUIRES(mu_);

    // Retention (store/purge.cpp). The purge thread sleeps until a purge is due: an entry or a
    // removal marker reaching its age, or, for a count, enough writes of the kind.
    bool timed(const Format *f) const;
    void note_write(const Format *f) EXCLUDES(purge_mu_);
    void due_by(int64_t at) EXCLUDES(purge_mu_);
    void start_purging() EXCLUDES(purge_mu_);
    void stop_purging() EXCLUDES(purge_mu_);
    void purge_loop() EXCLUDES(purge_mu_);
    // Waits `ms` unless the store stops meanwhile; false when it does.
    bool purge_pause(int ms) EXCLUDES(purge_mu_);
    // One kind: gives when it is next due; adds what it freed to `freed`.
    int64_t purge_kind(Retained &r, int64_t now, size_t &freed) REQUIRES(purge_run_mu_) EXCLUDES(mu_, queue_mu_, purge_mu_);
    int64_t select_candidates(Retained &r, int64_t now, std::vector<Candidate> &out) EXCLUDES(mu_);
    // Removes those of `batch` still beyond the bounds and not named by the referring kind, as
    // one write. False when the write failed.
    bool remove_batch(Retained &r, const Candidate *batch, size_t n, int64_t now, size_t &freed)
        REQUIRES(purge_run_mu_) EXCLUDES(mu_, queue_mu_);
    // The value of `r`'s count field in `e`.
    std::string group_of(const Retained &r, const StoreEntry &e) const;
    bool referenced(const Retained &r, const Uuid &id) EXCLUDES(mu_);
    // Calls `each` for every entry of `f`'s kind in insertion order (or newest first), holding
    // mu_ for a bounded run of them at a time; stops when it returns false.
    template <typename Each>
    void each_entry(const Format *f, bool newest_first, Each each) EXCLUDES(mu_);
    int64_t purge_markers(int64_t now, size_t &freed) EXCLUDES(mu_);
    int64_t purge_removed_rows(int64_t now) REQUIRES(purge_run_mu_);
    void build_index(Kind &k, int field) REQUIRES(mu_);
    void index_add(Kind &k, int field, const StoreEntry *e) REQUIRES(mu_);
    void index_remove(Kind &k, int field, const StoreEntry *e) REQUIRES(mu_);
    // Queues `w` and returns once it is durable and in memory (true) or refused (false, with
    // `w.reason`). The first caller to find no batch being written writes every queued one.
    bool commit(PendingWrite &w) EXCLUDES(queue_mu_, mu_);
    // Takes the queue as the next batch, writes it and hands on: the first write queued
    // meanwhile commits the batch after, and each caller of this one hears its result.
    void commit_batch() EXCLUDES(queue_mu_, mu_);
    // Queues `ws` at once, so that one batch takes them all, and waits for it: true when it
    // committed.
    bool commit_together(const std::vector<PendingWrite *> &ws) EXCLUDES(queue_mu_, mu_);
    // Fills `w` with the write of `rec` (kind `f`) over `current`, with `base` merged as store()
    // says. True when the file already holds exactly that (nothing to write).
    bool prepare_put(PendingWrite &w, const Format *f, const void *rec, const char *name, const StoreEntry *base,
                     const EntryRef &current);
    // Writes `batch` as one transaction and, when it is durable, puts it in memory; sets
    // each write's result. Only the committer calls it.
    void write_batch(const std::vector<PendingWrite *> &batch) EXCLUDES(queue_mu_, mu_);
    void publish(const std::vector<PendingWrite *> &batch) EXCLUDES(mu_);
    // Commits `w`; on failure one error line says the kind was not `what`, and why (a
    // conflict on a shared store is no failure: the caller starts again on the fresh row).
    bool commit_or_log(PendingWrite &w, const char *what) EXCLUDES(queue_mu_, mu_);
    // The entry a persisted row holds, or null with `problem` naming the row and what is wrong.
    EntryRef decode_row(const PersistedRow &row, std::string &problem);
    // After the seed's writes to a shared store: the entries take the row versions they made.
    // Before anyone else reads the store.
    void note_versions(const std::vector<StoreChange> &changes) EXCLUDES(mu_);
    // Throws ConfigError listing `problems`, or with `load_damaged` logs them and the counts.
    void report_damage(const std::vector<std::string> &problems, size_t undecodable, size_t readable,
                       bool load_damaged);
    // Puts the seed and the loaded rows in memory by the seed rules (docs/store.md); gives
    // the writes that make the file agree. Consumes `marks`.
    std::vector<StoreChange> apply_seed(const std::vector<EntryRef> &rows,
                                        std::map<std::pair<int, int>, std::map<Uuid, Uuid>> &marks)
        EXCLUDES(mu_);

    const FormatRegistry &formats_;
    std::unique_ptr<StoreBackend> backend_;
    std::function<void(const std::string &)> error_line_;

    // The write path. A writer reserves its records (Reservation), reads and merges, queues
    // its changes and waits: the committer of the moment takes the whole queue, writes it
    // with no lock held, publishes it under mu_, makes the first write queued meanwhile the
    // next committer and wakes its callers. The backend is used by one committer at a time
    // (committing_ from the taking of a batch to the hand-on), or by loading and flush when
    // none runs.
    Mutex queue_mu_;
    std::deque<PendingWrite *> queue_ GUARDED_BY(queue_mu_);
    bool committing_ GUARDED_BY(queue_mu_) = false;
    std::condition_variable_any idle_cv_;  // no batch is written and none waits (flush)
    Mutex reserve_mu_;
    std::unordered_set<RecordKey, RecordKeyHash> reserved_ GUARDED_BY(reserve_mu_);
    int reservation_waiters_ GUARDED_BY(reserve_mu_) = 0;
    std::condition_variable_any reservation_cv_;  // a reservation ended
    bool loaded_ GUARDED_BY(queue_mu_) = false;  // load_persisted accepted the file

    // What readers see: they take mu_ shared and never wait for the disk, only for a publish.
    SharedMutex mu_;
    std::map<std::pair<int, int>, Kind> kinds_ GUARDED_BY(mu_);
    std::deque<MarkerAt> markers_ GUARDED_BY(mu_);  // shared store, with removed_max_age_s

    // Look-up misses on a shared store.
    static constexpr size_t kMissReadRows = 4096;  // rows one read takes at most
    static constexpr int kMissQuietMs = 1000;
    Mutex miss_mu_;
    std::map<std::pair<int, int>, MissRound> miss_rounds_ GUARDED_BY(miss_mu_);
    std::condition_variable_any miss_cv_;  // a read ended
    std::chrono::steady_clock::time_point miss_quiet_until_ GUARDED_BY(miss_mu_);
    bool miss_failing_ GUARDED_BY(miss_mu_) = false;  // its error line was written

    // Retention: set before load, read-only after.
    RetentionConfig retention_;
    std::vector<std::unique_ptr<Retained>> retained_;
    std::unordered_map<const Format *, std::vector<Retained *>> retained_by_fmt_;  // by the kind and by its referrer
    Mutex purge_run_mu_;  // one purge at a time (the thread's, or a caller's purge_now)
    Mutex purge_mu_;
    std::condition_variable_any purge_cv_;
    bool purge_stop_ GUARDED_BY(purge_mu_) = false;
    std::atomic<bool> purge_poked_{false};  // enough writes: purge now
    std::atomic<int64_t> purge_due_{INT64_MAX};  // seconds since the epoch
    std::thread purge_thread_;
    bool purge_failing_ GUARDED_BY(purge_run_mu_) = false;  // its error line was written

    struct Counters {
        std::atomic<uint64_t> missed{0}, miss_reads{0}, miss_found{0}, miss_read_failures{0}, purged{0},
            removed_rows_purged{0}, markers_purged{0}, purge_failures{0};
    };
    Counters counters_;
    std::vector<SeedRecord> seed_;  // until load_persisted applies it (before the node starts)
    const uint64_t serial_;
    const bool shared_;  // the backend is shared with other nodes: rows carry versions
};

PersistedRow persisted_row(const StoreEntry &e);
// The clock the store stamps rows and retention reads: seconds since the epoch.
int64_t wall_seconds();

}  // namespace tb
