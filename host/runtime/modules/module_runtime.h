// The module runtime: a loaded module's instance, its input queue and its thread's state
// (modules/module_runtime.cpp holds the queue and the receive; api/module_api.cpp the entry
// points modules call).
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "loading/config.h"
#include "common/vocabulary.h"
#include "messages/message.h"

struct frame_descriptor;

namespace tb {

struct ModuleInstance;
struct ThreadCtx;

// What a module's instance needs of the node that runs it; the node implements it.
class ModuleHost {
public:
    // Set once the node stops: every receive returns, every sleeping receiver is woken.
    virtual const std::atomic<bool> &stop_flag() const = 0;
    // How routes name this node (a message whose road began here carries it as its origin).
    virtual const Uuid &address() const = 0;
    // The name of route `route`, or null when there is no such route. Any thread.
    virtual const char *route_name(int route) const = 0;
    // ex_module_sendmsg: takes `m` and moves it to the next step of its route.
    virtual int send_from(ModuleInstance &from, std::unique_ptr<Message> m) = 0;

protected:
    ~ModuleHost() = default;
};

// A module's input queue: many senders, one receiving thread or (for a parallel module)
// several (`receivers`). Handing a message over allocates nothing: messages link through
// their own `queue_next`. Senders never lock: each pushes its message onto a list with one
// compare-and-swap. Receivers take one small lock among themselves, take the whole list in
// one swap when what they took before is used up, and hand out its messages oldest first.
// A hand-over so moves the senders' line once each way (a sender counts and links on it, a
// receiver swaps the list off it), where a queue linked at both ends moves several lines
// that both sides write. A receiver with nothing to take sleeps on a futex with no timeout;
// a sender wakes it only when one sleeps.
class MessageQueue {
public:
    MessageQueue(size_t limit, unsigned receivers);
    ~MessageQueue();  // frees the messages still queued
    MessageQueue(const MessageQueue &) = delete;
    MessageQueue &operator=(const MessageQueue &) = delete;

    bool push(std::unique_ptr<Message> m);
    // As push, but a message the full queue refuses stays with the caller. Any thread.
    bool push_or_keep(std::unique_ptr<Message> &m);
    // The oldest message, or null when none can be taken right now. The caller has entered
    // the module (enter_module) before, so that an observer never sees an empty queue and an
    // idle module while a message is handed over, and so that no message sent later runs
    // before this one on another thread. Any receiving thread.
    std::unique_ptr<Message> try_pop() EXCLUDES(receivers_mu_);
    // Sleeps until a message is counted in or wake() is called; returns at once when one
    // is counted already or `stop` is set. No timeout unless the caller gives one (a module
    // with a schedule of its own): an idle module never wakes. False when the time ran out.
    bool wait(const std::atomic<bool> &stop, const struct timespec *timeout = nullptr);
    // Sleeps while `busy` is at `limit`: every entry to the module is taken by threads running
    // its handler, some of them another module's (run_inline). Returns at once when `stop` is
    // set. A thread that leaves the module wakes it (wake_for_entry).
    void wait_for_entry(const std::atomic<bool> &stop, const std::atomic<int> &busy, int limit);
    // Called after a thread left the module: wakes a receiver sleeping with messages queued.
    void wake_for_entry() {
        if (sleepers_.load(std::memory_order_seq_cst) > 0 && size() != 0) signal_one();
    }
    // Messages counted in and not yet taken (one being linked in counts already).
    size_t size() const {
        size_t out = out_.load(std::memory_order_seq_cst);  // first: what was taken was counted before
        size_t in = in_.load(std::memory_order_seq_cst);
        return in > out ? in - out : 0;
    }
    // Wakes every sleeping receiver (the node stops).
    void wake();
    // A receiver about to look at the empty queue for a while asks first: one looks at a
    // time, since more would only burn the cores the senders need, and the rest sleep.
    // True: the caller looks, and calls end_look when it stops looking, before it sleeps.
    // A queue of one receiver counts no lookers: its one receiver looks, and it has stopped
    // looking whenever it sleeps.
    bool begin_look();
    void end_look() {
        if (!single_) lookers_.fetch_sub(1, std::memory_order_seq_cst);
    }

private:
    void signal_one();

    // The senders' end, the receivers' end and the sleep state each on a cache line of their
    // own, so that a sender and a receiver at work do not take lines from each other more
    // than the hand-over itself needs.
    static constexpr size_t kLine = 64;
    alignas(kLine) std::atomic<Message *> pushed_{nullptr};  // newest first
    std::atomic<size_t> in_{0};  // messages ever counted in (less those refused)
    // A sender's last look at out_: the bound is checked against it, and out_ on the
    // receivers' line read only when the queue looks full by it. Never ahead of out_.
    std::atomic<size_t> out_seen_{0};
    size_t limit_;
    const bool single_;  // one receiver
    alignas(kLine) Mutex receivers_mu_;  // taken by receiving threads only
    Message *taken_ GUARDED_BY(receivers_mu_) = nullptr;  // off pushed_, oldest first
    std::atomic<size_t> out_{0};  // messages ever taken; written under receivers_mu_
    std::atomic<int> lookers_{0};  // receivers looking at the queue, at most one
    alignas(kLine) std::atomic<uint32_t> epoch_{0};  // the futex word: bumped for each wake-up
    std::atomic<int> sleepers_{0};  // read by every send: changes only when a receiver sleeps
};

// What a module did, counted for `trustbusctl metrics`. Any thread may read them.
struct ModuleCounters {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> dropped{0};         // sent by it, or bound for it, and dropped by the host
    std::atomic<uint64_t> handler_errors{0};  // handlers that returned a negative code
};

struct ModuleInstance {
    static constexpr uint32_t kMagic = 0x444f4d54;  // "TMOD"
    ModuleInstance(ModuleHost *h, const ModuleConfig &c, size_t queue_limit)
        : host(h), name(c.name), library(c.library), para(c.para), parallel(c.parallel),
          queue(queue_limit, c.parallel) {}
    uint32_t magic = kMagic;
    ModuleHost *host;
    std::string name;
    std::string library;
    std::string para;
    unsigned parallel;  // threads running the receive loop on `queue`; entries to its handlers
    void *handle = nullptr;
    int (*init)(void *, void *) = nullptr;
    int (*start)(void *, void *) = nullptr;
    // The table the host's loop dispatches by; null: the module runs its own loop (start).
    const frame_descriptor *frame = nullptr;
    // The descriptor says its handlers never block (FRAME_NEVER_BLOCKS): a sending module's
    // thread may run them (run_inline).
    bool never_blocks = false;
    std::vector<pthread_t> threads;  // those started; joined when the node stops
    MessageQueue queue;
    // Threads inside a handler, its own or others running it inline: at most `parallel`.
    std::atomic<int> busy{0};
    ModuleCounters counters;
};

// The module behind a handle, or null. A handle not aligned as a module is none: its queue's
// cache-line alignment makes a module's address a multiple of 64.
inline ModuleInstance *as_module(void *p) {
    if (!p || reinterpret_cast<uintptr_t>(p) % alignof(ModuleInstance) != 0) return nullptr;
    auto m = static_cast<ModuleInstance *>(p);
    return m->magic == ModuleInstance::kMagic ? m : nullptr;
}

// What a receive found: a message or none (0), a wrong call (negative), or the node stopping.
constexpr int kNodeStopping = 1;

// The next message for `m`, held by the calling thread's context until its next receive;
// with `until`, none (0, *msg null) once that time has passed. Frees what the thread was given
// since its last receive. REQUIRES: one of `m`'s own threads.
int receive_next(ModuleInstance *m, void **msg, const std::chrono::steady_clock::time_point *until = nullptr);

// Takes one of `m`'s entries (counted in `busy`, at most `parallel`) for the calling thread;
// false when all are taken. Any thread.
bool enter_module(ModuleInstance &m);
// Gives the entry back, and wakes a receiver of `m` that waits for one with messages queued.
void leave_module(ModuleInstance &m);

// Gives `got` to the module `m` that the calling thread entered, as its receive does: counted
// received, noted for a crash report, held by `ctx` until the module is done with it.
Message *hand_to(ModuleInstance &m, ThreadCtx &ctx, std::unique_ptr<Message> got);

// The host's receive loop for a module that handed it its table: pause, receive, dispatch,
// until the node stops. REQUIRES: m->frame; on one of the module's own threads.
void run_frame_loop(ModuleInstance &m);

// Runs `m`'s handler for `msg` on the calling thread, at once, when it may: the calling thread
// is a module's own with nothing in its own module's queue, `m` is on the host's loop and never
// blocks, it is free (an entry left, no message queued before this one, not already running on
// this thread) and the thread runs fewer than kInlineDepth handlers on top of its own. True: the message was handled (it is
// gone). False: `msg` stays with the caller, for `m`'s queue. docs/abi.md, "Run to
// completion", says what the module sees.
bool run_inline(ModuleInstance &m, std::unique_ptr<Message> &msg);

}  // namespace tb
