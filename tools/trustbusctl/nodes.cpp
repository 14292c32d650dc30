// trustbusctl nodes: the server's attestation records of its client nodes (docs/attestation.md).
#include "nodes.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include <hex_text.h>
#include <jws.h>
#include <peer_kinds.h>
#include <trust_standing.h>

using nlohmann::json;

namespace trustbusctl {

namespace {

constexpr const char *kEnrollKind = "13120,3", *kTrustKind = "13120,4", *kHistoryKind = "13120,5";

json records_of(const Request &request, const char *kind) {
    json r = request(json{{"op", "store_list"}, {"kind", kind}});
    if (!r.value("ok", false)) throw UsageError(r.value("error", std::string("store_list failed")));
    return r["records"];
}

// One node as the server knows it: its offer, its attestation record, its configured name.
struct NodeView {
    std::string uuid, address, name;
    json enroll, trust;
};

std::map<std::string, NodeView> gather(const Request &request) {
    std::map<std::string, std::string> names;  // address or uuid -> configured peer name
    json status = request(json{{"op", "status"}});
    for (const json &p : status.value("peers", json::array())) {
        names[p.value("address", "")] = p.value("name", "");
        names[p.value("uuid", "")] = p.value("name", "");
    }
    std::map<std::string, NodeView> nodes;
    for (const json &e : records_of(request, kEnrollKind)) {
        NodeView &n = nodes[e["record"]["node_uuid"]];
        n.uuid = e["record"]["node_uuid"];
        n.address = e["record"]["address"];
        n.enroll = e["record"];
    }
    for (const json &t : records_of(request, kTrustKind)) {
        NodeView &n = nodes[t["record"]["node_uuid"]];
        n.uuid = t["record"]["node_uuid"];
        n.address = t["record"]["address"];
        n.trust = t["record"];
    }
    for (auto &[uuid, n] : nodes) {
        auto it = names.count(n.address) ? names.find(n.address) : names.find(uuid);
        n.name = it != names.end() ? it->second : "";
    }
    return nodes;
}

// NODE is a configured peer name, or the beginning (8 hex digits at least) of a uuid or address.
const NodeView &find_node(const std::map<std::string, NodeView> &nodes, const std::string &word) {
    const NodeView *found = nullptr;
    for (const auto &[uuid, n] : nodes) {
        bool prefix = word.size() >= 8 && (uuid.rfind(word, 0) == 0 || n.address.rfind(word, 0) == 0);
        if (n.name == word || prefix) {
            if (found) throw UsageError("'" + word + "' names more than one node");
            found = &n;
        }
    }
    if (!found) throw UsageError("no node '" + word + "' has offered a quote key to this server");
    return *found;
}

const char *enroll_state(const json &enroll) {
    if (enroll.is_null()) return "-";
    switch (enroll.value("state", 0)) {
    case ENROLL_PENDING: return "pending";
    case ENROLL_APPROVED: return "approved";
    case ENROLL_REVOKED: return "revoked";
    default: return "offered";
    }
}

std::string standing(const json &trust, uint32_t now) {
    if (trust.is_null()) return "not attested";
    int verdict = trust.value("last_verdict", int(TRUST_NO_VERDICT));
    return peer::standing_name(peer::standing_from(verdict, verdict != TRUST_NO_VERDICT,
                                                   trust.value("good_until", 0u), now));
}

std::string age(uint32_t then, uint32_t now) {
    if (!then) return "never";
    return std::to_string(now >= then ? now - then : 0) + " s ago";
}

std::string verdict_text(int v) {
    if (v == TRUST_NO_VERDICT) return "none";
    if (v == TRUST_NO_ANSWER) return "no answer";
    if (v == TRUST_REVOKED) return "revoked";
    return std::to_string(v);
}

json node_json(const NodeView &n, uint32_t now) {
    json j{{"name", n.name}, {"node_uuid", n.uuid}, {"address", n.address}, {"key", enroll_state(n.enroll)},
           {"standing", standing(n.trust, now)}};
    if (!n.trust.is_null())
        for (const char *f : {"pcr_index", "last_attempt", "last_verdict", "last_good", "good_until", "failures"})
            j[f] = n.trust[f];
    return j;
}

int list(const Request &request, bool as_json) {
    uint32_t now = uint32_t(std::time(nullptr));
    auto nodes = gather(request);
    if (as_json) {
        json out = json::array();
        for (const auto &[uuid, n] : nodes) out.push_back(node_json(n, now));
        printf("%s\n", out.dump(2).c_str());
        return 0;
    }
    printf("%-12s %-17s %-9s %-13s %-14s %-12s %-14s %s\n", "NODE", "UUID", "KEY", "STANDING", "LAST ATTEMPT",
           "LAST VERDICT", "LAST GOOD", "FAILURES");
    for (const auto &[uuid, n] : nodes) {
        const json &t = n.trust;
        bool attested = !t.is_null();
        printf("%-12s %-17s %-9s %-13s %-14s %-12s %-14s %s\n", n.name.empty() ? "?" : n.name.c_str(),
               (uuid.substr(0, 14) + "...").c_str(), enroll_state(n.enroll), standing(t, now).c_str(),
               attested ? age(t.value("last_attempt", 0u), now).c_str() : "-",
               attested ? verdict_text(t.value("last_verdict", 0)).c_str() : "-",
               attested ? age(t.value("last_good", 0u), now).c_str() : "-",
               attested ? std::to_string(t.value("failures", 0)).c_str() : "-");
    }
    return 0;
}

// Sends the server a command about one node (its uuid as the text) and prints the outcome
// its route ended with; 0 when the outcome is one of `done`.
int node_command(const Request &request, const std::string &word, const char *command, const char *what,
                 std::initializer_list<const char *> done) {
    auto nodes = gather(request);
    const NodeView &n = find_node(nodes, word);
    json r = request(json{{"op", "cmd"}, {"name", command}, {"value", n.uuid}, {"wait_ms", 5000}});
    if (!r.value("ok", false) || !r.contains("ended")) {
        fprintf(stderr, "trustbusctl: the server did not answer the %s: %s\n", what, r.dump().c_str());
        return 1;
    }
    std::string outcome = r["ended"]["records"][0].value("return_value", "");
    printf("%s: %s\n", n.name.empty() ? n.uuid.c_str() : n.name.c_str(), outcome.c_str());
    return std::find(done.begin(), done.end(), outcome) != done.end() ? 0 : 1;
}

int approve(const Request &request, const std::string &word) {
    return node_command(request, word, "node_approve", "approval", {"approved", "already approved"});
}

// Revokes the node's quote key on the server: its users are signed off and the subscribed
// nodes told (attestation.md).
int revoke(const Request &request, const std::string &word) {
    return node_command(request, word, "node_revoke", "revocation", {"revoked"});
}

// The node's last signed attestation result: the token, or with --json the token, its
// header and claims decoded, and the public key that checks it.
int result(const Request &request, const std::string &word, bool as_json) {
    auto nodes = gather(request);
    const NodeView &n = find_node(nodes, word);
    json r = request(json{{"op", "store_get"}, {"kind", "13136,4"}, {"field", "node_uuid"}, {"value", n.uuid}});
    if (!r.value("ok", false) || !r.contains("record")) {
        fprintf(stderr, "trustbusctl: no attestation result has been issued for %s\n", word.c_str());
        return 1;
    }
    const json &rec = r["record"];
    std::string token = rec.value("token", "");
    if (!as_json) {
        printf("%s\n", token.c_str());
        return 0;
    }
    json out{{"node", n.name}, {"node_uuid", n.uuid}, {"seq", rec["seq"]}, {"token", token},
             {"public_key", rec.value("public_key", "")}};
    size_t dot1 = token.find('.'), dot2 = token.find('.', dot1 + 1);
    std::string header, claims;
    if (dot2 != std::string::npos && peer::jws::base64url_decode(token.substr(0, dot1), header) &&
        peer::jws::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1), claims)) {
        out["header"] = json::parse(header, nullptr, false);
        out["claims"] = json::parse(claims, nullptr, false);
    }
    printf("%s\n", out.dump(2).c_str());
    return 0;
}

std::string time_text(uint32_t t) {
    time_t tt = time_t(t);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", gmtime(&tt));
    return buf;
}

int history(const Request &request, const std::string &word, bool as_json) {
    auto nodes = gather(request);
    const NodeView &n = find_node(nodes, word);
    std::vector<json> links;
    for (const json &h : records_of(request, kHistoryKind))
        if (h["record"]["node_uuid"] == n.uuid) links.push_back(h["record"]);
    std::sort(links.begin(), links.end(), [](const json &a, const json &b) { return a["seq"] < b["seq"]; });
    if (as_json) {
        printf("%s\n", json(links).dump(2).c_str());
        return 0;
    }
    printf("%-5s %-20s %-17s %-17s %-4s %-17s %-7s %s\n", "SEQ", "TIME (UTC)", "NONCE", "REPORT", "PCR", "VALUE",
           "VERIFY", "VERDICT");
    auto cut = [](const json &hex) { return hex.get<std::string>().substr(0, 16); };
    for (const json &h : links)
        printf("%-5d %-20s %-17s %-17s %-4d %-17s %-7d %s\n", h.value("seq", 0), time_text(h.value("at", 0u)).c_str(),
               cut(h["nonce"]).c_str(), cut(h["report_uuid"]).c_str(), h.value("pcr_index", 0),
               cut(h["pcr_value"]).c_str(), h.value("verify_result", 0), verdict_text(h.value("verdict", 0)).c_str());
    return 0;
}

}  // namespace

const char *kNodesHelp =
    "usage: trustbusctl --node SERVER_DIR nodes [--json]\n"
    "       trustbusctl --node SERVER_DIR nodes approve NODE\n"
    "       trustbusctl --node SERVER_DIR nodes history NODE [--json]\n"
    "       trustbusctl --node SERVER_DIR nodes revoke NODE\n"
    "       trustbusctl --node SERVER_DIR nodes result NODE [--json]\n"
    "Lists the nodes that offered a quote key to the server: the key's state (pending,\n"
    "approved, revoked), the node's standing (good, failing, stale, unknown), its last attempt, last\n"
    "verdict, last good quote and failures in a row; approves a pending key; revokes a key\n"
    "(the node's users are signed off, subscribed nodes told); prints a node's last signed\n"
    "attestation result (an EAR, a JWT signed ES256); shows a node's nonce, report and\n"
    "verdict chain. NODE is a peer's configured name or the beginning of\n"
    "its uuid or address (8 hex digits at least).\n";

int run_nodes(std::vector<std::string> args, const Request &request) {
    auto flag = std::find(args.begin(), args.end(), "--json");
    bool as_json = flag != args.end();
    if (as_json) args.erase(flag);
    if (args.empty()) return list(request, as_json);
    if (args[0] == "approve" && args.size() == 2 && !as_json) return approve(request, args[1]);
    if (args[0] == "history" && args.size() == 2) return history(request, args[1], as_json);
    if (args[0] == "revoke" && args.size() == 2 && !as_json) return revoke(request, args[1]);
    if (args[0] == "result" && args.size() == 2) return result(request, args[1], as_json);
    throw UsageError("usage: nodes [--json] | nodes approve NODE | nodes revoke NODE | nodes result NODE [--json] | "
                     "nodes history NODE [--json]");
}

std::string take_target(std::vector<std::string> &args) {
    for (size_t i = 0; i < args.size(); i++)
        if (args[i] == "--node") {
            if (i + 1 >= args.size()) throw UsageError("--node needs a node name");
            std::string target = "@" + args[i + 1];
            args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
            return target;
        }
    return {};
}

}  // namespace trustbusctl
