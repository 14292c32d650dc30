/*
 * Turns the JSON routes text into an ordered table and answers what a moving message asks of it:
 * which route a sender begins, which step comes next and which copy steps lie between. Loading
 * reads the file and hands its text to the parser, which checks each route before adding it.
 * Routes and steps are then known by their position in the file, counted from 0, and step -1
 * stands for the start of a route. The look-ups are const and only read the filled table; file
 * order decides which of several matching routes wins.
 */
#include "routing/routes.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "formats/format.h"
#include "json/json_reader.h"

namespace tb {

using nlohmann::json;

bool RouteStep::takes(int type, int subtype) const {
    if (kinds.empty()) return true;
    for (const Kind &k : kinds)
        if (k.first == type && k.second == subtype) return true;
    return false;
}

// Unlike takes(), an empty list here matches nothing, so a step that lists no expansions keeps
// none.
bool RouteStep::keeps_from_peer(int type, int subtype) const {
    for (const Kind &k : expansions_from_peer)
        if (k.first == type && k.second == subtype) return true;
    return false;
}

namespace {

Kind parse_kind(JsonReader &r, const json &j, const std::string &key) {
    // The shape is tested before the elements are read. Reading each number at two widths catches
    // one that does not fit an int: 4294967297 would narrow to 1, so the two reads differ and the
    // kind is refused.
    if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer() || !j[1].is_number_integer() ||
        j[0].get<int64_t>() != j[0].get<int>() || j[1].get<int64_t>() != j[1].get<int>())
        r.fail(key, "expected a kind [type, subtype]");
    return {j[0].get<int>(), j[1].get<int>()};
}

// "from": one sender, or a list of them, each named once.
std::vector<std::string> start_senders(JsonReader &start) {
    const json *from = start.raw("from");
    if (from && from->is_array()) {
        std::vector<std::string> all = start.texts("from", true);
        if (all.empty()) start.fail("from", "expected a module, \"ctl\", or a list of them");
        return all;
    }
    return {start.text("from")};
}

}  // namespace

RouteTable RouteTable::load(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw ConfigError(path + ": routes file cannot be read");
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str(), path);
}

RouteTable RouteTable::parse(const std::string &text, const std::string &file) {
    json j = parse_json_text(text, file, "routes file");
    JsonReader top(j, file);
    if (!top.has("routes")) top.fail("routes", "missing; expected {\"routes\": [...]}");
    RouteTable t;
    for (JsonReader &r : top.objects("routes")) {
        Route route;
        route.name = r.text("name");
        // The route being read is not in the table yet, so this finds only earlier ones. It keeps
        // names unique, which lets find() give one answer per name.
        if (t.find(route.name) >= 0) r.fail("name", "route '" + route.name + "' is named twice");
        if (!r.has("start")) r.fail("start", "missing; expected {\"from\": MODULE, ...}");
        JsonReader s = r.object("start");
        route.start.from = start_senders(s);
        if (const json *kind = s.raw("kind")) route.start.kind = parse_kind(s, *kind, "kind");
        if (s.has("cmd")) {
            // Any string is accepted, the empty one included: in match_start an empty cmd still is
            // a condition, met only by an empty command word.
            if (!s.raw("cmd")->is_string()) s.fail("cmd", "expected a string");
            route.start.cmd = s.raw("cmd")->get<std::string>();
        }
        if (s.has("node")) route.start.node = s.text("node");
        if (s.has("target")) {
            if (s.text("target") != "command") s.fail("target", "expected \"command\"");
            route.start.target_from_command = true;
        }
        s.finish();
        if (!r.has("steps")) r.fail("steps", "missing; expected an array of steps");
        for (JsonReader &st : r.objects("steps")) {
            RouteStep step;
            step.module = st.text("module");
            step.node = st.text("node");
            if (const json *kinds = st.raw("kinds")) {
                if (!kinds->is_array()) st.fail("kinds", "expected an array of kinds");
                // The position goes into the key so that an error points at the entry: a bad third
                // kind is reported under "kinds[2]".
                for (size_t q = 0; q < kinds->size(); q++)
                    step.kinds.push_back(
                        parse_kind(st, (*kinds)[q], "kinds[" + std::to_string(q) + "]"));
            }
            if (const json *e = st.raw("expansions_from_peer")) {
                if (!e->is_array()) st.fail("expansions_from_peer", "expected an array of kinds");
                for (size_t q = 0; q < e->size(); q++)
                    step.expansions_from_peer.push_back(
                        parse_kind(st, (*e)[q], "expansions_from_peer[" + std::to_string(q) + "]"));
            }
            step.copy = st.flag("copy", false);
            st.finish();
            route.steps.push_back(step);
        }
        for (JsonReader &o : r.objects("outcomes")) {
            const json *kind = o.raw("kind");
            if (!kind) o.fail("kind", "missing; expected the kind [type, subtype] the rule reads");
            EndOutcome end{parse_kind(o, *kind, "kind"), read_outcome_rule(o)};
            o.finish();
            route.outcomes.push_back(std::move(end));
        }
        // This has to wait until all steps are read, since it compares them with the start. Only
        // one direction is checked: a start may take a target that no step uses.
        bool targets = std::any_of(route.steps.begin(), route.steps.end(),
                                   [](const RouteStep &st) { return st.node == "target"; });
        if (targets && !route.start.target_from_command)
            r.fail("steps", "a step runs on \"target\" but start.target does not say where it comes from");
        r.finish();
        t.routes_.push_back(route);
    }
    top.finish();
    return t;
}

int RouteTable::find(const std::string &name) const {
    for (size_t i = 0; i < routes_.size(); i++)
        if (routes_[i].name == name) return int(i);
    return -1;
}

int RouteTable::match_start(const std::string &from, int type, int subtype,
                            const std::function<std::string()> &command,
                            const std::function<bool(const std::string &)> &holds) const {
    // Holds the command word once it has been read, so command() runs at most once per call
    // however many routes name a cmd.
    std::optional<std::string> cmd;
    for (size_t i = 0; i < routes_.size(); i++) {
        const RouteStart &s = routes_[i].start;
        // Sender and kind are compared first, so the command word is read only for a route that
        // passes both.
        if (std::find(s.from.begin(), s.from.end(), from) == s.from.end()) continue;
        if (s.kind && (s.kind->first != type || s.kind->second != subtype)) continue;
        if (s.cmd) {
            // Without a command function the word counts as empty, so a route naming a non-empty
            // cmd does not match.
            if (!cmd) cmd = command ? command() : std::string();
            if (*s.cmd != *cmd) continue;
        }
        // Without a holds function no node check is made at all, and a start on "client" passes on
        // any node.
        if (holds && s.node != "client" && !holds(s.node)) continue;
        return int(i);
    }
    return -1;
}

int RouteTable::next_step(int route, int step, int type, int subtype) const {
    if (route < 0 || size_t(route) >= routes_.size()) return -1;
    const auto &steps = routes_[size_t(route)].steps;
    // Step -1 makes the search begin at step 0. With step 1 a copy step and steps 0 and 2 ordinary
    // ones taking the kind, the step after 0 is 2, and copy_steps(route, 0, 2, ...) gives step 1.
    for (size_t i = size_t(step + 1); i < steps.size(); i++)
        if (!steps[i].copy && steps[i].takes(type, subtype)) return int(i);
    return -1;
}

std::vector<int> RouteTable::copy_steps(int route, int step, int next, int type, int subtype) const {
    std::vector<int> out;
    if (route < 0 || size_t(route) >= routes_.size()) return out;
    const auto &steps = routes_[size_t(route)].steps;
    // A negative next means no further step takes the message, so copy steps up to the end of the
    // route still count.
    size_t end = next < 0 ? steps.size() : size_t(next);
    for (size_t i = size_t(step + 1); i < end && i < steps.size(); i++)
        if (steps[i].copy && steps[i].takes(type, subtype)) out.push_back(int(i));
    return out;
}

// An unknown route throws std::out_of_range here, where next_step gives -1. The step must be -1 or
// an index within the route. With copy steps at 1 and 2, step 2 leads back to 0; a route that
// opens with copy steps leads back to -1.
int RouteTable::last_moving_step(int route, int step) const {
    const auto &steps = routes_.at(size_t(route)).steps;
    while (step >= 0 && steps[size_t(step)].copy) step--;
    return step;
}

std::vector<std::string> RouteTable::unresolved(const NodeView &node) const {
    auto holds = [](const std::vector<std::string> &names, const std::string &n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    // One line per cause (a node nobody is, a module not loaded), naming every step it stops:
    // a client with no server pinned has one problem, not one per step on "server".
    struct Cause {
        std::string line;
        std::vector<std::pair<std::string, std::vector<size_t>>> steps;  // by route, in order
        size_t count = 0;
    };
    std::vector<Cause> causes;
    auto add = [&](const std::string &line, const Route &r, size_t step) {
        auto it = std::find_if(causes.begin(), causes.end(), [&](const Cause &c) { return c.line == line; });
        if (it == causes.end()) it = causes.insert(causes.end(), Cause{line, {}, 0});
        // Routes are walked in order and their names are unique, so comparing with the last entry
        // is enough to group the steps of one route.
        if (it->steps.empty() || it->steps.back().first != r.name) it->steps.push_back({r.name, {}});
        it->steps.back().second.push_back(step);
        it->count++;
    };
    for (const Route &r : routes_)
        for (size_t i = 0; i < r.steps.size(); i++) {
            const RouteStep &s = r.steps[i];
            bool here = holds(node.own_names, s.node);
            // "client" and "target" depend on the message, so they cannot be checked here. For a
            // step on a peer only the node's name is checked, since the view lists no modules of
            // peers.
            if (!here && s.node != "client" && s.node != "target" && !holds(node.peer_names, s.node))
                add("no node '" + s.node + "': neither this node nor one of its peers", r, i);
            else if (here && !holds(node.modules, s.module))
                add("module '" + s.module + "' is not loaded on this node", r, i);
        }
    std::vector<std::string> problems;
    for (const Cause &c : causes) {
        // Three steps on an unknown node end the line like this: "(3 steps: route 'a' steps 0, 2;
        // route 'b' step 1)". The count covers all routes, while singular or plural is chosen
        // again for each route.
        std::string line = c.line + " (" + std::to_string(c.count) + (c.count == 1 ? " step: " : " steps: ");
        for (size_t r = 0; r < c.steps.size(); r++) {
            const auto &[route, steps] = c.steps[r];
            line += (r ? "; route '" : "route '") + route + (steps.size() == 1 ? "' step " : "' steps ");
            for (size_t i = 0; i < steps.size(); i++) line += (i ? ", " : "") + std::to_string(steps[i]);
        }
        problems.push_back(line + ")");
    }
    return problems;
}

}  // namespace tb
