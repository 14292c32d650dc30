/*
 * Collects configuration problems as lines instead of stopping at the first. The configuration is
 * loaded first and a failure there ends the run, since the later parts take their paths and
 * sections from it. Formats, routes and network are kept in holders that stay empty when their
 * part throws, and the checks built on them are skipped or run without them.
 */
#include "loading/check.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "loading/node.h"
#include "network/network.h"

namespace tb {

namespace {

// Runs one part of the check, adding what it throws to `problems`. False when it threw.
template <typename Part>
bool check_part(std::vector<std::string> &problems, Part &&part) {
    try {
        part();
        return true;
    } catch (const std::exception &e) {
        problems.push_back(e.what());
        return false;
    }
}

}  // namespace

std::vector<std::string> check_node(const std::string &config_path) {
    std::vector<std::string> problems;
    NodeConfig config;
    if (!check_part(problems, [&] { config = NodeConfig::load(config_path); })) return problems;

    std::unique_ptr<FormatRegistry> formats;
    check_part(problems, [&] { formats = FormatRegistry::load_dirs(config.formats_dirs); });
    std::optional<RouteTable> routes;
    check_part(problems, [&] { routes = RouteTable::load(config.routes_file); });
    std::optional<NetworkConfig> network;
    if (!config.network.is_null())
        check_part(problems, [&] {
            // Assigned before node_identity runs, so when only the identity fails the routes are
            // still checked against the parsed network.
            network = NetworkConfig::parse(config.network, config.file, config.base_dir);
            node_identity(config, *network);
        });
    if (routes)
        for (const std::string &p : route_problems(config, *routes, network ? &*network : nullptr))
            problems.push_back(config.routes_file + ": " + p);
    if (formats) {
        // The memory backend lets the seed files be loaded for real without opening the configured
        // store; lines the store reports join the problems.
        RecordStore seeds(*formats, memory_backend(), [&problems](const std::string &line) { problems.push_back(line); });
        check_part(problems, [&] { seeds.set_retention(config.store_retention); });
        for (const std::string &seed : config.seeds)
            check_part(problems, [&] { seeds.load_seed_file(seed); });
    }
    for (const ModuleConfig &m : config.modules)
        if (!std::filesystem::is_regular_file(m.library))
            problems.push_back(config.file + ": module '" + m.name + "': no library at " +
                               m.library);
    // lstat judges the path itself, so a symbolic link counts as "not a socket" even when it leads
    // to one. A path that does not exist yet passes.
    struct stat st;
    if (!config.control_socket.empty() && lstat(config.control_socket.c_str(), &st) == 0 &&
        !S_ISSOCK(st.st_mode))
        problems.push_back(config.file + ": field 'control': " + config.control_socket +
                           " exists and is not a socket; the node would not start");
    return problems;
}

}  // namespace tb
