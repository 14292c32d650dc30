// The record store operations of the host API.
#include <trustbus/host.h>

#include "loading/node.h"
#include "memory/thread_ctx.h"

using namespace tb;

namespace {
// Null when there is no current node; callers turn that into null or TB_EINVAL.
RecordStore *store_of_node() {
    Node *node = current_node();
    return node ? &node->store() : nullptr;
}
}  // namespace

extern "C" int memdb_find_recordtype(int type, int subtype) {
    Node *node = current_node();
    return node && node->formats().find(type, subtype) ? 1 : 0;
}

extern "C" DB_RECORD *memdb_find_first(int type, int subtype, const char *field, const void *value) {
    RecordStore *s = store_of_node();
    // Exceptions must not leave an extern "C" function for a C caller; a failure gives the same
    // null as a missing node.
    try {
        return s ? s->find_first(type, subtype, field, value) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

extern "C" DB_RECORD *memdb_find(const BYTE *uuid, int type, int subtype) {
    RecordStore *s = store_of_node();
    return s ? s->find(uuid, type, subtype) : nullptr;
}

extern "C" DB_RECORD *memdb_store(void *rec, int type, int subtype, const char *name) {
    RecordStore *s = store_of_node();
    try {
        return s ? s->store(rec, type, subtype, name) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

extern "C" int memdb_store_record(DB_RECORD *entry) {
    RecordStore *s = store_of_node();
    try {
        return s ? s->store_again(entry) : TB_EINVAL;
    } catch (...) {
        // Whatever was thrown is reported as TB_ENOMEM; a missing node gives TB_EINVAL.
        return TB_ENOMEM;
    }
}

extern "C" void *memdb_get_first_record(int type, int subtype) {
    RecordStore *s = store_of_node();
    if (!s) return nullptr;
    // One position per {type, subtype}: walks over different kinds do not disturb each other, but
    // starting a kind again restarts a walk of it already under way in this context.
    size_t &pos = thread_ctx().walks[{type, subtype}];
    pos = 0;
    return s->walk(type, subtype, pos);
}

extern "C" void *memdb_get_next_record(int type, int subtype) {
    RecordStore *s = store_of_node();
    if (!s) return nullptr;
    // No reset: the walk goes on from the kept position, and a kind not walked before gets a new
    // entry at 0.
    size_t &pos = thread_ctx().walks[{type, subtype}];
    return s->walk(type, subtype, pos);
}

extern "C" int memdb_comp_record_uuid(void *rec, int type, int subtype, BYTE *uuid) {
    Node *node = current_node();
    if (!node || !rec || !uuid) return TB_EINVAL;
    const Format *f = node->formats().find(type, subtype);
    if (!f) return TB_EINVAL;
    Uuid id = record_identifier(*f, rec);
    // The caller's buffer must have room for 32 bytes.
    std::memcpy(uuid, id.data(), 32);
    return 0;
}
