// The module runtime: each module's input queue and the receive that waits on it (the entry
// points modules call are in api/module_api.cpp).
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "common/cpu_pause.h"
#include "common/futex.h"
#include "log/crash_context.h"
#include "modules/module_runtime.h"
#include "modules/thread_ctx.h"

namespace tb {

MessageQueue::MessageQueue(size_t limit, unsigned receivers) : limit_(limit), single_(receivers <= 1) {}

MessageQueue::~MessageQueue() {
    while (try_pop()) {
    }
}

bool MessageQueue::push(std::unique_ptr<Message> m) { return push_or_keep(m); }

bool MessageQueue::push_or_keep(std::unique_ptr<Message> &m) {
    // Counted before it is linked: a receiver that sees the count waits the moment it takes
    // to link rather than sleep past it.
    size_t ahead = in_.fetch_add(1, std::memory_order_seq_cst);  // counted in before this one
    auto full = [&](size_t out) { return ahead >= out && ahead - out >= limit_; };
    if (full(out_seen_.load(std::memory_order_relaxed))) {
        size_t out = out_.load(std::memory_order_seq_cst);
        out_seen_.store(out, std::memory_order_relaxed);
        if (full(out)) {
            in_.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
    }
    Message *msg = m.release();
    // First guessed empty, as a receiver keeping up leaves it: a load before the swap would
    // take the line from the receiver looking at it once to read and again to write.
    Message *top = nullptr;
    do {
        msg->queue_next.store(top, std::memory_order_relaxed);
    } while (!pushed_.compare_exchange_weak(top, msg, std::memory_order_seq_cst, std::memory_order_relaxed));
    // A receiver looking at the queue takes one message without being woken. One that stops
    // looking leaves lookers_ before it reads the count to decide on sleeping, so either it
    // sees this message or this sender sees it gone and wakes a sleeper.
    if (sleepers_.load(std::memory_order_seq_cst) > 0 &&
        size_t(lookers_.load(std::memory_order_seq_cst)) < size())
        signal_one();
    return true;
}

std::unique_ptr<Message> MessageQueue::try_pop() {
    MutexLock lock(receivers_mu_);
    if (!taken_) {
        // Read before swapping, so that looking at an empty queue writes nothing.
        if (!pushed_.load(std::memory_order_relaxed)) return nullptr;
        Message *newest = pushed_.exchange(nullptr, std::memory_order_acquire);
        while (newest) {  // reversed: oldest first
            Message *older = newest->queue_next.load(std::memory_order_relaxed);
            newest->queue_next.store(taken_, std::memory_order_relaxed);
            taken_ = newest;
            newest = older;
        }
    }
    Message *head = taken_;
    taken_ = head->queue_next.load(std::memory_order_relaxed);
    head->queue_next.store(nullptr, std::memory_order_relaxed);
    // Release: whoever reads the message gone from the count sees the caller counted busy.
    out_.store(out_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return std::unique_ptr<Message>(head);
}

bool MessageQueue::wait(const std::atomic<bool> &stop, const struct timespec *timeout) {
    // A sender counts its message before it looks for sleepers, and a receiver registers
    // before it looks at the count: one of the two sees the other (all sequentially
    // consistent), and the futex refuses to sleep once the epoch moved.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    uint32_t seen = epoch_.load(std::memory_order_seq_cst);
    bool timed_out = false;
    if (size() == 0 && !stop.load(std::memory_order_seq_cst))
        timed_out = !futex_wait(epoch_, seen, timeout);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return !timed_out;
}

void MessageQueue::wait_for_entry(const std::atomic<bool> &stop, const std::atomic<int> &busy, int limit) {
    // As wait: the thread that leaves counts itself out before it looks for sleepers, and this
    // one registers before it looks at the count.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    uint32_t seen = epoch_.load(std::memory_order_seq_cst);
    if (busy.load(std::memory_order_seq_cst) >= limit && !stop.load(std::memory_order_seq_cst))
        futex_wait(epoch_, seen, nullptr);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void MessageQueue::signal_one() {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(epoch_, 1);
}

bool MessageQueue::begin_look() {
    if (single_) return true;
    if (lookers_.fetch_add(1, std::memory_order_seq_cst) == 0) return true;
    lookers_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
}

void MessageQueue::wake() {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(epoch_, INT_MAX);
}


namespace {

// How long a receiver looks at its empty queue before it sleeps. Sleeping costs the sender
// a futex wake and the receiver a context switch and the scheduler's latency, several
// microseconds each; a message that comes sooner is cheaper caught by looking. Each thread
// learns its budget from its sleeps: one that ended after d, within the ceiling, says a look
// of 2d would have caught its message, and sets the budget to that; a longer one halves the
// budget, down to the floor. So a thread looks about as long as its traffic has lately been
// apart, never longer than the ceiling, and a thread whose traffic comes further apart (or
// an idle one) soon barely looks. Learning from the sleep's length, not from whether a look
// paid, matters for chains: when every module sleeps, a message's trip is several wake-ups
// long, and a rule that only grows on a look that paid keeps them all asleep for good. The
// clock is read only around a sleep, where the system call costs far more; a receive that
// finds its message reads it not at all.
constexpr auto kSpinCeiling = std::chrono::microseconds(100);
constexpr unsigned kSpinFloor = 16;  // pauses; a look this short costs less than a wake-up

// Nanoseconds a pause lasts, measured once: from a few to over a hundred cycles depending
// on the processor, and counting pauses spares a clock read per look. The fastest of a few
// samples is taken, since a sample the scheduler cut into says nothing.
double pause_ns() {
    static const double ns = [] {
        constexpr unsigned kSample = 256;
        double fastest = 1e9;
        for (int round = 0; round < 8; round++) {
            auto begin = std::chrono::steady_clock::now();
            for (unsigned i = 0; i < kSample; i++) cpu_pause();
            fastest = std::min(fastest, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count());
        }
        return std::max(fastest / kSample, 0.5);
    }();
    return ns;
}

// The pauses a look of `d` takes, within the floor and the ceiling.
unsigned pauses_for(std::chrono::nanoseconds d) {
    double ceiling = std::chrono::duration<double, std::nano>(kSpinCeiling).count() / pause_ns();
    return unsigned(std::clamp(double(d.count()) / pause_ns(), double(kSpinFloor), std::max(ceiling, double(kSpinFloor))));
}

// Looks at the queue up to the thread's budget, unless another receiver of a parallel
// module looks already; true when a message came in meanwhile.
bool spin_for_message(MessageQueue &queue, const ThreadCtx &ctx) {
    if (!queue.begin_look()) return false;
    bool came = false;
    for (unsigned i = 0; i < ctx.spin_budget && !came; i++) {
        came = queue.size() != 0;
        if (!came) cpu_pause();
    }
    queue.end_look();
    return came;
}

// Sleeps on the queue (with `timeout`, when given) and learns from how long the sleep lasted.
// False when the time ran out.
bool sleep_on(MessageQueue &queue, const ModuleHost &host, ThreadCtx &ctx, const struct timespec *timeout) {
    auto began = std::chrono::steady_clock::now();
    bool woken = queue.wait(host.stop_flag(), timeout);
    auto slept = std::chrono::steady_clock::now() - began;
    ctx.spin_budget = slept < kSpinCeiling ? pauses_for(2 * slept) : std::max(ctx.spin_budget / 2, kSpinFloor);
    return woken;
}

// Takes the next message for `m`'s own thread, entering the module first; null when none is
// queued, or when every entry is taken (then the thread has slept until one was given back).
std::unique_ptr<Message> take_queued(ModuleInstance &m) {
    if (!enter_module(m)) {
        m.queue.wait_for_entry(m.host->stop_flag(), m.busy, int(m.parallel));
        return nullptr;
    }
    if (std::unique_ptr<Message> got = m.queue.try_pop()) return got;
    leave_module(m);
    return nullptr;
}

}  // namespace

bool enter_module(ModuleInstance &m) {
    int limit = int(m.parallel);
    int now = m.busy.load(std::memory_order_seq_cst);
    while (now < limit)
        if (m.busy.compare_exchange_weak(now, now + 1, std::memory_order_seq_cst)) return true;
    return false;
}

void leave_module(ModuleInstance &m) {
    m.busy.fetch_sub(1, std::memory_order_seq_cst);
    m.queue.wake_for_entry();
}

Message *hand_to(ModuleInstance &m, ThreadCtx &ctx, std::unique_ptr<Message> got) {
    ctx.in_handler = true;
    crash_context_note_message(got->type, got->subtype, m.host->route_name(got->route.route), got->route.step,
                               got->route.trace);
    m.counters.received.fetch_add(1, std::memory_order_relaxed);
    ctx.current_trace = got->route.origin == m.host->address() ? got->route.trace : 0;
    if (got->load) {  // taken: its peer may send more
        got->load->release();
        got->load.reset();
    }
    return ctx.hold(std::move(got));
}

int receive_next(ModuleInstance *m, void **msg, const std::chrono::steady_clock::time_point *until) {
    if (!m || !msg) return TB_EINVAL;
    *msg = nullptr;
    ThreadCtx &ctx = thread_ctx();
    if (ctx.inline_run) return TB_EINVAL;  // a handler run on another module's thread
    ctx.reclaim();
    ctx.current_trace = 0;  // the last message is done with: what is made now begins anew
    const ModuleHost &host = *m->host;
    if (ctx.in_handler) {  // the handler of the message this thread received last is done
        ctx.in_handler = false;
        leave_module(*m);
    }
    MessageQueue &queue = m->queue;
    for (;;) {
        if (host.stop_flag().load(std::memory_order_acquire)) return kNodeStopping;
        if (queue.size() != 0) {
            if (std::unique_ptr<Message> got = take_queued(*m)) {
                *msg = hand_to(*m, ctx, std::move(got));
                return 0;
            }
            cpu_pause();  // counted, and its sender links it in this instant; or the module was full
            continue;
        }
        if (spin_for_message(queue, ctx)) continue;
        if (!until) {
            sleep_on(queue, host, ctx, nullptr);
            continue;
        }
        auto left = *until - std::chrono::steady_clock::now();
        if (left <= left.zero()) return 0;
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        struct timespec timeout = {time_t(secs.count()),
                                   long(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
        if (!sleep_on(queue, host, ctx, &timeout)) return 0;
    }
}

}  // namespace tb
