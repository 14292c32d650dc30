// The node configuration (docs/config.md): which modules, formats, store, seeds and routes.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/vocabulary.h"
#include "store/retention.h"

namespace tb {

struct ModuleConfig {
    std::string name;
    std::string library;  // path of the shared library
    std::string para;     // handed to init and start: the "para" JSON, with "base_dir" added
    // Threads running the module's receive loop on its one queue: 1, or more for a module
    // whose handlers may run side by side (CPU-bound checks).
    unsigned parallel = 1;
};

struct NodeConfig {
    std::string file;  // where it was read from ("<inline>" for JSON given directly)
    std::string base_dir;  // relative paths are taken from here
    std::string name;
    std::vector<std::string> roles;  // names this node answers to besides its own
    std::optional<Uuid> uuid;
    std::string proc_name;
    std::vector<std::string> formats_dirs;  // read as one set, in order
    std::string routes_file;
    std::string store_file;  // empty: nothing persists (or the store is in PostgreSQL)
    // The store several server nodes share: a libpq connection string without a password,
    // and the file that holds the password (empty: libpq's PGPASSWORD or PGPASSFILE).
    std::string store_postgresql;
    std::string store_password_file;
    // How far this server's clock may be off the shared store's database's before it judges
    // no freshness (docs/store.md, "Clocks").
    int store_max_clock_offset_s = 30;
    bool store_load_damaged = false;  // start with what a damaged store file still holds
    std::string store_synchronous = "normal";  // SQLite's synchronous level for the store file
    RetentionConfig store_retention;           // what the store keeps of kinds that grow
    std::vector<std::string> seeds;
    long time_val_usec = 0;
    // The host runs the loop of a module that hands it its table (tb_module_frame); false
    // calls every module's NAME_start instead, as a host before API version 8 does.
    bool host_loop = true;
    std::vector<ModuleConfig> modules;
    std::string audit_log = "stderr";
    std::string error_log = "stderr";
    std::string log_format = "text";  // "text" lines or "json" lines, for both streams
    bool stamp_stdout = false;        // trustbusd puts a time stamp before each standard output line
    bool metrics_enabled = false;     // Prometheus text on 127.0.0.1:metrics_port (0: any free port)
    int metrics_port = 0;
    int hop_limit = 64;
    size_t queue_limit = 65536;
    nlohmann::json network;  // connectors; null for a node alone
    std::string control_socket;  // the control socket's path; empty: none

    // Throws ConfigError naming the file, the field and what was expected. Relative paths
    // are taken from the configuration file's folder.
    static NodeConfig load(const std::string &path);
    // The SQLite store file a node of this configuration keeps by the templates' name
    // (${STATE_DIRECTORY}/store.db): on a node moved to PostgreSQL, the file it left behind.
    std::string default_store_file() const;
    static NodeConfig parse(const nlohmann::json &j, const std::string &file,
                            const std::string &base_dir);
};

}  // namespace tb
