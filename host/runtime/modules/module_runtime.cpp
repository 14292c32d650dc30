// The module runtime: each module's input queue, and the entry points a module receives and
// sends through (ex_module_recvmsg, ex_module_sendmsg) with the receive loop's pause.
#include <pthread.h>

#include <chrono>

#include "api/boundary.h"
#include "loading/node.h"
#include "memory/thread_ctx.h"

extern "C" {
TB_API struct timeval time_val = {0, 0};
}

namespace tb {

namespace {
constexpr auto kIdleWait = std::chrono::milliseconds(50);
constexpr auto kSpinAfterTraffic = std::chrono::milliseconds(5);
constexpr auto kSpinFor = std::chrono::microseconds(1000);
}  // namespace

bool MessageQueue::push(std::unique_ptr<Message> m) { return push_or_keep(m); }

bool MessageQueue::push_or_keep(std::unique_ptr<Message> &m) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (items_.size() >= limit_) return false;
        items_.push_back(std::move(m));
        count_.fetch_add(1, std::memory_order_release);
        wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    return true;
}

std::unique_ptr<Message> MessageQueue::pop_all(std::chrono::microseconds wait, const std::atomic<bool> &stop,
                                               std::atomic<int> &busy, std::deque<std::unique_ptr<Message>> *rest,
                                               std::atomic<size_t> &rest_count) {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty() && wait.count() > 0) {
        waiting_++;
        cv_.wait_for(lock, wait, [&] { return !items_.empty() || stop.load(); });
        waiting_--;
    }
    if (items_.empty()) return nullptr;
    busy.fetch_add(1, std::memory_order_acq_rel);
    std::unique_ptr<Message> first = std::move(items_.front());
    items_.pop_front();
    if (!rest) {
        count_.fetch_sub(1, std::memory_order_release);
        return first;
    }
    size_t n = items_.size();
    rest_count.fetch_add(n, std::memory_order_release);
    for (auto &m : items_) rest->push_back(std::move(m));
    items_.clear();
    count_.store(0, std::memory_order_release);
    return first;
}

void MessageQueue::wake() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
}

}  // namespace tb

using namespace tb;

namespace {
int hand_over(ModuleInstance *m, ThreadCtx &ctx, std::unique_ptr<Message> got, void **msg) {
    m->counters.received.fetch_add(1, std::memory_order_relaxed);
    ctx.current_trace = got->route.trace;
    if (got->load) {  // taken: its peer may send more
        got->load->release();
        got->load.reset();
    }
    *msg = ctx.hold(std::move(got));
    return 0;
}
}  // namespace

namespace {

// What a receive found: a message or none (0), a wrong call (negative), or the node stopping.
constexpr int kNodeStopping = 1;

int receive_next(ModuleInstance *m, void **msg) {
    if (!m || !msg) return TB_EINVAL;
    *msg = nullptr;
    ThreadCtx &ctx = thread_ctx();
    ctx.reclaim();
    Node *node = m->node;
    if (ctx.in_handler) {  // the handler of the message this thread received last is done
        ctx.in_handler = false;
        m->busy.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (node->stopping()) return kNodeStopping;

    std::unique_ptr<Message> got;
    if (!m->batch.empty()) {  // taken with an earlier batch: no lock needed
        ctx.in_handler = true;
        m->busy.fetch_add(1, std::memory_order_acq_rel);
        got = std::move(m->batch.front());
        m->batch.pop_front();
        m->batch_count.fetch_sub(1, std::memory_order_release);
        return hand_over(m, ctx, std::move(got), msg);
    }
    auto now = std::chrono::steady_clock::now();
    if (now - ctx.last_message < kSpinAfterTraffic) {
        auto until = now + kSpinFor;
        // Reading the clock costs more than a look at the queue: look often, read it rarely.
        for (unsigned i = 1; m->queue.size() == 0; i++) {
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        }
    }
    got = m->queue.pop_all(std::chrono::duration_cast<std::chrono::microseconds>(kIdleWait),
                           node->stop_flag(), m->busy, m->parallel == 1 ? &m->batch : nullptr,
                           m->batch_count);
    if (got) ctx.in_handler = true;
    if (node->stopping()) return kNodeStopping;
    if (!got) return 0;
    ctx.last_message = std::chrono::steady_clock::now();
    return hand_over(m, ctx, std::move(got), msg);
}

}  // namespace

extern "C" int ex_module_recvmsg(void *sub_proc, void **msg) {
    int rc =
        c_boundary("ex_module_recvmsg", [&] { return receive_next(as_module(sub_proc), msg); });
    // The module's loop never returns on its own: a stopping node ends its thread here, outside
    // the boundary, whose noexcept would turn the thread's unwinding into an abort.
    if (rc == kNodeStopping) pthread_exit(nullptr);
    return rc;
}

extern "C" int ex_module_sendmsg(void *sub_proc, void *msg) {
    return c_boundary("ex_module_sendmsg", [&] {
        ModuleInstance *m = as_module(sub_proc);
        Message *message = as_message(msg);
        if (!m || !message) return TB_EINVAL;
        std::unique_ptr<Message> owned = thread_ctx().release(message);
        if (!owned) return TB_EINVAL;
        return m->node->send_from(*m, std::move(owned));
    });
}

extern "C" void ex_module_handler_result(void *sub_proc, int rc) {
    c_boundary("ex_module_handler_result", [&] {
        ModuleInstance *m = as_module(sub_proc);
        if (m && rc < 0) m->counters.handler_errors.fetch_add(1, std::memory_order_relaxed);
    });
}
