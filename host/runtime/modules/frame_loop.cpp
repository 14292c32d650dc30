// The host's receive loop: for a module that handed the host its table through the fixed
// entry, the host receives, dispatches by the table and counts the handler's result, on the
// module's own thread. It does what the frame's own loop (<module_frame.h>) does in a host
// that does not look for the entry, line for line, so a module behaves the same in either.
// And the same dispatch run on a sending module's thread (run_inline).
#include <time.h>

#include <cstdio>
#include <new>

#include <module_frame.h>

#include "log/crash_context.h"
#include "log/log.h"
#include "modules/module_runtime.h"
#include "modules/thread_ctx.h"

namespace tb {
namespace {

// The configured pause before each receive; zero costs no system call.
void pause_before_receive() {
    long usec = time_val.tv_usec;
    if (usec <= 0) return;
    struct timespec pause = {0, usec * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

void fall_back(void *sub_proc, void *msg, const frame_table &t) {
    switch (t.no_match) {
    case FRAME_FORWARD:
        ex_module_sendmsg(sub_proc, msg);
        break;
    case FRAME_HANDLER:
        if (t.fallback_line) std::printf("%s\n", t.fallback_line);
        if (t.fallback_handler) ex_module_handler_result(sub_proc, t.fallback_handler(sub_proc, msg));
        break;
    case FRAME_DROP:
        break;
    }
}

void dispatch(void *sub_proc, void *msg, const frame_table &t) {
    int type = message_get_type(msg);
    int subtype = message_get_subtype(msg);
    if (memdb_find_recordtype(type, subtype) == 0) {
        std::printf("message format (%d %d) is not registered!\n", type, subtype);
        if (t.unregistered == FRAME_FORWARD) ex_module_sendmsg(sub_proc, msg);
        return;
    }
    for (int i = 0; i < t.rule_count; i++) {
        const frame_rule &rule = t.rules[i];
        if (rule.type == type && rule.subtype == subtype) {
            ex_module_handler_result(sub_proc, rule.handler(sub_proc, msg));
            return;
        }
    }
    fall_back(sub_proc, msg, t);
}

// While a module's handler runs on another module's thread: the thread's context, its crash
// report's module and message, and the module its log lines name are the inner module's,
// and the outer module's again, with the entry given back, when the handler returns or
// throws.
class InlineRun {
public:
    explicit InlineRun(ModuleInstance &m) : module_(m), outer_crash_(crash_context()) {
        crash_context_enter_module(m.name, false);
        name_writing_thread(&m.name);
    }
    ~InlineRun() {
        pop_inline_ctx();
        leave_module(module_);
        crash_context() = outer_crash_;
        name_writing_thread(&thread_ctx().module->name);
    }
    InlineRun(const InlineRun &) = delete;
    InlineRun &operator=(const InlineRun &) = delete;

private:
    ModuleInstance &module_;
    const CrashContext outer_crash_;
};

// Whether `m` may be entered by the calling thread right now; when true, it has entered.
bool enter_here(ModuleInstance &m) {
    ModuleInstance *own = own_module();
    if (!m.frame || !m.never_blocks || !own || runs_here(&m)) return false;
    // A thread whose own module has messages waiting hands the step over instead: the two
    // modules then work on two messages at once, where running it here would hold up the
    // waiting ones. Only a thread with nothing else to do runs the chain to its end.
    if (own->queue.size() != 0) return false;
    if (m.host->stop_flag().load(std::memory_order_acquire)) return false;
    // A message queued before this one goes first: entered, a queue still empty holds none
    // sent before, and none its own thread can take meanwhile.
    if (m.queue.size() != 0 || !enter_module(m)) return false;
    if (m.queue.size() == 0) return true;
    leave_module(m);
    return false;
}

}  // namespace

bool run_inline(ModuleInstance &m, std::unique_ptr<Message> &msg) {
    if (!enter_here(m)) return false;
    ThreadCtx *ctx = push_inline_ctx(&m);
    if (!ctx) {
        leave_module(m);
        return false;
    }
    InlineRun run(m);
    pause_before_receive();
    Message *held = hand_to(m, *ctx, std::move(msg));
    dispatch(&m, held, *m.frame->table);
    return true;
}

void run_frame_loop(ModuleInstance &m) {
    const frame_table &table = *m.frame->table;
    for (;;) {
        pause_before_receive();
        void *msg = nullptr;
        int rc;
        try {
            rc = receive_next(&m, &msg);
        } catch (const std::bad_alloc &) {
            continue;  // as ex_module_recvmsg answers -12: the loop receives again
        }
        if (rc == kNodeStopping) return;
        if (rc < 0 || !msg) continue;
        dispatch(&m, msg, table);
    }
}

}  // namespace tb
