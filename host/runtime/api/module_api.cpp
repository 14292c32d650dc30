// Receiving and sending for modules: thin over the module runtime's queue and the node's router.
#include <pthread.h>

#include <chrono>

#include <trustbus/host.h>

#include "api/boundary.h"
#include "modules/module_runtime.h"
#include "modules/thread_ctx.h"

using namespace tb;

extern "C" {
TB_API struct timeval time_val = {0, 0};
}

extern "C" int ex_module_recvmsg(void *sub_proc, void **msg) {
    int rc =
        c_boundary("ex_module_recvmsg", [&] { return receive_next(as_module(sub_proc), msg); });
    // The module's loop never returns on its own: a stopping node ends its thread here, outside
    // the boundary, whose noexcept would turn the thread's unwinding into an abort.
    if (rc == kNodeStopping) pthread_exit(nullptr);
    return rc;
}

extern "C" int ex_module_recvmsg_wait(void *sub_proc, void **msg, long wait_usec) {
    int rc = c_boundary("ex_module_recvmsg_wait", [&] {
        if (wait_usec < 0) return TB_EINVAL;
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_usec);
        return receive_next(as_module(sub_proc), msg, &until);
    });
    if (rc == kNodeStopping) pthread_exit(nullptr);
    return rc;
}

extern "C" int ex_module_sendmsg(void *sub_proc, void *msg) {
    return c_boundary("ex_module_sendmsg", [&] {
        ModuleInstance *m = as_module(sub_proc);
        Message *message = as_message(msg);
        if (!m || !message) return TB_EINVAL;
        std::unique_ptr<Message> owned = thread_ctx().release(message);
        if (!owned) return TB_EINVAL;
        return m->host->send_from(*m, std::move(owned));
    });
}

extern "C" void ex_module_handler_result(void *sub_proc, int rc) {
    c_boundary("ex_module_handler_result", [&] {
        ModuleInstance *m = as_module(sub_proc);
        if (m && rc < 0) m->counters.handler_errors.fetch_add(1, std::memory_order_relaxed);
        // The handler is done: what the module makes before it next receives (a scheduled
        // request, say) is no continuation of that message's road.
        if (m) thread_ctx().current_trace = 0;
    });
}
