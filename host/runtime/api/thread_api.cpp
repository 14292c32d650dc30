// Threads a module starts itself: they act for its node (tb_thread_attach) and give back what
// the host gave them after each piece of work (tb_thread_reclaim), as a module's own thread does
// at each receive; so a thread serving requests for years holds only what one request took.
#include <trustbus/host.h>

#include "api/boundary.h"
#include "log/log.h"
#include "node/node.h"
#include "modules/thread_ctx.h"

using namespace tb;

extern "C" int tb_thread_attach(void *sub_proc) {
    return c_boundary("tb_thread_attach", [&] {
        ModuleInstance *m = as_module(sub_proc);
        ThreadCtx &ctx = thread_ctx();
        if (!m || ctx.module) return TB_EINVAL;
        ctx.acting_for = m;
        name_writing_thread(&m->name);
        attach_thread(&node_of(*m));
        return 0;
    });
}

extern "C" void tb_thread_reclaim(void) {
    c_boundary("tb_thread_reclaim", [] {
        ThreadCtx *ctx = thread_ctx_if_alive();
        if (ctx && !ctx->module && ctx->acting_for) ctx->reclaim();
    });
}
