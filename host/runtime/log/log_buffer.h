// The log's hand-over from the threads that write lines to the one that formats them: each
// writing thread copies its line's parts into a bounded buffer of its own (no formatting, no
// lock another writer takes), and the log's thread takes them out, in the order they were
// written across all threads, and hands them to the sink. A reader that must see every line
// written so far (the journal, the captured lines) drains on its own thread first.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tb {

// One line as written, its parts still apart. The views stay valid only during the call that
// is handed it.
struct LogEntry {
    enum Kind : uint8_t { Line, Event };
    static constexpr int kParts = 5;
    Kind kind = Line;
    uint8_t stream = 0;
    bool has_user = false;  // an event's part 3 is its user (which may be "")
    char level[8] = {};
    struct timespec time = {};
    std::string_view module;
    // A line: its text in part 0. An event: its further fields' JSON text (or ""), event,
    // outcome, user, node.
    std::string_view part[kParts];
};

// What the buffers hand their entries to, one at a time and in order, never concurrently.
class LogSink {
public:
    virtual void write_entry(const LogEntry &e) = 0;
    // A batch of entries was handed over: the files may be flushed.
    virtual void batch_done() = 0;

protected:
    ~LogSink() = default;
};

class LogBuffers {
public:
    static constexpr size_t kDefaultSlots = 256;
    explicit LogBuffers(LogSink &sink);
    ~LogBuffers();  // REQUIRES: stopped

    // Starts the log's thread; each writing thread gets a buffer of `slots` entries. Until
    // then, and after stop, put hands each entry to the sink on the calling thread.
    void start(size_t slots = kDefaultSlots);
    // Hands over everything written and ends the log's thread.
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

    // Copies `e` into the calling thread's buffer. An entry too long for a slot, or one met by
    // a full buffer, is handed over on the calling thread after everything written before it
    // (a full buffer counts once in full_count): nothing is dropped. Thread-safe.
    void put(const LogEntry &e);
    // Hands everything written before the call to the sink, on the calling thread.
    void drain();
    // How often a writer found its buffer full and wrote the backlog itself.
    uint64_t full_count() const { return full_.load(std::memory_order_relaxed); }

    // From a signal handler: asks every running log thread to hand over what it holds and
    // waits for them, at most `wait_ms`. Async-signal-safe.
    static void flush_all_from_signal(int wait_ms);

    struct Ring;  // one thread's buffer

private:
    Ring &ring_of_this_thread();
    void drain_locked(uint64_t end);
    bool any_waiting();
    void wake();
    void run();
    void hand_over(const LogEntry &e);

    LogSink &sink_;
    const uint64_t id_;
    size_t slots_ = kDefaultSlots;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> next_seq_{0};  // the next entry's number
    std::atomic<uint64_t> full_{0};

    std::mutex drain_mu_;
    uint64_t emitted_ = 0;  // GUARDED_BY(drain_mu_): entries numbered below it are handed over
    std::atomic<uint64_t> emitted_seen_{0};  // emitted_, for a drain that finds nothing to do

    std::mutex rings_mu_;
    std::vector<std::shared_ptr<Ring>> rings_;  // GUARDED_BY(rings_mu_)

    pthread_t thread_{};
    sem_t wake_sem_;
    std::atomic<bool> wake_pending_{false};
    std::atomic<bool> idle_{false};  // the log's thread sleeps until woken
    std::atomic<uint64_t> flush_asked_{0}, flush_done_{0};
};

}  // namespace tb
