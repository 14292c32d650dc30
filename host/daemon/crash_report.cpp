#include "crash_report.h"

#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#ifdef TB_HAVE_LIBUNWIND
#include <dlfcn.h>
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#endif

#include "log/crash_context.h"

namespace tbd {

namespace {

// One report line, built in fixed storage: appending never allocates, and what does not fit
// is cut.
struct Line {
    char text[1024];
    size_t n = 0;
    Line &add(const char *s) {
        while (s && *s && n < sizeof text - 1) text[n++] = *s++;
        return *this;
    }
    Line &dec(uint64_t v) {
        char digits[24];
        int i = 0;
        do digits[i++] = char('0' + v % 10);
        while ((v /= 10) && i < 24);
        while (i && n < sizeof text - 1) text[n++] = digits[--i];
        return *this;
    }
    Line &signed_dec(int64_t v) {
        if (v < 0) add("-");
        return dec(uint64_t(v < 0 ? -v : v));
    }
    Line &hex(uintptr_t v) {
        add("0x");
        char digits[2 * sizeof v];
        int i = 0;
        do digits[i++] = "0123456789abcdef"[v & 15];
        while ((v >>= 4) && i < int(sizeof digits));
        while (i && n < sizeof text - 1) text[n++] = digits[--i];
        return *this;
    }
    // Text as the inside of a JSON string.
    Line &json_text(const char *s, size_t len) {
        for (size_t i = 0; i < len; i++) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"' || c == '\\') add(c == '"' ? "\\\"" : "\\\\");
            else if (c < 0x20) add("\\u00").hex_digit(c >> 4).hex_digit(c & 15);
            else if (n < sizeof text - 1) text[n++] = char(c);
        }
        return *this;
    }
    Line &hex_digit(unsigned d) {
        if (n < sizeof text - 1) text[n++] = "0123456789abcdef"[d & 15];
        return *this;
    }
};

char g_node[64];
std::atomic<bool> g_crashing{false};

// The executable parts of every loaded library, so that a frame's address names its library.
struct Library {
    uintptr_t start, end;
    char path[192];
};
constexpr int kMaxLibraries = 256;
Library g_libraries[kMaxLibraries];
std::atomic<int> g_library_count{0};

constexpr int kReportedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char *signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

const char *signal_cause(int sig, int code) {
    switch (sig) {
    case SIGSEGV: return code == SEGV_MAPERR ? "address not mapped" : code == SEGV_ACCERR ? "access not allowed" : "segmentation fault";
    case SIGBUS: return code == BUS_ADRALN ? "misaligned address" : code == BUS_ADRERR ? "no such physical address" : "bus error";
    case SIGILL: return "illegal instruction";
    case SIGFPE: return code == FPE_INTDIV ? "integer division by zero" : "arithmetic fault";
    case SIGABRT: return "aborted";
    default: return "fault";
    }
}

// The civil date of a day count since 1970-01-01 (H. Hinnant's days_from_civil, inverted).
void civil(int64_t days, int64_t &y, unsigned &m, unsigned &d) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = unsigned(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int64_t(yoe) + era * 400 + (m <= 2);
}

void two(Line &l, unsigned v) { l.dec(v / 10).dec(v % 10); }

// "2026-12-18T19:25:53.162Z", as the logger stamps its lines.
void time_stamp(Line &l) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t days = now.tv_sec / 86400, secs = now.tv_sec % 86400, y;
    unsigned m, d;
    civil(days, y, m, d);
    l.dec(uint64_t(y)).add("-");
    two(l, m);
    l.add("-");
    two(l, d);
    l.add("T");
    two(l, unsigned(secs / 3600));
    l.add(":");
    two(l, unsigned(secs / 60 % 60));
    l.add(":");
    two(l, unsigned(secs % 60));
    unsigned ms = unsigned(now.tv_nsec / 1000000);
    l.add(".").dec(ms / 100).dec(ms / 10 % 10).dec(ms % 10).add("Z");
}

void write_all(int fd, const char *data, size_t size) {
    while (size) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

// One line of the error stream, in its format: "TIME FATAL MODULE: TEXT" or a JSON object.
void emit(const char *module, const Line &body) {
    tb::CrashTarget target = tb::crash_target();
    Line out;
    if (target.journal) out.add("<2>");  // the journal's priority "critical" (sd-daemon(3))
    if (target.json) {
        out.add("{\"time\":\"");
        time_stamp(out);
        out.add("\",\"level\":\"fatal\",\"module\":\"").json_text(module, strlen(module)).add("\",\"text\":\"");
        out.json_text(body.text, body.n).add("\"}");
    } else {
        time_stamp(out);
        out.add(" FATAL ").add(module).add(": ");
        for (size_t i = 0; i < body.n && out.n < sizeof out.text - 1; i++) out.text[out.n++] = body.text[i];
    }
    out.text[out.n++] = '\n';
    write_all(target.fd, out.text, out.n);
}

const char *library_of(uintptr_t ip) {
    int count = g_library_count.load(std::memory_order_acquire);
    for (int i = 0; i < count; i++)
        if (ip >= g_libraries[i].start && ip < g_libraries[i].end) return g_libraries[i].path;
    return "?";
}

constexpr int kMaxFrames = 64;

#ifdef TB_HAVE_LIBUNWIND
// libunwind, opened RTLD_LOCAL rather than linked: linked, its own _Unwind_* would stand in
// for libgcc's for the whole process, and C++ unwinding (a module thread's pthread_exit among
// it) would go through it. Opened once, at install; the handler only calls through these.
#define TB_STRING(x) #x
#define TB_SYMBOL(x) TB_STRING(x)
struct Unwinder {
    int (*getcontext)(unw_context_t *) = nullptr;
    int (*init_local)(unw_cursor_t *, unw_context_t *) = nullptr;
    int (*step)(unw_cursor_t *) = nullptr;
    int (*get_reg)(unw_cursor_t *, unw_regnum_t, unw_word_t *) = nullptr;
    int (*get_proc_name)(unw_cursor_t *, char *, size_t, unw_word_t *) = nullptr;
    int (*is_signal_frame)(unw_cursor_t *) = nullptr;
    bool ready() const { return getcontext && init_local && step && get_reg && get_proc_name && is_signal_frame; }
} g_unwind;

template <typename F>
void bind(void *lib, const char *name, F &slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
}

void open_unwinder() {
    void *lib = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    if (!lib) lib = dlopen("libunwind.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    bind(lib, TB_SYMBOL(unw_tdep_getcontext), g_unwind.getcontext);
    bind(lib, TB_SYMBOL(unw_init_local), g_unwind.init_local);
    bind(lib, TB_SYMBOL(unw_step), g_unwind.step);
    bind(lib, TB_SYMBOL(unw_get_reg), g_unwind.get_reg);
    bind(lib, TB_SYMBOL(unw_get_proc_name), g_unwind.get_proc_name);
    bind(lib, TB_SYMBOL(unw_is_signal_frame), g_unwind.is_signal_frame);
}
#endif

void report_backtrace(const char *module) {
#ifdef TB_HAVE_LIBUNWIND
    if (!g_unwind.ready()) {
        Line l;
        l.add("trustbusd: no backtrace: libunwind.so.8 could not be loaded");
        emit(module, l);
        return;
    }
    unw_context_t context;
    if (g_unwind.getcontext(&context) != 0) return;
    // The frames below the signal frame are the handler's own: the report starts above it, at
    // the frame that faulted. Where no signal frame is found, every frame is shown.
    for (int pass = 0; pass < 2; pass++) {
        unw_cursor_t cursor;
        if (g_unwind.init_local(&cursor, &context) != 0) return;
        bool showing = pass == 1;
        int shown = 0;
        for (int depth = 0; depth < kMaxFrames; depth++) {
            if (showing) {
                unw_word_t ip = 0, offset = 0;
                g_unwind.get_reg(&cursor, UNW_REG_IP, &ip);
                char symbol[256];
                Line l;
                l.add("  #").dec(uint64_t(shown++)).add(" ").hex(uintptr_t(ip)).add(" ");
                if (g_unwind.get_proc_name(&cursor, symbol, sizeof symbol, &offset) == 0)
                    l.add(symbol).add("+").hex(uintptr_t(offset));
                else
                    l.add("?");
                l.add(" in ").add(library_of(uintptr_t(ip)));
                emit(module, l);
            } else if (g_unwind.is_signal_frame(&cursor) > 0) {
                showing = true;
            }
            if (g_unwind.step(&cursor) <= 0) break;
        }
        if (shown) return;
    }
#else
    Line l;
    l.add("trustbusd: no backtrace: this trustbusd is built without libunwind");
    emit(module, l);
#endif
}

void on_fatal_signal(int sig, siginfo_t *info, void *) {
    // One report: a second thread that faults meanwhile waits for the first to end the process.
    if (g_crashing.exchange(true)) {
        for (;;) pause();
    }
    int saved_errno = errno;
    tb::flush_logs_before_crash(1000);  // the lines the node wrote before, ahead of its report
    const tb::CrashContext &c = tb::crash_context();
    const char *module = c.module[0] ? c.module : "host";
    char thread[17] = {};
    prctl(PR_GET_NAME, thread, 0, 0, 0);

    Line head;
    head.add("trustbusd: node ").add(g_node).add(" crashed: signal ").dec(uint64_t(sig)).add(" (")
        .add(signal_name(sig)).add(", ").add(signal_cause(sig, info ? info->si_code : 0)).add(")");
    if (info && sig != SIGABRT) head.add(" at address ").hex(uintptr_t(info->si_addr));
    head.add(" on thread '").add(thread).add("'");
    if (c.module[0]) head.add(" of module ").add(c.module);
    emit(module, head);

    Line what;
    if (!c.module[0]) {
        what.add("trustbusd: the thread runs no module (the host's own)");
    } else if (!c.type && !c.subtype) {
        what.add("trustbusd: module ").add(c.module).add(" had been handed no message yet");
    } else {
        what.add("trustbusd: module ").add(c.module).add(" was handling a message (").signed_dec(c.type).add(", ")
            .signed_dec(c.subtype).add(")");
        if (c.route) what.add(" of route '").add(c.route).add("' at step ").signed_dec(c.step);
        else what.add(" handed to it directly, on no route");
        what.add(", trace ").dec(c.trace);
    }
    emit(module, what);

    Line bt;
    bt.add("trustbusd: backtrace, the faulting frame first:");
    emit(module, bt);
    report_backtrace(module);

    Line end;
    end.add("trustbusd: node ").add(g_node).add(" ends with signal ").dec(uint64_t(sig))
        .add(" (a core file holds the rest where the system keeps them; docs/abi.md, \"When a module crashes\")");
    emit(module, end);

    // Die of the signal itself: the default action, a core file, the exit status a supervisor
    // reads. The handler was reset on entry (SA_RESETHAND); the signal, blocked while the handler
    // runs, is taken as it returns (a fault also recurs as its instruction runs again).
    errno = saved_errno;
    raise(sig);
}

// An alternate stack for the main thread; the module threads get theirs as they start.
constexpr size_t kAltStackBytes = 128 * 1024;

int note_library(struct dl_phdr_info *info, size_t, void *) {
    int n = g_library_count.load(std::memory_order_relaxed);
    for (int i = 0; i < info->dlpi_phnum && n < kMaxLibraries; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        Library &lib = g_libraries[n++];
        lib.start = uintptr_t(info->dlpi_addr + ph.p_vaddr);
        lib.end = lib.start + uintptr_t(ph.p_memsz);
        const char *name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "trustbusd";
        size_t len = std::min(strlen(name), sizeof lib.path - 1);
        std::memcpy(lib.path, name, len);
        lib.path[len] = '\0';
    }
    g_library_count.store(n, std::memory_order_release);  // the entry is complete before it counts
    return 0;
}

}  // namespace

void crash_report_note_libraries() {
    // Rebuilt from nothing while no report can read it: the handler sees the count drop to 0
    // first, and each entry complete before the count covers it.
    g_library_count.store(0, std::memory_order_release);
    dl_iterate_phdr(note_library, nullptr);
}

void install_crash_report(const std::string &node_name) {
    size_t n = std::min(node_name.size(), sizeof g_node - 1);
    std::memcpy(g_node, node_name.data(), n);
    g_node[n] = '\0';
    crash_report_note_libraries();
#ifdef TB_HAVE_LIBUNWIND
    open_unwinder();
    // libunwind reads the unwind tables lazily; one walk now does its first-time work here.
    unw_context_t context;
    unw_cursor_t cursor;
    if (g_unwind.ready() && g_unwind.getcontext(&context) == 0 && g_unwind.init_local(&cursor, &context) == 0) {
        char symbol[64];
        unw_word_t offset;
        g_unwind.get_proc_name(&cursor, symbol, sizeof symbol, &offset);
        g_unwind.step(&cursor);
    }
#endif
    void *stack = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack != MAP_FAILED) {
        stack_t alt{};
        alt.ss_sp = stack;
        alt.ss_size = kAltStackBytes;
        sigaltstack(&alt, nullptr);
    }
    struct sigaction sa{};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kReportedSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace tbd
