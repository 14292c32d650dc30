// Process data for modules: the calling thread's node's values and shared pointer.
#include <trustbus/host.h>

#include "api/boundary.h"
#include "node/node.h"

extern "C" int proc_share_data_getvalue(const char *name, void *out) {
    return tb::c_boundary("proc_share_data_getvalue", [&]() {
        // The node is looked up at each call, so one name reaches different values on threads of
        // different nodes. A thread with no node gets TB_EINVAL.
        tb::Node *node = tb::current_node();
        return node ? node->process().get(name, out) : TB_EINVAL;
    });
}

extern "C" int proc_share_data_setvalue(const char *name, const void *value) {
    return tb::c_boundary("proc_share_data_setvalue", [&]() {
        tb::Node *node = tb::current_node();
        return node ? node->process().set(name, value) : TB_EINVAL;
    });
}

extern "C" void *proc_share_data_getpointer(void) {
    return tb::c_boundary("proc_share_data_getpointer", [&]() -> void * {
        tb::Node *node = tb::current_node();
        // Null can mean that the thread has no node or that the node's pointer is null; the caller
        // can't tell which.
        return node ? node->process().pointer() : nullptr;
    });
}

extern "C" int proc_share_data_setpointer(void *p) {
    return tb::c_boundary("proc_share_data_setpointer", [&]() {
        tb::Node *node = tb::current_node();
        if (!node) return TB_EINVAL;
        // The pointer is passed on unchecked, null included.
        node->process().set_pointer(p);
        return 0;
    });
}
