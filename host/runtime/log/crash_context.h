// What a crash report says about the thread that crashed and where the node writes it: plain
// storage, set as the node runs, that a signal handler may read without allocating or locking
// (host/daemon/crash_report.cpp writes the report; docs/abi.md, "When a module crashes").
#pragma once

#include <cstdint>
#include <string>

namespace tb {

struct CrashContext {
    char module[64] = {};   // the module this thread runs ("" for the host's own threads)
    // The message the module was last handed (0, 0: none yet): its kind, route and step.
    int type = 0, subtype = 0, step = -1;
    const char *route = nullptr;  // the route's name, owned by the node's route table; null: none
    uint64_t trace = 0;
};

// The calling thread's context, in static TLS (no allocation on first use, even in a signal
// handler).
CrashContext &crash_context();

// REQUIRES: on the thread that is to run `module` (its start, or its init on the loading thread;
// "" when the init is done). Gives a module thread an alternate signal stack, so that a module
// that overflows its stack is still reported.
void crash_context_enter_module(const std::string &module, bool own_thread);

// REQUIRES: on a module thread that entered, as it ends: lets go of its alternate stack.
void crash_context_leave_module();

// Notes the message a module is handed. `route` outlives the node's threads.
inline void crash_context_note_message(int type, int subtype, const char *route, int step, uint64_t trace) {
    CrashContext &c = crash_context();
    c.type = type;
    c.subtype = subtype;
    c.route = route;
    c.step = step;
    c.trace = trace;
}

// Where a crash report goes: the error stream's descriptor, whether it takes JSON lines, and
// whether it is systemd's journal stream (whose lines take a "<2>" priority prefix). The
// logger sets it whenever it opens the error stream.
struct CrashTarget {
    int fd;
    bool json;
    bool journal;
};
void set_crash_target(int fd, bool json, bool journal);
CrashTarget crash_target();

// From the crash handler, before its report: wakes the log's threads to write the lines the
// buffers hold and waits for them, at most `wait_ms` (a thread that holds what they need may
// be the one that crashed). Async-signal-safe: the formatting is done by those threads.
void flush_logs_before_crash(int wait_ms);

}  // namespace tb
