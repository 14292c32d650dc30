// The module runtime: a loaded module's instance, its input queue and its thread's state
// (modules/module_runtime.cpp holds the queue and the entry points modules call).
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loading/config.h"
#include "messages/message.h"

namespace tb {

class Node;

// A module's input queue. Receiving waits on it for a bounded time, never spins while idle.
class MessageQueue {
public:
    explicit MessageQueue(size_t limit) : limit_(limit) {}
    bool push(std::unique_ptr<Message> m);
    // As push, but a message the full queue refuses stays with the caller.
    bool push_or_keep(std::unique_ptr<Message> &m);
    // Takes every waiting message at once (one lock for a batch), or null after `wait`. The
    // first goes to the caller; the rest are appended to `rest`, counted in `rest_count`; with
    // no `rest` (several threads share the queue) only the first is taken. Counts the caller
    // in `busy` under the queue lock, so an observer never sees an empty queue and an idle
    // module while a message is handed over.
    std::unique_ptr<Message> pop_all(std::chrono::microseconds wait, const std::atomic<bool> &stop,
                                     std::atomic<int> &busy, std::deque<std::unique_ptr<Message>> *rest,
                                     std::atomic<size_t> &rest_count);
    size_t size() const { return count_.load(std::memory_order_acquire); }
    void wake();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Message>> items_;
    std::atomic<size_t> count_{0};
    int waiting_ = 0;  // receivers asleep on cv_; only they need a wake-up
    size_t limit_;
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
    ModuleInstance(Node *n, const ModuleConfig &c, size_t queue_limit)
        : node(n), name(c.name), library(c.library), para(c.para), parallel(c.parallel), queue(queue_limit) {}
    uint32_t magic = kMagic;
    Node *node;
    std::string name;
    std::string library;
    std::string para;
    unsigned parallel;  // threads running the receive loop on `queue`
    void *handle = nullptr;
    int (*init)(void *, void *) = nullptr;
    int (*start)(void *, void *) = nullptr;
    std::vector<pthread_t> threads;  // those started; joined when the node stops
    MessageQueue queue;
    // Messages taken from the queue in a batch and not yet received; used only by a module
    // with one thread, and only on that thread.
    std::deque<std::unique_ptr<Message>> batch;
    std::atomic<size_t> batch_count{0};
    std::atomic<int> busy{0};  // threads inside a handler
    ModuleCounters counters;
};

inline ModuleInstance *as_module(void *p) {
    auto m = static_cast<ModuleInstance *>(p);
    return m && m->magic == ModuleInstance::kMagic ? m : nullptr;
}

}  // namespace tb
