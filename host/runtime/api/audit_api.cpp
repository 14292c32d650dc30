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

// Checks a module's further fields without building them: a JSON object naming no field the
// event's own words fill. The log's thread parses them again as it writes the line.
class FurtherFieldsCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t &) override { return value(); }
    bool string(string_t &) override { return value(); }
    bool binary(binary_t &) override { return value(); }
    bool start_object(std::size_t) override { return ++depth_ > 1 || !seen_top_; }
    bool key(string_t &k) override {
        if (depth_ != 1) return true;
        for (const char *own : {"event", "outcome", "user", "node"})
            if (k == own) return false;
        return true;
    }
    bool end_object() override {
        if (--depth_ == 0) seen_top_ = true;
        return true;
    }
    bool start_array(std::size_t) override { return ++depth_ > 1; }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    bool value() const { return depth_ > 0; }  // a bare value at the top is no object
    int depth_ = 0;
    bool seen_top_ = false;
};

bool further_fields_fit(const char *text) {
    if (!text) return true;
    FurtherFieldsCheck check;
    return nlohmann::json::sax_parse(text, &check);
}

}  // namespace

extern "C" int tb_audit(void *sub_proc, const char *event, const char *subject, const char *outcome,
                        const char *fields) {
    return c_boundary("tb_audit", [&] {
        ModuleInstance *m = as_module(sub_proc);
        if (!m || !is_word(event) || !is_word(outcome)) return TB_EINVAL;
        if (!further_fields_fit(fields)) return TB_EINVAL;
        node_of(*m).audit().write(m->name, event, outcome, subject, fields ? std::string_view(fields) : std::string_view());
        return 0;
    });
}
