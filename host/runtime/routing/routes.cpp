#include "routing/routes.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "formats/format.h"

namespace tb {

using nlohmann::json;

bool RouteStep::takes(int type, int subtype) const {
    if (kinds.empty()) return true;
    for (const Kind &k : kinds)
        if (k.first == type && k.second == subtype) return true;
    return false;
}

bool RouteStep::keeps_from_peer(int type, int subtype) const {
    for (const Kind &k : expansions_from_peer)
        if (k.first == type && k.second == subtype) return true;
    return false;
}

namespace {

Kind parse_kind(const json &j, const std::string &where) {
    if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer() || !j[1].is_number_integer())
        throw ConfigError(where + ": expected a kind [type, subtype]");
    return {j[0].get<int>(), j[1].get<int>()};
}

std::string need_string(const json &j, const char *key, const std::string &where) {
    if (!j.contains(key) || !j[key].is_string() || j[key].get<std::string>().empty())
        throw ConfigError(where + "." + key + ": expected a non-empty string");
    return j[key].get<std::string>();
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
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception &e) {
        throw ConfigError(file + ": routes file is not valid JSON: " + e.what());
    }
    if (!j.is_object() || !j.contains("routes") || !j["routes"].is_array())
        throw ConfigError(file + ": expected {\"routes\": [...]}");
    RouteTable t;
    for (size_t i = 0; i < j["routes"].size(); i++) {
        const json &r = j["routes"][i];
        std::string where = file + ": routes[" + std::to_string(i) + "]";
        if (!r.is_object()) throw ConfigError(where + ": expected an object");
        Route route;
        route.name = need_string(r, "name", where);
        where += " '" + route.name + "'";
        if (t.find(route.name) >= 0) throw ConfigError(where + ": route name used twice");
        if (!r.contains("start") || !r["start"].is_object())
            throw ConfigError(where + ".start: expected an object {\"from\": MODULE, ...}");
        const json &s = r["start"];
        route.start.from = need_string(s, "from", where + ".start");
        if (s.contains("kind")) route.start.kind = parse_kind(s["kind"], where + ".start.kind");
        if (s.contains("cmd")) {
            if (!s["cmd"].is_string()) throw ConfigError(where + ".start.cmd: expected a string");
            route.start.cmd = s["cmd"].get<std::string>();
        }
        if (s.contains("node")) route.start.node = need_string(s, "node", where + ".start");
        if (s.contains("target")) {
            if (need_string(s, "target", where + ".start") != "command")
                throw ConfigError(where + ".start.target: expected \"command\"");
            route.start.target_from_command = true;
        }
        if (!r.contains("steps") || !r["steps"].is_array())
            throw ConfigError(where + ".steps: expected an array");
        for (size_t k = 0; k < r["steps"].size(); k++) {
            const json &st = r["steps"][k];
            std::string w = where + ".steps[" + std::to_string(k) + "]";
            if (!st.is_object()) throw ConfigError(w + ": expected an object");
            RouteStep step;
            step.module = need_string(st, "module", w);
            step.node = need_string(st, "node", w);
            if (st.contains("kinds")) {
                if (!st["kinds"].is_array()) throw ConfigError(w + ".kinds: expected an array");
                for (size_t q = 0; q < st["kinds"].size(); q++)
                    step.kinds.push_back(parse_kind(st["kinds"][q], w + ".kinds[" + std::to_string(q) + "]"));
            }
            if (st.contains("expansions_from_peer")) {
                const json &e = st["expansions_from_peer"];
                if (!e.is_array()) throw ConfigError(w + ".expansions_from_peer: expected an array of kinds");
                for (size_t q = 0; q < e.size(); q++)
                    step.expansions_from_peer.push_back(
                        parse_kind(e[q], w + ".expansions_from_peer[" + std::to_string(q) + "]"));
            }
            if (st.contains("copy")) {
                if (!st["copy"].is_boolean()) throw ConfigError(w + ".copy: expected true or false");
                step.copy = st["copy"].get<bool>();
            }
            route.steps.push_back(step);
        }
        bool targets = std::any_of(route.steps.begin(), route.steps.end(),
                                   [](const RouteStep &st) { return st.node == "target"; });
        if (targets && !route.start.target_from_command)
            throw ConfigError(where + ": a step runs on \"target\" but start.target does not say where it comes from");
        t.routes_.push_back(route);
    }
    return t;
}

int RouteTable::find(const std::string &name) const {
    for (size_t i = 0; i < routes_.size(); i++)
        if (routes_[i].name == name) return int(i);
    return -1;
}

int RouteTable::match_start(const std::string &from, int type, int subtype, const std::string &cmd,
                            const std::function<bool(const std::string &)> &holds) const {
    for (size_t i = 0; i < routes_.size(); i++) {
        const RouteStart &s = routes_[i].start;
        if (s.from != from) continue;
        if (s.kind && (s.kind->first != type || s.kind->second != subtype)) continue;
        if (s.cmd && *s.cmd != cmd) continue;
        if (holds && s.node != "client" && !holds(s.node)) continue;
        return int(i);
    }
    return -1;
}

int RouteTable::next_step(int route, int step, int type, int subtype) const {
    if (route < 0 || size_t(route) >= routes_.size()) return -1;
    const auto &steps = routes_[size_t(route)].steps;
    for (size_t i = size_t(step + 1); i < steps.size(); i++)
        if (!steps[i].copy && steps[i].takes(type, subtype)) return int(i);
    return -1;
}

std::vector<int> RouteTable::copy_steps(int route, int step, int next, int type, int subtype) const {
    std::vector<int> out;
    if (route < 0 || size_t(route) >= routes_.size()) return out;
    const auto &steps = routes_[size_t(route)].steps;
    size_t end = next < 0 ? steps.size() : size_t(next);
    for (size_t i = size_t(step + 1); i < end && i < steps.size(); i++)
        if (steps[i].copy && steps[i].takes(type, subtype)) out.push_back(int(i));
    return out;
}

int RouteTable::last_moving_step(int route, int step) const {
    const auto &steps = routes_.at(size_t(route)).steps;
    while (step >= 0 && steps[size_t(step)].copy) step--;
    return step;
}

}  // namespace tb
