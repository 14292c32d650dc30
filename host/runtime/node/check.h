// `trustbusd check`: what is wrong with a node's configuration, told without starting it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tb {

struct NodeConfig;
struct NetworkConfig;

// What `trustbusd check` found: problems refuse the start; warnings let it start, but name a
// configuration that does something other than it seems to.
struct CheckFindings {
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
};

// Every problem found, one line each (empty: none): the configuration itself, the format
// descriptions, the routes and how they resolve against the node's modules and peers, the
// network section and the node key (its owner and mode), the seed files, the module
// libraries and each module's para (by the module's own <name>_check, where it has one), the
// control path, the files and folders the node writes, the ports it listens on and the shared
// store's database (connected to and let go). Starts no module and touches no store file.
CheckFindings check_node(const std::string &config_path);

// What is wrong with a private file the node reads (its key, the store's password): owned by
// someone other than the user the node runs as (or root), readable by others (as sshd refuses
// an open host key), or unreadable. Empty when it is right, or missing (said elsewhere).
std::optional<std::string> private_file_problem(const std::string &path, const std::string &field,
                                                const std::string &config_file);

// A peer named like a role that peers hold, where the role is more than that one peer's (another
// peer holds it too, or route steps name it): a step on that word goes to the peer of the name
// before any peer of the role (docs/network.md), so the role neither fails over nor spreads,
// now or once a second peer of it is added. One line per such peer; empty when none.
class RouteTable;
std::vector<std::string> peer_name_warnings(const NodeConfig &config, const NetworkConfig &network,
                                            const RouteTable &routes);

}  // namespace tb
