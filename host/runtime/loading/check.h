// `trustbusd check`: what is wrong with a node's configuration, told without starting it.
#pragma once

#include <string>
#include <vector>

namespace tb {

// Every problem found, one line each (empty: none): the configuration itself, the format
// descriptions, the routes and how they resolve against the node's modules and peers, the
// network section and the node key, the seed files, the module libraries and the control
// path. Loads no module and touches no store file.
std::vector<std::string> check_node(const std::string &config_path);

}  // namespace tb
