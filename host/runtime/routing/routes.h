// Routes: named sequences of steps, each a module on a node role, shared by all nodes of a
// deployment (docs/routes.md).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tb {

using Kind = std::pair<int, int>;

struct RouteStep {
    std::string module;
    std::string node;          // "client" (the node the route began on), "server", or a name
    std::vector<Kind> kinds;   // empty: takes every kind
    bool takes(int type, int subtype) const;
};

struct RouteStart {
    std::string from;                // sending module, or "ctl" for the control socket
    std::optional<Kind> kind;        // absent: any kind
    std::optional<std::string> cmd;  // for (576, 4): the command word; absent: any
};

struct Route {
    std::string name;
    RouteStart start;
    std::vector<RouteStep> steps;
};

class RouteTable {
public:
    // Throws ConfigError naming the file, the route and the field.
    static RouteTable load(const std::string &path);
    static RouteTable parse(const std::string &text, const std::string &where);

    // The first route whose start condition matches, or -1.
    int match_start(const std::string &from, int type, int subtype, const std::string &cmd) const;
    // The next step after `step` that takes the kind, or -1 at the end of the route.
    int next_step(int route, int step, int type, int subtype) const;
    const Route &at(int route) const { return routes_.at(size_t(route)); }
    size_t size() const { return routes_.size(); }
    int find(const std::string &name) const;

    // What a node is called and what it holds, to resolve route steps against.
    struct NodeView {
        std::vector<std::string> own_names;   // its name and roles
        std::vector<std::string> peer_names;  // its peers' names and roles
        std::vector<std::string> modules;     // the modules it loads
    };
    // One line per step that cannot run: on a node that is neither "client", the node itself
    // nor one of its peers, or on the node itself with a module it does not load.
    std::vector<std::string> unresolved(const NodeView &node) const;

  private:
    std::vector<Route> routes_;
};

}  // namespace tb
