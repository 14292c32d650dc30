// tb_audit: a module's audit event, written by the node's audit trail.
#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include <trustbus/host.h>

#include "api/boundary.h"
#include "log/audit_trail.h"
#include "modules/module_runtime.h"
#include "node/node.h"

using namespace tb;

namespace {

// 1 to 31 lower-case letters and '_': an event's or an outcome's name.
bool is_word(const char *w) {
    size_t n = w ? strnlen(w, 32) : 0;
    return n > 0 && n < 32 && std::all_of(w, w + n, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// The module's further fields, or null when they are not a JSON object or name a field the
// event's own words fill.
nlohmann::json further_fields(const char *text) {
    if (!text) return nlohmann::json::object();
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return nullptr;
    for (const char *own : {"event", "outcome", "user", "node"})
        if (j.contains(own)) return nullptr;
    return j;
}

}  // namespace

extern "C" int tb_audit(void *sub_proc, const char *event, const char *subject, const char *outcome,
                        const char *fields) {
    return c_boundary("tb_audit", [&] {
        ModuleInstance *m = as_module(sub_proc);
        if (!m || !is_word(event) || !is_word(outcome)) return TB_EINVAL;
        nlohmann::json all = further_fields(fields);
        if (all.is_null()) return TB_EINVAL;
        all["event"] = event;
        all["outcome"] = outcome;
        if (subject) all["user"] = subject;
        node_of(*m).audit().write(m->name, std::move(all));
        return 0;
    });
}
