// The message operations of the host API.
#include <algorithm>
#include <cstring>

#include <trustbus/host.h>

#include "api/boundary.h"
#include "common/fault_injection.h"
#include "crypto/sm3.h"
#include "node/node.h"
#include "modules/thread_ctx.h"
#include "messages/message.h"

namespace tb {

namespace {

// Null when the thread has no current node, which callers treat like an unknown type and subtype.
const Format *format_of(int type, int subtype) {
    Node *node = current_node();
    return node ? node->formats().find(type, subtype) : nullptr;
}

}  // namespace
}  // namespace tb

using namespace tb;

extern "C" void *message_create(int type, int subtype, void *ref) {
    return c_boundary("message_create", [&]() -> void * {
        Node *node = current_node();
        if (!node) return nullptr;
        allocation_point();
        auto m = std::make_unique<Message>(type, subtype);
        m->sender = node->identity();
        m->route.origin = node->address();
        uint64_t carried = thread_ctx().current_trace;
        // A nonzero trace on the thread is carried on, so messages made while it is set share it;
        // zero means there is none and the node reserves a new one.
        m->route.trace = carried ? carried : node->reserve_trace();
        if (Message *r = as_message(ref)) {
            // Replaces the whole route, including the origin and trace set above, so a message
            // made from a ref keeps the ref's route while its sender is this node.
            m->route = r->route;
            // Builds a new box for each expand, so the two messages don't share box ownership. The
            // ref's records are not carried over.
            for (const auto &e : r->expands)
                m->expands.push_back(std::make_unique<ExpandBox>(e->box.fmt, e->box.data));
        }
        // The thread context takes ownership; the module gets a plain pointer that it must not
        // free.
        return thread_ctx().hold(std::move(m));
    });
}

extern "C" int message_get_type(void *msg) {
    return c_boundary("message_get_type", [&] {
        Message *m = as_message(msg);
        return m ? m->type : TB_EINVAL;
    });
}

extern "C" int message_get_subtype(void *msg) {
    return c_boundary("message_get_subtype", [&] {
        Message *m = as_message(msg);
        return m ? m->subtype : TB_EINVAL;
    });
}

// An index out of range is not an error: with two records, index 2 returns 0 and sets *rec to
// null, so a caller can walk up from 0 until it sees null.
extern "C" int message_get_record(void *msg, void **rec, int index) {
    return c_boundary("message_get_record", [&] {
        Message *m = as_message(msg);
        if (!m || !rec) return TB_EINVAL;
        *rec = index >= 0 && size_t(index) < m->records.size() ? m->records[index]->data : nullptr;
        return 0;
    });
}

// The record's format comes from the message's own type and subtype, so a kind the node doesn't
// know is refused. Returns the new record's index, 0 for the first.
extern "C" int message_add_record(void *msg, void *rec) {
    return c_boundary("message_add_record", [&] {
        Message *m = as_message(msg);
        if (!m || !rec) return TB_EINVAL;
        const Format *f = format_of(m->type, m->subtype);
        if (!f) return TB_EINVAL;
        allocation_point();
        m->records.push_back(std::make_unique<RecordBox>(f, rec));
        return int(m->records.size() - 1);
    });
}

// Here type and subtype name the expand's kind, not the message's. Success gives 0 rather than an
// index.
extern "C" int message_add_expand_data(void *msg, int type, int subtype, void *rec) {
    return c_boundary("message_add_expand_data", [&] {
        Message *m = as_message(msg);
        if (!m || !rec) return TB_EINVAL;
        const Format *f = format_of(type, subtype);
        if (!f) return TB_EINVAL;
        allocation_point();
        m->expands.push_back(std::make_unique<ExpandBox>(f, rec));
        return 0;
    });
}

// Gives the first expand of that kind. Finding none still returns 0, so callers must test *exp.
// The pointer leads into a box the message owns.
extern "C" int message_get_define_expand(void *msg, MSG_EXPAND **exp, int type, int subtype) {
    return c_boundary("message_get_define_expand", [&] {
        Message *m = as_message(msg);
        if (!m || !exp) return TB_EINVAL;
        *exp = nullptr;
        for (const auto &e : m->expands) {
            if (e->head.type == type && e->head.subtype == subtype) {
                *exp = &e->head;
                break;
            }
        }
        return 0;
    });
}

// Takes out only the first match, so a second expand of the same kind stays. As with the getter,
// no match returns 0 with *exp null.
extern "C" int message_remove_expand(void *msg, int type, int subtype, MSG_EXPAND **exp) {
    return c_boundary("message_remove_expand", [&] {
        Message *m = as_message(msg);
        if (!m || !exp) return TB_EINVAL;
        *exp = nullptr;
        for (auto it = m->expands.begin(); it != m->expands.end(); ++it) {
            if ((*it)->head.type == type && (*it)->head.subtype == subtype) {
                ThreadCtx &ctx = thread_ctx();
                ctx.detached.reserve(ctx.detached.size() + 1);  // so the move below cannot throw
                // The box moves to the thread context before the erase, which then destroys only
                // an empty pointer; the head handed back through exp stays valid after it leaves
                // the message.
                ctx.detached.push_back(std::move(*it));
                m->expands.erase(it);
                *exp = &ctx.detached.back()->head;
                return 0;
            }
        }
        return 0;
    });
}

// The digest of origin and trace, so messages sharing both, such as one made from a ref, give the
// same road. The buffer must hold the 32 bytes of an SM3 digest.
extern "C" int message_get_road(void *msg, BYTE *road) {
    return c_boundary("message_get_road", [&] {
        Message *m = as_message(msg);
        if (!m || !road) return TB_EINVAL;
        uint8_t named[40];
        std::memcpy(named, m->route.origin.data(), 32);
        // Writes the trace lowest byte first whatever the host's byte order, so equal traces hash
        // alike on all machines: 0x0102 becomes 02, 01 and six zeros.
        for (int i = 0; i < 8; i++) named[32 + i] = uint8_t(m->route.trace >> (8 * i));
        return sm3_digest(named, sizeof named, road) ? 0 : TB_EINVAL;
    });
}

extern "C" int message_set_audit_outcome(void *msg, const char *outcome) {
    return c_boundary("message_set_audit_outcome", [&] {
        ThreadCtx &ctx = thread_ctx();
        Message *m = as_message(msg);
        // Only a message held by the calling thread's context can be given an outcome; the pointer
        // is compared with each held one.
        bool held = std::any_of(ctx.held.begin(), ctx.held.end(),
                                [m](const std::unique_ptr<Message> &h) { return h.get() == m; });
        size_t n = outcome ? std::strlen(outcome) : 0;
        bool word = n > 0 && n < 32 && std::all_of(outcome, outcome + n, [](char c) {
                        return (c >= 'a' && c <= 'z') || c == '_';
                    });
        // Nothing is stored unless every check passes, so a refused call leaves an earlier outcome
        // and its module name as they were.
        if (!m || !held || !ctx.module || !word) return TB_EINVAL;
        m->audit_outcome = outcome;
        m->audit_outcome_by = ctx.module->name;
        return 0;
    });
}

// Returns 1 when the target equals a default Uuid and 0 otherwise. The 32 bytes are copied in both
// cases, so 1 is not a failure.
extern "C" int message_get_target(void *msg, BYTE *address) {
    return c_boundary("message_get_target", [&] {
        Message *m = as_message(msg);
        if (!m || !address) return TB_EINVAL;
        std::memcpy(address, m->route.target.data(), 32);
        return m->route.target == Uuid{} ? 1 : 0;
    });
}

// Points into the message itself, not at a copy, so it is valid only while the message lives, and
// writing through it changes the sender.
extern "C" BYTE *message_get_sender(void *msg) {
    return c_boundary("message_get_sender", [&]() -> BYTE * {
        Message *m = as_message(msg);
        return m ? m->sender.data() : nullptr;
    });
}
