// Talloc0, Dalloc0 and dup_str, over the thread context's scratch arena.
#include <climits>
#include <iterator>
#include <cstring>
#include <mutex>
#include <new>

#include <trustbus/host.h>

#include "api/boundary.h"
#include "common/fault_injection.h"
#include "modules/thread_ctx.h"

namespace tb {

namespace {
// Guards the one arena that threads share; Talloc0 takes no lock because it allocates from the
// calling thread's own scratch arena.
std::mutex process_arena_mu;
Arena &process_arena() {
    static Arena *a = new Arena(4096);  // lives until the process ends, by design
    return *a;
}
}  // namespace

}  // namespace tb

extern "C" void *Talloc0(int n) {
    return tb::c_boundary("Talloc0", [&]() -> void * {
        if (n < 0) return nullptr;
        tb::allocation_point();
        return tb::thread_ctx().scratch.alloc(size_t(n));
    });
}

extern "C" void *Dalloc0(int n, void *) {
    return tb::c_boundary("Dalloc0", [&]() -> void * {
        if (n < 0) return nullptr;
        tb::allocation_point();
        std::lock_guard<std::mutex> lock(tb::process_arena_mu);
        return tb::process_arena().alloc(size_t(n));
    });
}

extern "C" char *dup_str(const char *s, int max) {
    return tb::c_boundary("dup_str", [&]() -> char * {
        if (!s || max < 0) return nullptr;
        // A max of 0 means the whole string, otherwise at most max characters: "abcdef" with max 3
        // gives n = 3 and a 4-byte allocation.
        size_t n = max == 0 ? std::strlen(s) : strnlen(s, size_t(max));
        if (n >= size_t(INT_MAX)) return nullptr;
        tb::allocation_point();
        auto p = static_cast<char *>(tb::thread_ctx().scratch.alloc(n + 1));
        // Copies the n characters without a terminator, so the string's end depends on alloc
        // handing out zeroed memory.
        std::memcpy(p, s, n);
        return p;
    });
}
