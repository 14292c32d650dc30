// The host's receive loop: for a module that handed the host its table through the fixed
// entry, the host receives, dispatches by the table and counts the handler's result, on the
// module's own thread. It does what the frame's own loop (<module_frame.h>) does in a host
// that does not look for the entry, line for line, so a module behaves the same in either.
#include <time.h>

#include <cstdio>
#include <new>

#include <module_frame.h>

#include "modules/module_runtime.h"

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

}  // namespace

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
