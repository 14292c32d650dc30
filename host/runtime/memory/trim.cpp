#include "memory/trim.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tb {

namespace {
std::atomic<size_t> freed_since_return{0};
std::atomic<bool> returning{false};
}  // namespace

void memory_freed(size_t bytes) {
    if (freed_since_return.fetch_add(bytes, std::memory_order_relaxed) + bytes < kReturnAfter) return;
    // One thread returns at a time; the others go on, their frees counted toward the next one.
    if (returning.exchange(true, std::memory_order_acquire)) return;
    freed_since_return.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    malloc_trim(0);
#endif
    returning.store(false, std::memory_order_release);
}

}  // namespace tb
