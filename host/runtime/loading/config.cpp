/*
 * Turns the JSON configuration into a NodeConfig. load finds the base folder from the file's path
 * and hands over to parse, which expands the folder variables in its own copy, reads the fields
 * through a JsonReader and ends by refusing keys nobody read. Expansion has to come before the
 * paths are resolved: "${STATE_DIRECTORY}/x" would otherwise look relative and get the base folder
 * put in front.
 */
#include "loading/config.h"

#include "formats/walker.h"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "formats/format.h"
#include "json/json_reader.h"
#include "store/backend.h"
#include "store/retention.h"

namespace tb {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Relative paths in the configuration are taken from its folder; the log words stay as they are.
std::string resolve(const std::string &base, const std::string &p) {
    // An empty path stays empty, so an optional path left out does not turn into the base folder.
    // With base "/etc/trustbus/a", "../routes.json" becomes "/etc/trustbus/routes.json", and
    // "./stdout" names a file because only the bare word is kept.
    if (p.empty() || fs::path(p).is_absolute() || p == "stdout" || p == "stderr" || p == "none" ||
        p == "journal")
        return p;
    return (fs::path(base) / p).lexically_normal().string();
}

// A module's "parallel": a thread count, or "cores" for one thread per core of the machine.
constexpr int64_t kMaxModuleThreads = 256;
unsigned parallel_threads(JsonReader &r, const json &value) {
    // hardware_concurrency may return 0 when the count is unknown; the clamp raises that to 1 and
    // also holds large machines to the limit.
    if (value.is_string() && value.get<std::string>() == "cores")
        return std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(kMaxModuleThreads));
    if (value.is_number_integer()) {
        int64_t n = value.get<int64_t>();
        if (n >= 1 && n <= kMaxModuleThreads) return unsigned(n);
    }
    // Reached by other strings, fractions and out-of-range counts. fail never returns, so no value
    // is needed after it.
    r.fail("parallel", "expected a thread count from 1 to " + std::to_string(kMaxModuleThreads) + " or \"cores\"");
}

// The folder variables a configuration may name, and the deployment folder each stands for
// when the environment does not set it (TB_DEPLOY_*: the build's TB_CONFIG_DIR, ...).
struct FolderVariable {
    const char *name;
    const char *deployed;
};
constexpr FolderVariable kFolderVariables[] = {
    {"STATE_DIRECTORY", TB_DEPLOY_STATE_DIR},
    {"RUNTIME_DIRECTORY", TB_DEPLOY_RUNTIME_DIR},
    {"LOGS_DIRECTORY", TB_DEPLOY_LOG_DIR},
};

// What `${NAME}` stands for in the configuration read from `base_dir`: the environment's value
// (systemd sets these for a unit with StateDirectory=, ...); unset, the deployment folder that
// mirrors the configuration's place under TB_CONFIG_DIR (a configuration in /etc/trustbus/a/
// gets /var/lib/trustbus/a, as the unit trustbusd@a does), or, for a configuration kept
// anywhere else, its own folder.
std::string folder_value(const FolderVariable &v, const std::string &base_dir) {
    // A variable that is set but empty counts as unset.
    if (const char *set = getenv(v.name); set && *set) return set;
    fs::path base = fs::path(base_dir).lexically_normal(), config_root = fs::path(TB_DEPLOY_CONFIG_DIR);
    // Works on the path text alone, so the folders need not exist and links are not followed. With
    // the root at /etc/trustbus, /etc/trustbus/a gives "a", the root itself gives ".", and /srv/x
    // gives a path starting with "..", which means outside.
    fs::path rel = base.lexically_relative(config_root);
    if (rel.empty() || *rel.begin() == "..") return base_dir;
    // The "." case is handled apart because joining it would leave a trailing "/." on the folder.
    return rel == "." ? std::string(v.deployed) : (fs::path(v.deployed) / rel).string();
}

std::string expand_folders(const std::string &text, const std::string &file, const std::string &field,
                           const std::string &base_dir) {
    std::string out;
    size_t at = 0;
    // One pass from left to right; a substituted value is not scanned again. In
    // "${STATE_DIRECTORY}/store.db", open is 0 and close is 17, so the name is the 15 characters
    // from index 2, at moves to 18, and "/store.db" is appended after the loop.
    for (size_t open; (open = text.find("${", at)) != std::string::npos;) {
        size_t close = text.find('}', open);
        if (close == std::string::npos)
            throw ConfigError(file + ": field '" + field + "': '${' without its '}'");
        std::string name = text.substr(open + 2, close - open - 2);
        const FolderVariable *v = nullptr;
        for (const FolderVariable &f : kFolderVariables)
            if (name == f.name) v = &f;
        if (!v)
            throw ConfigError(file + ": field '" + field + "': unknown variable ${" + name +
                              "} (known: ${STATE_DIRECTORY}, ${RUNTIME_DIRECTORY}, ${LOGS_DIRECTORY})");
        out += text.substr(at, open - at) + folder_value(*v, base_dir);
        at = close + 1;
    }
    return out + text.substr(at);
}

// Replaces the folder variables in every text of the configuration, para and network included.
void expand_folders(json &j, const std::string &file, const std::string &field, const std::string &base_dir) {
    // Walks the tree in place and changes only values, not keys. The field path grows on the way
    // down, so an error can name a spot such as "modules[0].para.dir".
    if (j.is_string()) {
        if (j.get_ref<const std::string &>().find("${") != std::string::npos)
            j = expand_folders(j.get<std::string>(), file, field, base_dir);
    } else if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it)
            expand_folders(it.value(), file, field.empty() ? it.key() : field + "." + it.key(), base_dir);
    } else if (j.is_array()) {
        for (size_t i = 0; i < j.size(); i++)
            expand_folders(j[i], file, field + "[" + std::to_string(i) + "]", base_dir);
    }
}

}  // namespace

// Relies on STATE_DIRECTORY being the first entry of kFolderVariables; reordering that table would
// change the folder used here.
std::string NodeConfig::default_store_file() const {
    return (fs::path(folder_value(kFolderVariables[0], base_dir)) / "store.db").string();
}

NodeConfig NodeConfig::load(const std::string &path) {
    json j = read_json_file(path, "configuration");
    // Made absolute so that later path lookups do not depend on the working folder: "node.json"
    // opened from /srv/a gives "/srv/a".
    std::string base = fs::absolute(path).parent_path().lexically_normal().string();
    // The length test keeps the root folder "/" from becoming empty.
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    return parse(j, path, base);
}

NodeConfig NodeConfig::parse(const json &given, const std::string &file, const std::string &base_dir) {
    // The reader below holds a reference to this copy, so it has to live until parse returns.
    json j = given;
    expand_folders(j, file, "", base_dir);
    JsonReader r(j, file);
    auto path = [&](const std::string &p) { return resolve(base_dir, p); };
    NodeConfig c;
    c.file = file;
    c.base_dir = base_dir;
    c.name = r.text("name");
    c.proc_name = r.text("proc_name", c.name);
    // size() counts bytes, so a name with non-ASCII characters reaches the limit with fewer than
    // 31 characters.
    if (c.proc_name.size() > 31) r.fail("proc_name", "at most 31 characters");
    // One formats folder, or several: modules may ship record kinds of their own.
    if (const json *formats = r.raw("formats"); formats && formats->is_array()) {
        for (const auto &x : *formats) {
            if (!x.is_string() || x.get<std::string>().empty())
                r.fail("formats", "expected a folder or an array of folders");
            c.formats_dirs.push_back(path(x.get<std::string>()));
        }
        if (c.formats_dirs.empty()) r.fail("formats", "expected at least one folder");
    } else {
        // A missing, empty or non-string value also comes here, and text refuses it.
        c.formats_dirs.push_back(path(r.text("formats")));
    }
    c.routes_file = path(r.text("routes"));
    // The type of "store" picks the backend: an object means PostgreSQL and leaves store_file
    // empty, a string is the path of the store file.
    if (const json *store = r.raw("store"); store && store->is_object()) {
        JsonReader sr(*store, file, "store");
        c.store_postgresql = sr.text("postgresql");
        if (c.store_postgresql.empty()) sr.fail("postgresql", "expected a libpq connection string");
        c.store_password_file = path(sr.text("password_file", ""));
        c.store_max_clock_offset_s = int(sr.integer("max_clock_offset_s", 1, 86400, c.store_max_clock_offset_s));
        // Needed here because the outer finish sees only the key "store", not the fields inside
        // it.
        sr.finish();
    } else {
        c.store_file = path(r.text("store", ""));
    }
    c.store_load_damaged = r.flag("store_load_damaged", c.store_load_damaged);
    c.store_synchronous = r.text("store_synchronous", c.store_synchronous);
    if (!is_sqlite_synchronous_level(c.store_synchronous))
        r.fail("store_synchronous", "expected \"off\", \"normal\", \"full\" or \"extra\"");
    c.store_retention = parse_retention(r);
    c.audit_log = path(r.text("audit_log", "stderr"));
    c.error_log = path(r.text("error_log", "stderr"));
    c.log_format = r.text("log_format", "text");
    if (c.log_format != "text" && c.log_format != "json")
        r.fail("log_format", "expected \"text\" or \"json\"");
    c.stamp_stdout = r.flag("stamp_stdout", c.stamp_stdout);
    if (r.has("uuid")) {
        std::string raw;
        // from_hex has to run before the size test, which makes sure raw holds the 32 bytes that
        // memcpy takes.
        if (!j["uuid"].is_string() || !from_hex(j["uuid"].get<std::string>(), raw) || raw.size() != 32)
            r.fail("uuid", "expected 64 hex digits");
        Uuid u;
        std::memcpy(u.data(), raw.data(), 32);
        c.uuid = u;
    }
    c.roles = r.texts("roles", true);
    for (const std::string &seed : r.texts("seed", true)) c.seeds.push_back(path(seed));
    c.time_val_usec = long(r.integer("time_val_usec", 0, 1000000, 0));
    c.host_loop = r.flag("host_loop", c.host_loop);
    c.hop_limit = int(r.integer("hop_limit", 1, 65536, 64));
    std::string module_dir = r.has("module_dir") ? path(r.text("module_dir")) : base_dir;
    const json *modules = r.raw("modules");
    if (!modules) r.fail("modules", "missing; expected an array of modules" + r.typo_of("modules"));
    if (!modules->is_array()) r.fail("modules", "expected an array of modules");
    for (size_t i = 0; i < modules->size(); i++) {
        const json &m = (*modules)[i];
        std::string field = "modules[" + std::to_string(i) + "]";
        ModuleConfig mc;
        if (m.is_string()) {
            mc.name = m.get<std::string>();
        } else if (m.is_object()) {
            JsonReader mr(m, file, field);
            mc.name = mr.text("name");
            if (mr.has("library")) mc.library = path(mr.text("library"));
            if (const json *para = mr.raw("para")) {
                if (!para->is_object()) mr.fail("para", "expected an object");
                // Copied so the base folder can be added; it replaces a "base_dir" given in the
                // para. Without a para field mc.para stays empty and carries no base_dir.
                json with_base = *para;
                with_base["base_dir"] = base_dir;
                mc.para = with_base.dump();
            }
            if (const json *parallel = mr.raw("parallel")) mc.parallel = parallel_threads(mr, *parallel);
            mr.finish();
        } else {
            r.fail(field,
                   "expected a module name or {\"name\": ..., \"library\": ..., \"para\": {...}, \"parallel\": N}");
        }
        // Catches the short form "", which has not been through text. It comes before the default
        // library path, which would otherwise become "lib.so".
        if (mc.name.empty()) r.fail(field, "module name is empty");
        for (const auto &other : c.modules)
            if (other.name == mc.name) r.fail(field, "module '" + mc.name + "' is listed twice");
        // Module "audit" with module_dir "/opt/m" gives "/opt/m/libaudit.so".
        if (mc.library.empty()) mc.library = (fs::path(module_dir) / ("lib" + mc.name + ".so")).string();
        c.modules.push_back(mc);
    }
    // Kept as raw JSON after a type check only; NetworkConfig::parse reads its fields later.
    if (const json *network = r.raw("network")) {
        if (!network->is_object()) r.fail("network", "expected an object");
        c.network = *network;
    }
    if (r.has("control")) c.control_socket = path(r.text("control"));
    // Presence is what turns metrics on, since port 0 is a valid setting and cannot stand for
    // "off".
    if (r.has("metrics_port")) {
        c.metrics_port = int(r.integer("metrics_port", 0, 65535, 0));
        c.metrics_enabled = true;
    }
    // Has to stay after the last read from r: a key asked for later would already have been
    // refused as unknown.
    r.finish();
    return c;
}

}  // namespace tb
