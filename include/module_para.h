// A module's para: the JSON object the node configuration gives a module's init and start
// (with "base_dir" added by the host), read field by field with one error line naming the
// module and the field for anything out of place. Shared by the modules and the peers that
// take settings.
#pragma once

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <trustbus/host.h>

#include <closest_name.h>

namespace tb_para {

// The module's para (a JSON object with "base_dir"); empty when none was given.
inline nlohmann::json para_of(void *para) {
    if (!para) return nlohmann::json::object();
    try {
        return nlohmann::json::parse(static_cast<const char *>(para));
    } catch (...) {
        return nlohmann::json::object();
    }
}

// True when `p` holds only fields the module knows ("base_dir" is the host's own); otherwise
// one error line names the first unknown field and the known name closest to it.
inline bool para_known(const nlohmann::json &p, const char *module,
                       std::vector<std::string> known) {
    for (auto it = p.begin(); it != p.end(); ++it) {
        if (it.key() == "base_dir" ||
            std::find(known.begin(), known.end(), it.key()) != known.end())
            continue;
        print_velkerr("%s: para field '%s': unknown field%s", module, it.key().c_str(),
                      closest_name_hint(it.key(), known).c_str());
        return false;
    }
    return true;
}

// The integer field `key` of the para, from `min` to `max`, or `fallback` when absent. False,
// with an error line naming the field, for anything else.
inline bool para_integer(const nlohmann::json &p, const char *module, const char *key,
                         long long min, long long max, long long fallback, long long &out) {
    out = fallback;
    if (!p.contains(key)) return true;
    const nlohmann::json &v = p[key];
    // A JSON number read as unsigned may exceed long long; compare it as unsigned.
    auto unsigned_fits = [&](unsigned long long u) {
        return u <= (unsigned long long)max && (min <= 0 || u >= (unsigned long long)min);
    };
    bool fits = v.is_number_integer() &&
                (v.is_number_unsigned() ? unsigned_fits(v.get<unsigned long long>())
                                        : v.get<long long>() >= min && v.get<long long>() <= max);
    if (!fits) {
        print_velkerr("%s: para field '%s': %s: expected an integer from %lld to %lld", module, key,
                      v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), min,
                      max);
        return false;
    }
    out = v.get<long long>();
    return true;
}

// The text field `key` of the para, or `fallback` when absent. False, with an error line, when
// it is not a non-empty text.
inline bool para_text(const nlohmann::json &p, const char *module, const char *key,
                      const char *fallback, std::string &out) {
    out = fallback;
    if (!p.contains(key)) return true;
    if (!p[key].is_string() || p[key].get_ref<const std::string &>().empty()) {
        print_velkerr("%s: para field '%s': expected a non-empty text", module, key);
        return false;
    }
    out = p[key].get<std::string>();
    return true;
}

// A path from the para, relative to the node configuration's folder.
inline std::string para_path(const nlohmann::json &p, const char *key, const char *fallback) {
    std::string v = p.value(key, std::string(fallback));
    if (std::filesystem::path(v).is_absolute()) return v;
    return (std::filesystem::path(p.value("base_dir", std::string("."))) / v).lexically_normal().string();
}

}  // namespace tb_para
