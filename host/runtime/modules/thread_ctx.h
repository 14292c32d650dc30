// Per-thread runtime state: the calling module, its scratch memory, the messages it holds.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "memory/arena.h"
#include "messages/message.h"
#include "store/walk_position.h"

namespace tb {

struct ModuleInstance;
class WorkingSet;  // store/working_set.h

class Node;

struct ThreadCtx {
    ModuleInstance *module = nullptr;  // set on a module's own thread
    Node *node = nullptr;  // the node a thread outside the modules acts for (attach_thread)
    ModuleInstance *acting_for = nullptr;  // the module that started this thread (tb_thread_attach)
    Arena scratch{4096};
    // Received or created, not sent. A vector: clearing keeps its room, so holding the next
    // message allocates nothing.
    std::vector<std::unique_ptr<Message>> held;
    std::vector<std::unique_ptr<ExpandBox>> detached;  // removed expansions
    std::map<std::pair<int, int>, WalkPosition> walks;  // memdb walk positions
    // How many pauses this thread looks at its empty queue before it sleeps
    // (module_runtime.cpp); learnt from its sleeps.
    unsigned spin_budget = 16;
    bool in_handler = false;  // counted in its module's `busy` since its last receive
    // A context of its own for a module run on another module's thread (run_inline): the
    // module's receive is refused here, since this thread is not one of the module's own.
    bool inline_run = false;
    // The trace of the message being handled, when this node began its route: a message the
    // module makes carries it on. Zero (no message, or one a peer began): the new message's road
    // gets a trace of its own, so that no peer chooses the trace of a road this node begins.
    uint64_t current_trace = 0;
    std::shared_ptr<WorkingSet> store_copies;  // the thread's copies of store entries

    // Frees what the module was given since its last receive.
    void reclaim() {
        held.clear();
        detached.clear();
        scratch.reset();
        store_copies.reset();
    }
    // Takes a held message out of the thread's hands; null when it holds no such message.
    std::unique_ptr<Message> release(Message *m);
    Message *hold(std::unique_ptr<Message> m);
};

// The calling thread's current context: its own, or while it runs another module's handler
// (run_inline) that module's context on this thread.
ThreadCtx &thread_ctx();
// The calling thread's context, or null once it has been destroyed (at thread or process
// exit, thread-local objects go before static ones: an embedder's static node may outlive it).
ThreadCtx *thread_ctx_if_alive();

// How many handlers a thread may run on top of its own, each inside the one below (a module
// sending to the next, which sends to the next, ...), so that its stack stays bounded.
constexpr unsigned kInlineDepth = 8;

// Makes a fresh context for `m` the calling thread's current one, the one it replaces kept
// as it is underneath; null at kInlineDepth. Each depth's context keeps its scratch room
// for the next use. REQUIRES: thread_ctx_if_alive().
ThreadCtx *push_inline_ctx(ModuleInstance *m);
// Frees what the context on top was given (as the module's next receive would) and makes the
// one below current again. REQUIRES: after push_inline_ctx gave one, on the same thread.
void pop_inline_ctx();
// The module of the thread's own context (null outside module threads).
ModuleInstance *own_module();
// Whether `m` runs on the calling thread right now, as its own module or at any depth.
bool runs_here(const ModuleInstance *m);

}  // namespace tb
