// What a module may observe of its node beyond its own messages: the metrics and the audit
// journal, for a module that shows them to operators (peers/console).
#include <climits>
#include <cstring>

#include <trustbus/host.h>

#include "api/boundary.h"
#include "control/metrics.h"
#include "node/node.h"
#include "modules/thread_ctx.h"

using namespace tb;

namespace {

// The copy lies in the calling thread's scratch memory, so the module that gets the pointer
// doesn't own it. The longest text taken is INT_MAX - 1 bytes, which with the extra byte still
// fits an int.
char *scratch_text(const std::string &text) {
    if (text.size() >= size_t(INT_MAX)) return nullptr;
    auto out = static_cast<char *>(thread_ctx().scratch.alloc(text.size() + 1));
    std::memcpy(out, text.data(), text.size());
    return out;
}

// Bytes that are not UTF-8 are replaced, where the library's default handler would throw.
std::string json_text(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" char *tb_node_metrics(int format) {
    return c_boundary("tb_node_metrics", [&]() -> char * {
        Node *node = current_node();
        // With other formats refused here, the choice below need only tell JSON from Prometheus.
        if (!node || (format != TB_METRICS_JSON && format != TB_METRICS_PROMETHEUS)) return nullptr;
        nlohmann::json m = node_metrics(*node);
        return scratch_text(format == TB_METRICS_JSON ? json_text(m) : prometheus_text(m));
    });
}

extern "C" char *tb_audit_read(unsigned long long after, int max, unsigned long long *last) {
    return c_boundary("tb_audit_read", [&]() -> char * {
        Node *node = current_node();
        if (!node || max < 0) return nullptr;
        uint64_t newest = 0;
        nlohmann::json entries = node->log().journal().read(after, size_t(max), newest);
        // Set before the text is made, so the caller's position moves even when an overlong text
        // then gives null.
        if (last) *last = newest;
        return scratch_text(json_text(entries));
    });
}

extern "C" int tb_audit_wait(unsigned long long after, long wait_usec) {
    return c_boundary("tb_audit_wait", [&] {
        Node *node = current_node();
        if (!node) return TB_EINVAL;
        int r = node->log().journal().wait(after, std::chrono::microseconds(wait_usec));
        // Each negative result becomes TB_EINVAL; zero and above pass through unchanged.
        return r < 0 ? TB_EINVAL : r;
    });
}
