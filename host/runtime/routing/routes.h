// Routes: named sequences of steps, each a module on a node role, shared by all nodes of a
// deployment (docs/routes.md).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/format.h"

#include "common/vocabulary.h"

namespace tb {

struct RouteStep {
    std::string module;
    // "client" (the node the route began on), "target" (the node the message's route names
    // as its target), "server", or a name.
    std::string node;
    std::vector<Kind> kinds;   // empty: takes every kind
    // Expansion kinds this step keeps when the message arrives from a peer; every other
    // expansion is removed at ingress. Empty: none crosses.
    std::vector<Kind> expansions_from_peer;
    // A copy step receives a copy of the message, which ends after it; the message itself
    // moves on past it. It lets a node show another node's result without the result
    // coming back through that node.
    bool copy = false;
    bool takes(int type, int subtype) const;
    bool keeps_from_peer(int type, int subtype) const;
};

struct RouteStart {
    // The senders that begin it: modules, or "ctl" for the control socket; a route that
    // several modules begin alike is written once.
    std::vector<std::string> from;
    std::optional<Kind> kind;        // absent: any kind
    std::optional<std::string> cmd;  // for the command kind: the command word; absent: any
    // The node role that may begin the route: "client" (the default) lets any node begin it,
    // any other word only a node answering to that name or role.
    std::string node = "client";
    // "target": "command": the command text's part after its last '@' names the node that
    // steps on "target" run on; the host takes it off the text when the route begins.
    bool target_from_command = false;
};

// What a record of `kind` at the route's end means, before its kind's own description says.
struct EndOutcome {
    Kind kind;
    OutcomeRule rule;
};

struct Route {
    std::string name;
    RouteStart start;
    std::vector<RouteStep> steps;
    std::vector<EndOutcome> outcomes;  // "outcomes", read first at the route's end
};

class RouteTable {
public:
    // Throws ConfigError naming the file, the route and the field.
    static RouteTable load(const std::string &path);
    static RouteTable parse(const std::string &text, const std::string &where);

    // The first route whose start condition matches, or -1. `command` gives the message's
    // command word, asked for only when a start names one (reading it means following the
    // message's first record). `holds` says whether the node asking holds a role; a route
    // whose start names a role it lacks does not begin there.
    int match_start(const std::string &from, int type, int subtype, const std::function<std::string()> &command,
                    const std::function<bool(const std::string &)> &holds = nullptr) const;
    // The next step after `step` that takes the kind and is no copy step, or -1 at the end
    // of the route.
    int next_step(int route, int step, int type, int subtype) const;
    // The copy steps after `step` and before `next` that take the kind.
    std::vector<int> copy_steps(int route, int step, int next, int type, int subtype) const;
    // The step a message moving on from `step` last ran on: `step` itself, skipping back over
    // copy steps (whose copies never move on). -1: the route's start.
    int last_moving_step(int route, int step) const;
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
