/*
 * Collects counters from a node's modules, network links, audit trail, log and store into one JSON
 * object, and renders such an object as Prometheus text. The two steps meet only in that JSON: the
 * text renderer never touches the node, so the keys one function writes are the keys the other
 * looks up, and a rename has to be made on both sides.
 */
#include "control/metrics.h"

#include "network/network.h"

namespace tb {

using nlohmann::json;

json node_metrics(Node &node) {
    json modules = json::object();
    for (const auto &m : node.modules()) {
        // Relaxed loads make each number valid on its own but not consistent with its neighbours:
        // a message handled during the walk may show in one counter and not yet in another.
        const ModuleCounters &c = m->counters;
        modules[m->name] = {{"received", c.received.load(std::memory_order_relaxed)},
                            {"sent", c.sent.load(std::memory_order_relaxed)},
                            {"dropped", c.dropped.load(std::memory_order_relaxed)},
                            {"handler_errors", c.handler_errors.load(std::memory_order_relaxed)},
                            {"queue_depth", m->queue.size()},
                            {"loop", m->frame ? "host" : "module"}};
    }
    json peers = json::object();
    // A node may have no network; peers then stays an empty object rather than being absent, which
    // prometheus_text needs because it indexes "peers" without a fallback.
    if (Network *net = node.network())
        for (const Network::LinkState &l : net->links())
            peers[l.peer] = {{"up", l.up}, {"queued", l.queued}, {"handovers", l.handovers}};
    json events = json::object();
    for (const auto &[key, n] : node.audit().counts()) events[key] = n;
    return json{{"node", node.name()}, {"modules", modules}, {"peers", peers},
                {"dropped", node.drops()}, {"events", events},
                {"log_buffer_full", node.log().buffer_full_count()}, {"store", node.store().stats().to_json()}};
}

namespace {

// A label value with Prometheus' escapes.
std::string label(const std::string &v) {
    std::string out;
    for (char c : v) {
        // Escaping goes character by character over the input, so an added backslash is not
        // escaped again: a"b becomes a\"b.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

// "node", "modules", "peers", "dropped" and "events" must be present, since indexing a const json
// by a missing key is undefined; only "log_buffer_full" and "store" have defaults.
std::string prometheus_text(const json &m) {
    std::string out;
    std::string node = "node=\"" + label(m["node"].get<std::string>()) + "\"";
    const std::pair<const char *, const char *> module_series[] = {
        {"received", "counter"}, {"sent", "counter"}, {"dropped", "counter"},
        {"handler_errors", "counter"}, {"queue_depth", "gauge"}};
    for (const auto &[field, type] : module_series) {
        // Counters take the _total suffix and gauges do not: "received" gives
        // trustbus_module_received_total, "queue_depth" gives trustbus_module_queue_depth.
        std::string name = std::string("trustbus_module_") + field + (std::string(type) == "counter" ? "_total" : "");
        out += "# TYPE " + name + " " + type + "\n";
        for (const auto &[module, c] : m["modules"].items())
            out += name + "{" + node + ",module=\"" + label(module) + "\"} " + c[field].dump() + "\n";
    }
    out += "# TYPE trustbus_peer_up gauge\n";
    // The peers are walked once per series because the format wants all samples of a metric
    // together under its TYPE line. The flag is written as 1 or 0 since a JSON dump would give
    // true or false, which is no sample value.
    for (const auto &[peer, p] : m["peers"].items())
        out += "trustbus_peer_up{" + node + ",peer=\"" + label(peer) + "\"} " + (p["up"].get<bool>() ? "1" : "0") + "\n";
    out += "# TYPE trustbus_peer_queued gauge\n";
    for (const auto &[peer, p] : m["peers"].items())
        out += "trustbus_peer_queued{" + node + ",peer=\"" + label(peer) + "\"} " + p["queued"].dump() + "\n";
    out += "# TYPE trustbus_peer_handovers gauge\n";
    for (const auto &[peer, p] : m["peers"].items())
        out += "trustbus_peer_handovers{" + node + ",peer=\"" + label(peer) + "\"} " + p["handovers"].dump() + "\n";
    out += "# TYPE trustbus_dropped_total counter\ntrustbus_dropped_total{" + node + "} " + m["dropped"].dump() + "\n";
    out += "# TYPE trustbus_log_buffer_full_total counter\ntrustbus_log_buffer_full_total{" + node + "} " +
           m.value("log_buffer_full", json(0)).dump() + "\n";
    out += "# TYPE trustbus_events_total counter\n";
    for (const auto &[key, n] : m["events"].items()) {
        // The key splits at its first space: "a b c" gives event "a" and outcome "b c". Without a
        // space the whole key is the event and the outcome is empty.
        size_t sp = key.find(' ');
        out += "trustbus_events_total{" + node + ",event=\"" + label(key.substr(0, sp)) + "\",outcome=\"" +
               label(sp == std::string::npos ? "" : key.substr(sp + 1)) + "\"} " + n.dump() + "\n";
    }
    // Held in a named variable because items() only refers to its json; looping over the temporary
    // from value() directly would leave that reference dangling. The field names go into metric
    // names unescaped, so they must be legal there.
    const json store = m.value("store", json::object());
    for (const auto &[field, n] : store.items())
        out += "# TYPE trustbus_store_" + field + "_total counter\ntrustbus_store_" + field + "_total{" + node + "} " +
               n.dump() + "\n";
    return out;
}

}  // namespace tb
