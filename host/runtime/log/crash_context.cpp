#include "log/crash_context.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "log/log_buffer.h"

namespace tb {

namespace {

// The library is loaded at the process's start, never by dlopen: initial-exec TLS is static,
// so a signal handler's first look allocates nothing.
__attribute__((tls_model("initial-exec"))) thread_local CrashContext t_context;

std::atomic<int> g_fd{STDERR_FILENO};
std::atomic<bool> g_json{false};
std::atomic<bool> g_journal{false};

// Enough for the report (a backtrace walks in the handler) on a module thread whose own stack
// is gone; mapped once per module thread, kept for its life.
constexpr size_t kAltStackBytes = 128 * 1024;

}  // namespace

CrashContext &crash_context() { return t_context; }

void crash_context_enter_module(const std::string &module, bool own_thread) {
    size_t n = std::min(module.size(), sizeof t_context.module - 1);
    std::memcpy(t_context.module, module.data(), n);
    t_context.module[n] = '\0';
    if (!own_thread) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void *stack = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return;  // reported all the same, unless the stack itself overflowed
    stack_t alt{};
    alt.ss_sp = stack;
    alt.ss_size = kAltStackBytes;
    if (sigaltstack(&alt, nullptr) != 0) munmap(stack, kAltStackBytes);
}

void crash_context_leave_module() {
    t_context = CrashContext{};
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) == 0) munmap(current.ss_sp, current.ss_size);
}

void set_crash_target(int fd, bool json, bool journal) {
    g_json.store(json, std::memory_order_relaxed);
    g_journal.store(journal, std::memory_order_relaxed);
    g_fd.store(fd, std::memory_order_release);
}

CrashTarget crash_target() {
    int fd = g_fd.load(std::memory_order_acquire);
    return {fd, g_json.load(std::memory_order_relaxed), g_journal.load(std::memory_order_relaxed)};
}

void flush_logs_before_crash(int wait_ms) { LogBuffers::flush_all_from_signal(wait_ms); }

}  // namespace tb
