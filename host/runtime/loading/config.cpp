#include "loading/config.h"

#include <filesystem>
#include <cstring>
#include <fstream>

#include "formats/format.h"

namespace tb {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Reader {
    const json &j;
    std::string file;
    std::string base;

    [[noreturn]] void fail(const std::string &field, const std::string &expected) const {
        throw ConfigError(file + ": field '" + field + "': " + expected);
    }
    std::string str(const char *key, bool required, const std::string &def = "") const {
        if (!j.contains(key)) {
            if (required) fail(key, "missing; expected a string");
            return def;
        }
        if (!j[key].is_string() || j[key].get<std::string>().empty())
            fail(key, "expected a non-empty string");
        return j[key].get<std::string>();
    }
    std::string path(const std::string &p) const {
        if (p.empty() || fs::path(p).is_absolute() || p == "stdout" || p == "stderr" || p == "none")
            return p;
        return (fs::path(base) / p).lexically_normal().string();
    }
};

}  // namespace

NodeConfig NodeConfig::load(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw ConfigError(path + ": configuration file cannot be read");
    json j;
    try {
        j = json::parse(in);
    } catch (const json::exception &e) {
        throw ConfigError(path + ": configuration is not valid JSON: " + e.what());
    }
    std::string base = fs::absolute(path).parent_path().string();
    return parse(j, path, base);
}

NodeConfig NodeConfig::parse(const json &j, const std::string &file, const std::string &base_dir) {
    if (!j.is_object()) throw ConfigError(file + ": expected a JSON object");
    Reader r{j, file, base_dir};
    NodeConfig c;
    c.file = file;
    c.base_dir = base_dir;
    c.name = r.str("name", true);
    c.proc_name = r.str("proc_name", false, c.name);
    if (c.proc_name.size() > 31) r.fail("proc_name", "at most 31 characters");
    c.formats_dir = r.path(r.str("formats", true));
    c.routes_file = r.path(r.str("routes", true));
    c.store_file = r.path(r.str("store", false));
    if (j.contains("store_load_damaged")) {
        if (!j["store_load_damaged"].is_boolean()) r.fail("store_load_damaged", "expected true or false");
        c.store_load_damaged = j["store_load_damaged"].get<bool>();
    }
    c.audit_log = r.path(r.str("audit_log", false, "stderr"));
    c.error_log = r.path(r.str("error_log", false, "stderr"));
    if (j.contains("uuid")) {
        std::string raw;
        if (!j["uuid"].is_string() || !from_hex(j["uuid"].get<std::string>(), raw) || raw.size() != 32)
            r.fail("uuid", "expected 64 hex digits");
        Uuid u;
        std::memcpy(u.data(), raw.data(), 32);
        c.uuid = u;
    }
    if (j.contains("roles")) {
        if (!j["roles"].is_array()) r.fail("roles", "expected an array of names");
        for (const auto &x : j["roles"]) {
            if (!x.is_string()) r.fail("roles", "expected an array of names");
            c.roles.push_back(x.get<std::string>());
        }
    }
    if (j.contains("seed")) {
        if (!j["seed"].is_array()) r.fail("seed", "expected an array of file names");
        for (const auto &x : j["seed"]) {
            if (!x.is_string()) r.fail("seed", "expected an array of file names");
            c.seeds.push_back(r.path(x.get<std::string>()));
        }
    }
    if (j.contains("time_val_usec")) {
        if (!j["time_val_usec"].is_number_integer() || j["time_val_usec"].get<long>() < 0 ||
            j["time_val_usec"].get<long>() > 1000000)
            r.fail("time_val_usec", "expected an integer from 0 to 1000000");
        c.time_val_usec = j["time_val_usec"].get<long>();
    }
    if (j.contains("hop_limit")) {
        if (!j["hop_limit"].is_number_integer() || j["hop_limit"].get<int>() < 1)
            r.fail("hop_limit", "expected a positive integer");
        c.hop_limit = j["hop_limit"].get<int>();
    }
    std::string module_dir = j.contains("module_dir") ? r.path(r.str("module_dir", true)) : base_dir;
    if (!j.contains("modules") || !j["modules"].is_array())
        r.fail("modules", "expected an array of modules");
    for (size_t i = 0; i < j["modules"].size(); i++) {
        const json &m = j["modules"][i];
        std::string field = "modules[" + std::to_string(i) + "]";
        ModuleConfig mc;
        if (m.is_string()) {
            mc.name = m.get<std::string>();
        } else if (m.is_object() && m.contains("name") && m["name"].is_string()) {
            mc.name = m["name"].get<std::string>();
            if (m.contains("library")) {
                if (!m["library"].is_string()) r.fail(field + ".library", "expected a string");
                mc.library = r.path(m["library"].get<std::string>());
            }
            if (m.contains("para")) {
                if (!m["para"].is_object()) r.fail(field + ".para", "expected an object");
                json para = m["para"];
                para["base_dir"] = base_dir;
                mc.para = para.dump();
            }
        } else {
            r.fail(field, "expected a module name or {\"name\": ..., \"library\": ...}");
        }
        if (mc.name.empty()) r.fail(field, "module name is empty");
        for (const auto &other : c.modules)
            if (other.name == mc.name) r.fail(field, "module '" + mc.name + "' is listed twice");
        if (mc.library.empty()) mc.library = (fs::path(module_dir) / ("lib" + mc.name + ".so")).string();
        c.modules.push_back(mc);
    }
    if (j.contains("network")) {
        if (!j["network"].is_object()) r.fail("network", "expected an object");
        c.network = j["network"];
    }
    if (j.contains("control")) c.control_socket = r.path(r.str("control", true));
    return c;
}

}  // namespace tb
