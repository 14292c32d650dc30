// Waiting on a 32-bit word without a timeout unless one is given, and waking its waiters:
// what the module queues and the store's writers sleep on.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tb {

// Sleeps while `word` holds `expected` (returns at once when it does not); may return early.
// False when `timeout` ran out.
inline bool futex_wait(std::atomic<uint32_t> &word, uint32_t expected, const struct timespec *timeout = nullptr) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    long rc = syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, timeout,
                      nullptr, 0);
    return rc == 0 || errno != ETIMEDOUT;
}

// Wakes up to `count` threads sleeping on `word`. Waking a word nobody sleeps on, or one
// whose owner is gone, does nothing.
inline void futex_wake(std::atomic<uint32_t> &word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace tb
