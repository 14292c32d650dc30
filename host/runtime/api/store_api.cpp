// The record store operations of the host API. Every entry and record handed out is the
// calling thread's own copy (store/working_set.h); docs/store.md says how long it lives.
#include <new>

#include <trustbus/host.h>

#include "api/boundary.h"
#include "common/fault_injection.h"
#include "node/node.h"
#include "modules/thread_ctx.h"
#include "store/working_set.h"

using namespace tb;

namespace {

// Null when the calling thread has no node; the store itself stays the node's.
RecordStore *store_of_node() {
    Node *node = current_node();
    return node ? &node->store() : nullptr;
}

// Gives the thread's working set for this store, made on first use. A set with another store's
// serial is replaced, so entries and records handed out from that store are no longer found by
// by_entry or by_record.
WorkingSet &copies_for(RecordStore &s) {
    ThreadCtx &ctx = thread_ctx();
    if (!ctx.store_copies || ctx.store_copies->serial != s.serial())
        ctx.store_copies = std::make_shared<WorkingSet>(s.serial());
    return *ctx.store_copies;
}

// Runs the store operation of entry point `entry` with the thread's copies; what throws
// (memory) gives `failed`, with the boundary's error line naming the entry point.
template <typename R, typename Op>
R with_store(const char *entry, R failed, Op op) {
    // A thread with no node also gets `failed`, but without an error line. For the entry points
    // that return an int here, that is TB_ENOMEM.
    RecordStore *s = store_of_node();
    if (!s) return failed;
    try {
        // copies_for allocates too, so it is called inside the try.
        return op(*s, copies_for(*s));
    } catch (const std::bad_alloc &) {
        // Caught ahead of std::exception, its base class, which would otherwise take it and log
        // what() instead.
        boundary_error(entry, "out of memory");
    } catch (const std::exception &e) {
        boundary_error(entry, e.what());
    } catch (...) {
        boundary_error(entry, "unknown exception");
    }
    return failed;
}

}  // namespace

extern "C" int memdb_find_recordtype(int type, int subtype) {
    Node *node = current_node();
    // Gives 0 both for a kind with no format and for a thread with no node.
    return node && node->formats().find(type, subtype) ? 1 : 0;
}

// What `value` points to depends on the field: the control server passes the address of an int for
// an Int field, raw bytes for a Bytes field and a text for the others.
extern "C" DB_RECORD *memdb_find_first(int type, int subtype, const char *field, const void *value) {
    return with_store<DB_RECORD *>("memdb_find_first", nullptr, [&](RecordStore &s, WorkingSet &copies) {
        return copies.copy_of(s.find_first(type, subtype, field, value));
    });
}

extern "C" DB_RECORD *memdb_find(const BYTE *uuid, int type, int subtype) {
    return with_store<DB_RECORD *>("memdb_find", nullptr, [&](RecordStore &s, WorkingSet &copies) {
        return copies.copy_of(s.find(uuid, type, subtype));
    });
}

namespace {
// A record the thread found and changed is written as its change to that version: the version.
const StoreEntry *base_of(WorkingSet &copies, const void *rec, int type, int subtype) {
    // Found by the record's address, so a record the module built itself has no base.
    WorkingCopy *from = copies.by_record(rec);
    // The kind must match as well: a record found as (5, 1) and stored as (5, 2) gets a null base.
    return from && from->head.type == type && from->head.subtype == subtype ? from->base.get() : nullptr;
}
}  // namespace

extern "C" DB_RECORD *memdb_store(void *rec, int type, int subtype, const char *name) {
    return with_store<DB_RECORD *>("memdb_store", nullptr, [&](RecordStore &s, WorkingSet &copies) {
        // Throws before the store is touched, so an injected failure leaves nothing stored and
        // with_store returns null.
        allocation_point();  // the store's copy of the record
        return copies.copy_of(s.store(rec, type, subtype, name, base_of(copies, rec, type, subtype)));
    });
}

extern "C" int memdb_store_together(const TB_STORE_PUT *puts, int n) {
    // Checked before the node is looked up, so a bad count gives TB_EINVAL on any thread.
    if (!puts || n <= 0 || n > TB_STORE_TOGETHER_MAX) return TB_EINVAL;
    return with_store<int>("memdb_store_together", TB_ENOMEM, [&](RecordStore &s, WorkingSet &copies) {
        allocation_point();  // the store's copies of the records
        std::vector<RecordStore::Put> batch;
        for (const TB_STORE_PUT *p = puts; p < puts + n; p++)
            batch.push_back({p->rec, p->type, p->subtype, p->name, base_of(copies, p->rec, p->type, p->subtype)});
        // An empty result means the batch was not stored.
        return s.store_together(batch).empty() ? TB_EINVAL : 0;
    });
}

extern "C" int memdb_store_record(DB_RECORD *entry) {
    return with_store<int>("memdb_store_record", TB_ENOMEM, [&](RecordStore &s, WorkingSet &copies) {
        WorkingCopy *w = copies.by_entry(entry);
        if (!w) return TB_EINVAL;  // not an entry the store gave this thread
        // The module may have changed the record since it was found, so the identifier it had is
        // read from the base version and not from the record.
        Uuid was = w->base->uuid();
        EntryRef stored = s.store(w->record, w->head.type, w->head.subtype, w->head.name, w->base.get(), &was);
        if (!stored) return TB_EINVAL;
        // Moves the entry to the version just stored, so that a second memdb_store_record on it
        // builds on that one and not on the version first found. After a failed store the old base
        // stays.
        copies.rebase(w, stored);
        return 0;
    });
}

extern "C" DB_RECORD *memdb_take(const BYTE *uuid, int type, int subtype) {
    if (!uuid) return nullptr;
    return with_store<DB_RECORD *>("memdb_take", nullptr, [&](RecordStore &s, WorkingSet &copies) {
        Uuid id;
        // The caller's `uuid` must point to 32 readable bytes.
        std::memcpy(id.data(), uuid, 32);
        std::string reason;
        return copies.copy_of(s.take(type, subtype, id, reason));
    });
}

extern "C" void *memdb_get_first_record(int type, int subtype) {
    return with_store<void *>("memdb_get_first_record", nullptr, [&](RecordStore &s, WorkingSet &copies) -> void * {
        // One position per thread and kind: walks over (1, 1) and (1, 2) can be interleaved, but a
        // second walk over the same kind restarts the first.
        WalkPosition &pos = thread_ctx().walks[{type, subtype}];
        pos = {};
        WorkingCopy *w = copies.copy_of(s.walk(type, subtype, pos));
        return w ? w->record : nullptr;
    });
}

extern "C" void *memdb_get_next_record(int type, int subtype) {
    return with_store<void *>("memdb_get_next_record", nullptr, [&](RecordStore &s, WorkingSet &copies) -> void * {
        // Without an earlier memdb_get_first_record the position is created here at its default,
        // the same start that call sets.
        WalkPosition &pos = thread_ctx().walks[{type, subtype}];
        WorkingCopy *w = copies.copy_of(s.walk(type, subtype, pos));
        return w ? w->record : nullptr;
    });
}

extern "C" int memdb_comp_record_uuid(void *rec, int type, int subtype, BYTE *uuid) {
    Node *node = current_node();
    if (!node || !rec || !uuid) return TB_EINVAL;
    const Format *f = node->formats().find(type, subtype);
    if (!f) return TB_EINVAL;
    // The identifier is computed from the record through its format, so `rec` must have that
    // kind's layout. `uuid` is written only on success and needs room for 32 bytes.
    Uuid id = record_identifier(*f, rec);
    std::memcpy(uuid, id.data(), 32);
    return 0;
}
