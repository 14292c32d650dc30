#include "log/log_buffer.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace tb {

namespace {

// One entry as a writing thread left it: the parts side by side in `data`, module first.
struct Slot {
    uint64_t seq;
    struct timespec time;
    uint8_t kind, stream;
    bool has_user;
    char level[8];
    uint16_t len[1 + LogEntry::kParts];
    char data[960];
};

std::atomic<uint64_t> g_next_id{1};

// The running log threads, for a crash report to flush without a lock.
constexpr int kMaxRunning = 16;
std::atomic<LogBuffers *> g_running[kMaxRunning];

}  // namespace

// One thread's entries: it alone adds (tail), the holder of the drain lock alone takes (head).
struct LogBuffers::Ring {
    explicit Ring(size_t n) : slots(new Slot[n]), size(n) {}
    std::unique_ptr<Slot[]> slots;
    const size_t size;
    alignas(64) std::atomic<uint64_t> head{0};
    alignas(64) std::atomic<uint64_t> tail{0};
    std::atomic<bool> abandoned{false};   // its thread ended
    std::atomic<bool> owner_gone{false};  // its LogBuffers ended
};

namespace {

// The buffers the calling thread writes into, one per log it has written to; marked abandoned
// as the thread ends, so that the log lets go of them once they are empty.
struct ThreadRings {
    struct Held {
        uint64_t owner;
        std::shared_ptr<LogBuffers::Ring> ring;
    };
    std::vector<Held> held;
    ~ThreadRings();
};
thread_local ThreadRings t_rings;
// Set once t_rings is gone: a line written later by the ending thread (another thread-local's
// destructor) is handed over directly.
thread_local bool t_rings_gone = false;

ThreadRings::~ThreadRings() {
    t_rings_gone = true;
    for (Held &h : held) h.ring->abandoned.store(true, std::memory_order_release);
}

LogEntry entry_of(const Slot &s) {
    LogEntry e;
    e.kind = LogEntry::Kind(s.kind);
    e.stream = s.stream;
    e.has_user = s.has_user;
    std::memcpy(e.level, s.level, sizeof e.level);
    e.time = s.time;
    size_t at = 0;
    e.module = std::string_view(s.data, s.len[0]);
    at += s.len[0];
    for (int i = 0; i < LogEntry::kParts; i++) {
        e.part[i] = std::string_view(s.data + at, s.len[1 + i]);
        at += s.len[1 + i];
    }
    return e;
}

size_t bytes_of(const LogEntry &e) {
    size_t n = e.module.size();
    for (const std::string_view &p : e.part) n += p.size();
    return n;
}

void fill(Slot &s, const LogEntry &e) {
    s.time = e.time;
    s.kind = e.kind;
    s.stream = e.stream;
    s.has_user = e.has_user;
    std::memcpy(s.level, e.level, sizeof s.level);
    size_t at = 0;
    auto add = [&](int i, std::string_view v) {
        s.len[i] = uint16_t(v.size());
        if (!v.empty()) std::memcpy(s.data + at, v.data(), v.size());  // an empty view may hold null
        at += v.size();
    };
    add(0, e.module);
    for (int i = 0; i < LogEntry::kParts; i++) add(1 + i, e.part[i]);
}

}  // namespace

LogBuffers::LogBuffers(LogSink &sink) : sink_(sink), id_(g_next_id.fetch_add(1)) { sem_init(&wake_sem_, 0, 0); }

LogBuffers::~LogBuffers() {
    std::lock_guard<std::mutex> lock(rings_mu_);
    for (auto &r : rings_) r->owner_gone.store(true, std::memory_order_release);
    sem_destroy(&wake_sem_);
}

void LogBuffers::start(size_t slots) {
    if (running()) return;
    slots_ = slots ? slots : 1;
    stopping_.store(false);
    if (pthread_create(&thread_, nullptr, [](void *self) -> void * {
            pthread_setname_np(pthread_self(), "log");
            static_cast<LogBuffers *>(self)->run();
            return nullptr;
        }, this) != 0)
        return;  // entries go on being handed over by their writers
    running_.store(true, std::memory_order_release);
    for (auto &slot : g_running) {
        LogBuffers *none = nullptr;
        if (slot.compare_exchange_strong(none, this)) break;
    }
}

void LogBuffers::stop() {
    if (!running()) return;
    running_.store(false, std::memory_order_release);
    stopping_.store(true, std::memory_order_release);
    for (auto &slot : g_running) {
        LogBuffers *self = this;
        slot.compare_exchange_strong(self, nullptr);
    }
    sem_post(&wake_sem_);
    pthread_join(thread_, nullptr);
    drain();  // what a writer put in as the thread ended
}

LogBuffers::Ring &LogBuffers::ring_of_this_thread() {
    auto &held = t_rings.held;
    for (size_t i = 0; i < held.size();) {
        if (held[i].ring->owner_gone.load(std::memory_order_acquire)) {
            held.erase(held.begin() + long(i));
            continue;
        }
        if (held[i].owner == id_) return *held[i].ring;
        i++;
    }
    auto ring = std::make_shared<Ring>(slots_);
    {
        std::lock_guard<std::mutex> lock(rings_mu_);
        rings_.push_back(ring);
    }
    held.push_back({id_, ring});
    return *ring;
}

void LogBuffers::put(const LogEntry &e) {
    if (!running() || t_rings_gone || bytes_of(e) > sizeof Slot::data) return hand_over(e);
    Ring &r = ring_of_this_thread();
    uint64_t tail = r.tail.load(std::memory_order_relaxed);
    if (tail - r.head.load(std::memory_order_acquire) >= r.size) {
        full_.fetch_add(1, std::memory_order_relaxed);
        return hand_over(e);
    }
    Slot &s = r.slots[tail % r.size];
    fill(s, e);  // first, as the only step that reads the caller's memory
    s.seq = next_seq_.fetch_add(1, std::memory_order_acq_rel);
    // The tail's store and the idle flag's load, and the log's thread's store of the flag
    // and its load of the tails before it sleeps, are all sequentially consistent: either it
    // sees this entry or this sees it idle.
    r.tail.store(tail + 1, std::memory_order_seq_cst);
    // The log's thread is woken only from its sleep: busy, it comes back for more by itself.
    if (idle_.load(std::memory_order_seq_cst)) wake();
}

void LogBuffers::hand_over(const LogEntry &e) {
    std::lock_guard<std::mutex> lock(drain_mu_);
    uint64_t seq = next_seq_.fetch_add(1, std::memory_order_acq_rel);
    drain_locked(seq);
    sink_.write_entry(e);
    emitted_ = seq + 1;
    emitted_seen_.store(emitted_, std::memory_order_release);
    sink_.batch_done();
}

void LogBuffers::drain() {
    if (emitted_seen_.load(std::memory_order_acquire) == next_seq_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(drain_mu_);
    uint64_t before = emitted_;
    drain_locked(next_seq_.load(std::memory_order_acquire));
    if (emitted_ != before) sink_.batch_done();
}

// Hands over the entries numbered from emitted_ up to at least `end`, in their numbers' order.
// `end` is read before the buffers are listed, so every buffer holding a number below it is
// listed; a number taken but not yet in its buffer is waited for (its writer is a few stores
// from done).
void LogBuffers::drain_locked(uint64_t end) {
    std::vector<std::shared_ptr<Ring>> rings;
    {
        std::lock_guard<std::mutex> lock(rings_mu_);
        rings = rings_;
    }
    while (emitted_ < end) {
        bool moved = false;
        for (auto &r : rings) {
            for (;;) {
                uint64_t head = r->head.load(std::memory_order_relaxed);
                if (head == r->tail.load(std::memory_order_acquire)) break;
                const Slot &s = r->slots[head % r->size];
                if (s.seq != emitted_) break;
                sink_.write_entry(entry_of(s));
                r->head.store(head + 1, std::memory_order_release);
                emitted_++;
                moved = true;
            }
        }
        if (!moved) sched_yield();
    }
    emitted_seen_.store(emitted_, std::memory_order_release);
    std::lock_guard<std::mutex> lock(rings_mu_);
    std::erase_if(rings_, [](const std::shared_ptr<Ring> &r) {
        return r->abandoned.load(std::memory_order_acquire) &&
               r->head.load(std::memory_order_relaxed) == r->tail.load(std::memory_order_acquire);
    });
}

bool LogBuffers::any_waiting() {
    std::lock_guard<std::mutex> lock(rings_mu_);
    for (auto &r : rings_)
        if (r->head.load(std::memory_order_relaxed) != r->tail.load(std::memory_order_seq_cst)) return true;
    return false;
}

void LogBuffers::wake() {
    if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) sem_post(&wake_sem_);
}

void LogBuffers::run() {
    for (;;) {
        uint64_t asked = flush_asked_.load(std::memory_order_acquire);
        bool stopping = stopping_.load(std::memory_order_acquire);
        bool moved;
        {
            std::lock_guard<std::mutex> lock(drain_mu_);
            uint64_t before = emitted_;
            drain_locked(next_seq_.load(std::memory_order_acquire));
            moved = emitted_ != before;
            if (moved) sink_.batch_done();
        }
        flush_done_.store(asked, std::memory_order_release);
        if (stopping) return;
        if (moved) continue;  // more may have come meanwhile; once none has, sleep
        idle_.store(true, std::memory_order_seq_cst);  // then the tails: see put()
        if (!any_waiting() && flush_asked_.load(std::memory_order_acquire) == asked &&
            !stopping_.load(std::memory_order_acquire))
            while (sem_wait(&wake_sem_) != 0 && errno == EINTR) {
            }
        idle_.store(false, std::memory_order_relaxed);
        wake_pending_.store(false, std::memory_order_release);
    }
}

void LogBuffers::flush_all_from_signal(int wait_ms) {
    uint64_t asked[kMaxRunning] = {};
    LogBuffers *asking[kMaxRunning] = {};
    pthread_t self = pthread_self();
    for (int i = 0; i < kMaxRunning; i++) {
        LogBuffers *b = g_running[i].load(std::memory_order_acquire);
        if (!b || pthread_equal(b->thread_, self)) continue;  // the log's own thread cannot wait for itself
        asking[i] = b;
        asked[i] = b->flush_asked_.fetch_add(1, std::memory_order_acq_rel) + 1;
        sem_post(&b->wake_sem_);
    }
    for (int waited = 0; waited < wait_ms; waited++) {
        bool all = true;
        for (int i = 0; i < kMaxRunning; i++)
            if (asking[i] && asking[i]->flush_done_.load(std::memory_order_acquire) < asked[i]) all = false;
        if (all) return;
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

}  // namespace tb
