// trustbusctl nodes: the server's attestation records of its client nodes (docs/attestation.md).
#include "nodes.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <map>
#include <thread>

#include <openssl/evp.h>

#include <hex_text.h>
#include <key_root.h>
#include <jws.h>
#include <peer_kinds.h>
#include <trust_standing.h>

using nlohmann::json;

namespace trustbusctl {

namespace {

// Serves the `nodes` verbs entirely through the request function its caller passes, keeping
// nothing between calls. run_nodes strips the flags and picks the verb; gather then joins several
// store lists and the server's status into one map of NodeView by uuid, and find_node resolves the
// typed word in that map. Listing renders the map as a table or as JSON from the same small
// helpers. Approving and revoking send a command and judge the outcome its route ended with, while
// result and history fetch further records by the full uuid. A word that fits no single node, or a
// refused list, surfaces as UsageError.
constexpr const char *kKeyKind = "13120,2", *kEnrollKind = "13120,3", *kTrustKind = "13120,4",
                     *kHistoryKind = "13120,5", *kChallengeKind = "13120,11", *kRootKind = "13120,12",
                     *kClockKind = "13120,13", *kRebootKind = "13120,14";

// The stored fields sit one level down in the elements returned, so callers read r["record"]. A
// refused list throws, which keeps it apart from an empty one: no records then means that the
// store holds none of this kind.
json records_of(const Request &request, const char *kind) {
    json r = request(json{{"op", "store_list"}, {"kind", kind}});
    if (!r.value("ok", false)) throw UsageError(r.value("error", std::string("store_list failed")));
    return r["records"];
}

// One node as the server knows it: its offer, its attestation record, its configured name, its
// enrolled key's fingerprint and root, and what it offers while that waits.
struct NodeView {
    // name is empty when the server's status lists no peer under this node's address or uuid.
    std::string uuid, address, name;
    // Null until gather meets such a record. A node can have an offer without an attestation
    // record, so the helpers test is_null() before they read a part.
    json enroll, trust;
    std::string key_fingerprint;  // SM3 of the enrolled key, in hex; empty without one
    // root survives gather only while its key_id equals key_fingerprint. offer_root is not matched
    // there: offer_json compares it with the pending key when it is shown.
    json root, offer_root, challenge;
    json clock;  // the TPM clock of its last verified TPM quote
};

// Hashes the decoded key bytes, not their hex text. Bad hex or a failed digest gives the empty
// string, which the helpers below read as no enrolled key. Root records carry their key_id in the
// same form, since gather and offer_json compare the two as plain text.
std::string fingerprint_of(const std::string &key_hex) {
    std::string raw;
    // Sized for the largest digest OpenSSL offers; SM3 sets len to 32, so the fingerprint has 64
    // hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!hex_bytes(key_hex, raw) ||
        EVP_Digest(raw.data(), raw.size(), digest, &len, EVP_sm3(), nullptr) != 1)
        return "";
    return hex_text(digest, len);
}

// Finds or creates the entry, so a node known just by a challenge, key, root or clock record still
// gets its row. The address changes only when the record has one, which keeps what an earlier list
// gave. The reference stays valid while nodes are added, because std::map does not move its
// elements.
NodeView &view_of(std::map<std::string, NodeView> &nodes, const json &record) {
    NodeView &n = nodes[record["node_uuid"]];
    n.uuid = record["node_uuid"];
    if (record.contains("address")) n.address = record["address"];
    return n;
}

// Makes one status request and six list requests, so the result is no single snapshot: a record
// written in between can show in one part of a node and not in another.
std::map<std::string, NodeView> gather(const Request &request) {
    std::map<std::string, std::string> names;  // address or uuid -> configured peer name
    json status = request(json{{"op", "status"}});
    for (const json &p : status.value("peers", json::array())) {
        // A peer is entered under both keys because a node may match by its address or by its
        // uuid. An answer without peers leaves the nodes unnamed instead of failing.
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
    // Read after the enrolments, and both set the address: where the two records differ, the
    // attestation record's address stands unless a later list brings another.
    for (const json &t : records_of(request, kTrustKind)) {
        NodeView &n = nodes[t["record"]["node_uuid"]];
        n.uuid = t["record"]["node_uuid"];
        n.address = t["record"]["address"];
        n.trust = t["record"];
    }
    for (const json &c : records_of(request, kChallengeKind)) view_of(nodes, c["record"]).challenge = c["record"];
    // The fingerprints must be in place before the roots are checked further down, since that
    // check compares each root's key_id with them.
    for (const json &k : records_of(request, kKeyKind))
        view_of(nodes, k["record"]).key_fingerprint = fingerprint_of(k["record"].value("key_der", ""));
    // One list brings both the root of the enrolled key and the root of a key on offer, so a node
    // can have the two at once. of_offer sorts them, which keeps the evidence for an offered key
    // from being shown for the one in force.
    for (const json &r : records_of(request, kRootKind)) {
        NodeView &n = view_of(nodes, r["record"]);
        (r["record"].value("of_offer", 0) == KEY_ROOT_OF_OFFER ? n.offer_root : n.root) = r["record"];
    }
    for (const json &c : records_of(request, kClockKind)) view_of(nodes, c["record"]).clock = c["record"];
    // A root record of another key than the one in force roots nothing.
    for (auto &[uuid, n] : nodes)
        if (!n.root.is_null() && n.root.value("key_id", "") != n.key_fingerprint) n.root = nullptr;
    // Names come last because they depend on the address the lists above settled on. The address
    // is tried first, and the uuid is looked up only when no peer was entered under that address.
    for (auto &[uuid, n] : nodes) {
        auto it = names.count(n.address) ? names.find(n.address) : names.find(uuid);
        n.name = it != names.end() ? it->second : "";
    }
    return nodes;
}

// NODE is a configured peer name, or the beginning (8 hex digits at least) of a uuid or address.
const NodeView &find_node(const std::map<std::string, NodeView> &nodes, const std::string &word) {
    // Goes through the whole map rather than stop at the first match, so an ambiguous word is
    // refused instead of being settled by uuid order. The result refers into `nodes`, which must
    // therefore outlive it.
    const NodeView *found = nullptr;
    for (const auto &[uuid, n] : nodes) {
        // rfind with position 0 tests the start of the string only. A word of 7 characters can
        // match just as a name; with 8 it can also match as a prefix.
        bool prefix = word.size() >= 8 && (uuid.rfind(word, 0) == 0 || n.address.rfind(word, 0) == 0);
        if (n.name == word || prefix) {
            // A node whose uuid and address both begin with the word counts once, as both are
            // tested in the same turn. A word that is one node's name and the beginning of
            // another's uuid ends here.
            if (found) throw UsageError("'" + word + "' names more than one node");
            found = &n;
        }
    }
    if (!found) throw UsageError("no node '" + word + "' has offered a quote key to this server");
    return *found;
}

// The enrolment record wins over the challenge: a node with an approved key that is activating a
// new one still reads "approved", and the new key shows up through offer_json. "activating" is
// thus for a node with a challenge and no enrolment record.
const char *enroll_state(const json &enroll, const json &challenge = nullptr) {
    if (enroll.is_null()) return challenge.is_null() ? "-" : "activating";
    switch (enroll.value("state", 0)) {
    case ENROLL_PENDING: return "pending";
    case ENROLL_APPROVED: return "approved";
    case ENROLL_REVOKED: return "revoked";
    default: return "offered";
    }
}

// A node without an attestation record is told apart from one whose record holds no verdict yet;
// the latter still goes through standing_from, with its second argument false. good_until and
// `now` go in beside the verdict, so the standing belongs to the moment asked about.
std::string standing(const json &trust, uint32_t now) {
    if (trust.is_null()) return "not attested";
    int verdict = trust.value("last_verdict", int(TRUST_NO_VERDICT));
    return peer::standing_name(peer::standing_from(verdict, verdict != TRUST_NO_VERDICT,
                                                   trust.value("good_until", 0u), now));
}

// A time of 0 means that it has not happened. Both values are unsigned, so a bare subtraction
// would wrap when `then` lies ahead of this machine's clock: now 100 and then 105 gives "0 s ago",
// not 4294967291.
std::string age(uint32_t then, uint32_t now) {
    if (!then) return "never";
    return std::to_string(now >= then ? now - then : 0) + " s ago";
}

// Three values are states rather than results and get words; other verdicts are shown as their
// number.
std::string verdict_text(int v) {
    if (v == TRUST_NO_VERDICT) return "none";
    if (v == TRUST_NO_ANSWER) return "no answer";
    if (v == TRUST_REVOKED) return "revoked";
    return std::to_string(v);
}

// "-" stands for no enrolled key. A key whose root record is absent, or was dropped by gather for
// naming another key, is named as root 0.
std::string root_of(const NodeView &n) {
    return n.key_fingerprint.empty() ? "-" : peer::root_name(n.root.is_null() ? 0 : n.root.value("root", 0));
}
std::string class_of(const NodeView &n) {
    // Without a root record the key is classed as software: nothing here calls it a TPM key unless
    // a record says so.
    if (n.key_fingerprint.empty()) return "-";
    return peer::class_name(n.root.is_null() ? KEY_CLASS_SOFTWARE : n.root.value("key_class", 0));
}

// Either a subject or a serial is enough to count as a certificate, so one with an empty subject
// still shows. Null turns into "no EK certificate" in ek_text.
json ek_json(const json &r) {
    if (r.is_null() || (r.value("ek_subject", "").empty() && r.value("ek_serial", "").empty())) return nullptr;
    return json{{"subject", r.value("ek_subject", "")}, {"issuer", r.value("ek_issuer", "")},
                {"serial", r.value("ek_serial", "")}};
}

// The key a node offers while it waits (for an operator or its credential), or null.
json offer_json(const NodeView &n) {
    bool pending = !n.enroll.is_null() && n.enroll.value("state", 0) == ENROLL_PENDING;
    // A challenge goes before a pending enrolment, so with both present the activating key is the
    // one reported. Its class is set to tpm here without consulting offer_root, which is read for
    // a pending key only.
    if (!n.challenge.is_null()) {
        return json{{"state", "activating"}, {"fingerprint", fingerprint_of(n.challenge.value("key", ""))},
                    {"class", "tpm"}, {"ek", ek_json(n.challenge)}};
    }
    if (!pending) return nullptr;
    std::string fp = fingerprint_of(n.enroll.value("key_der", ""));
    // Evidence counts only for the very key on offer. When the root record names another key, the
    // offer falls back to class software with no EK certificate, so an operator does not weigh one
    // key by another key's papers.
    bool evidence = !n.offer_root.is_null() && n.offer_root.value("key_id", "") == fp;
    return json{{"state", "pending"}, {"fingerprint", fp},
                {"class", peer::class_name(evidence ? n.offer_root.value("key_class", 0) : KEY_CLASS_SOFTWARE)},
                {"ek", evidence ? ek_json(n.offer_root) : json(nullptr)}};
}

json node_json(const NodeView &n, uint32_t now) {
    // A node without a clock record gets 0 for reboots and last_reboot, which in JSON reads like a
    // TPM that has shown no reboot; the table prints "-" for it instead.
    json j{{"name", n.name}, {"node_uuid", n.uuid}, {"address", n.address}, {"key", enroll_state(n.enroll, n.challenge)},
           {"standing", standing(n.trust, now)}, {"root", root_of(n)}, {"class", class_of(n)},
           {"key_fingerprint", n.key_fingerprint}, {"ek", ek_json(n.root)}, {"offer", offer_json(n)},
           {"reboots", n.clock.is_null() ? 0 : n.clock.value("reboots", 0)},
           {"last_reboot", n.clock.is_null() ? 0u : n.clock.value("last_reboot", 0u)}};
    // These six fields are left out, not set to null, for a node without an attestation record, so
    // a reader of the JSON has to test for them. n.trust is const here, and operator[] on a const
    // json requires the key to exist.
    if (!n.trust.is_null())
        for (const char *f : {"pcr_index", "last_attempt", "last_verdict", "last_good", "good_until", "failures"})
            j[f] = n.trust[f];
    return j;
}

std::string ek_text(const json &ek) {
    if (ek.is_null()) return "no EK certificate";
    return "EK certificate subject \"" + ek.value("subject", "") + "\", issuer \"" + ek.value("issuer", "") +
           "\", serial " + ek.value("serial", "");
}

// Under a node's row: its enrolled key's fingerprint beside what roots it, and the key it offers.
void print_keys(const NodeView &n) {
    // The row shows the first 16 digits of a fingerprint; node_json gives it whole. This line and
    // the next one are independent, so a node with an enrolled key that offers another gets both.
    if (!n.key_fingerprint.empty())
        printf("%-12s key %.16s  %s\n", "", n.key_fingerprint.c_str(), ek_text(ek_json(n.root)).c_str());
    json offer = offer_json(n);
    if (!offer.is_null())
        printf("%-12s offered key %.16s (%s, class %s)  %s\n", "", offer.value("fingerprint", "").c_str(),
               offer.value("state", "").c_str(), offer.value("class", "").c_str(), ek_text(offer["ek"]).c_str());
}

int list(const Request &request, bool as_json) {
    // Taken once, so that the rows are all judged and aged against the same moment.
    uint32_t now = uint32_t(std::time(nullptr));
    auto nodes = gather(request);
    if (as_json) {
        json out = json::array();
        for (const auto &[uuid, n] : nodes) out.push_back(node_json(n, now));
        printf("%s\n", out.dump(2).c_str());
        return 0;
    }
    printf("%-12s %-17s %-9s %-13s %-14s %-12s %-14s %-9s %-10s %-9s %s\n", "NODE", "UUID", "KEY", "STANDING",
           "LAST ATTEMPT", "LAST VERDICT", "LAST GOOD", "FAILURES", "ROOT", "CLASS", "REBOOTS");
    for (const auto &[uuid, n] : nodes) {
        const json &t = n.trust;
        bool attested = !t.is_null();
        // No clock record gives "-", a record without reboots gives "0", and two reboots with the
        // last one 90 seconds back give "2 (last 90 s ago)".
        std::string reboots = n.clock.is_null() ? "-" : std::to_string(n.clock.value("reboots", 0));
        if (!n.clock.is_null() && n.clock.value("reboots", 0) > 0) reboots += " (last " + age(n.clock.value("last_reboot", 0u), now) + ")";
        // The uuid is cut to 14 digits plus three dots, which fills its 17 columns. The c_str()
        // pointers refer to temporary strings that live until the printf statement ends, so they
        // must not be moved into variables without keeping the strings too.
        printf("%-12s %-17s %-9s %-13s %-14s %-12s %-14s %-9s %-10s %-9s %s\n", n.name.empty() ? "?" : n.name.c_str(),
               (uuid.substr(0, 14) + "...").c_str(), enroll_state(n.enroll, n.challenge), standing(t, now).c_str(),
               attested ? age(t.value("last_attempt", 0u), now).c_str() : "-",
               attested ? verdict_text(t.value("last_verdict", 0)).c_str() : "-",
               attested ? age(t.value("last_good", 0u), now).c_str() : "-",
               attested ? std::to_string(t.value("failures", 0)).c_str() : "-", root_of(n).c_str(),
               class_of(n).c_str(), reboots.c_str());
        print_keys(n);
    }
    return 0;
}

// The node NODE names, waiting up to `wait_s` seconds for its offer to arrive (a node just
// started offers its key once its link is up).
NodeView wait_for_node(const Request &request, const std::string &word, double wait_s) {
    // steady_clock keeps the wait right when the system time is set meanwhile. The deadline is
    // tested after a failed lookup, so even a wait of 0 looks once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
    for (;;) {
        // Stands outside the try on purpose of effect: a store list the server refuses ends the
        // wait at once, while a failed lookup, be the word unknown or ambiguous, is tried again.
        auto nodes = gather(request);
        try {
            // Returned as a copy, since find_node's reference points into a map that ends with
            // this turn of the loop.
            return find_node(nodes, word);
        } catch (const UsageError &) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Sends the server a command about one node (its uuid as the text) and prints the outcome
// its route ended with; 0 when the outcome is one of `done`, 3 when no such node turned up
// within `wait_s`.
int node_command(const Request &request, const std::string &word, const char *command, const char *what,
                 std::initializer_list<const char *> done, double wait_s = 0) {
    NodeView n;
    try {
        n = wait_for_node(request, word, wait_s);
    } catch (const UsageError &e) {
        // Without a wait the error goes on as a wrong use, which main turns into exit code 2.
        // After a wait it becomes 3, so a script can tell a node that did not turn up from a bad
        // call.
        if (wait_s <= 0) throw;
        fprintf(stderr, "trustbusctl: %s (waited %g s)\n", e.what(), wait_s);
        return 3;
    }
    // Sends the full uuid rather than the typed word, so the server acts on the very node that was
    // resolved here.
    json r = request(json{{"op", "cmd"}, {"name", command}, {"value", n.uuid}, {"wait_ms", 5000}});
    // An accepted command is not yet an outcome: without `ended` nothing says what the route
    // returned, so this counts as a failure.
    if (!r.value("ok", false) || !r.contains("ended")) {
        fprintf(stderr, "trustbusctl: the server did not answer the %s: %s\n", what, r.dump().c_str());
        return 1;
    }
    std::string outcome = r["ended"]["records"][0].value("return_value", "");
    printf("%s: %s\n", n.name.empty() ? n.uuid.c_str() : n.name.c_str(), outcome.c_str());
    // The outcome is compared as whole text. One that is not in `done` is still printed but exits
    // 1, as does the empty text left by a missing return_value.
    return std::find(done.begin(), done.end(), outcome) != done.end() ? 0 : 1;
}

int approve(const Request &request, const std::string &word, double wait_s) {
    // "already approved" counts as done, so repeating an approval succeeds.
    return node_command(request, word, "node_approve", "approval", {"approved", "already approved"}, wait_s);
}

// Revokes the node's quote key on the server: its users are signed off and the subscribed
// nodes told (attestation.md).
int revoke(const Request &request, const std::string &word) {
    // Passes no wait, so a word that fits no node throws at once and does not lead to code 3.
    return node_command(request, word, "node_revoke", "revocation", {"revoked"});
}

// The node's last signed attestation result: the token, or with --json the token, its
// header and claims decoded, and the public key that checks it.
int result(const Request &request, const std::string &word, bool as_json) {
    auto nodes = gather(request);
    const NodeView &n = find_node(nodes, word);
    // The word may be a name or a prefix, so the store is asked by the uuid it resolved to. gather
    // does not read this kind, which is why it is fetched here.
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
    // The token has the form header.claims.signature. For "aa.bbb.cc" dot1 is 2 and dot2 is 6, so
    // the header is the first 2 characters and the claims are the 3 from position 3. With no dot
    // at all, dot1 + 1 wraps to 0 and the second search fails too, so testing dot2 alone covers
    // both.
    size_t dot1 = token.find('.'), dot2 = token.find('.', dot1 + 1);
    std::string header, claims;
    if (dot2 != std::string::npos && peer::jws::base64url_decode(token.substr(0, dot1), header) &&
        peer::jws::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1), claims)) {
        // With its last argument false, parse gives a discarded value for text that is not JSON
        // instead of throwing. A token that does not split or decode is still printed, just
        // without header and claims.
        out["header"] = json::parse(header, nullptr, false);
        out["claims"] = json::parse(claims, nullptr, false);
    }
    printf("%s\n", out.dump(2).c_str());
    return 0;
}

// gmtime makes the text UTC, as the table headings say. The text takes 19 characters and its
// terminator, well within the buffer; a time of 0 comes out as 1970-01-01 00:00:00.
std::string time_text(uint32_t t) {
    time_t tt = time_t(t);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", gmtime(&tt));
    return buf;
}

// The node's reboot events, as its TPM's quotes showed them, after its chain.
void print_reboots(const Request &request, const NodeView &n) {
    std::vector<json> events;
    for (const json &r : records_of(request, kRebootKind))
        if (r["record"]["node_uuid"] == n.uuid) events.push_back(r["record"]);
    // A node without reboot events gets no heading either, so its history ends with the chain.
    if (events.empty()) return;
    // Sorted here instead of relying on the order of the store's list. The numbers compare as
    // numbers, so 10 comes after 9.
    std::sort(events.begin(), events.end(), [](const json &a, const json &b) { return a["seq"] < b["seq"]; });
    printf("\n%-5s %-20s %-8s %-4s %-16s %s\n", "BOOT", "TIME (UTC)", "REBOOT", "PCR", "TPM CLOCK (MS)",
           "REGISTERED VALUES");
    for (const json &e : events) {
        // The 64-bit clock is stored as two 32-bit halves. The cast must come before the shift,
        // which would otherwise push the high half out of a 32-bit value: high 1 and low 5 give
        // 4294967301.
        uint64_t clock = uint64_t(e.value("clock_high", 0u)) << 32 | e.value("clock_low", 0u);
        printf("%-5d %-20s %-8s %-4d %-16llu %s\n", e.value("seq", 0), time_text(e.value("at", 0u)).c_str(),
               e.value("kind", 0) == REBOOT_RESET ? "reset" : "restart", e.value("pcr_index", 0),
               (unsigned long long)clock, e.value("reregistered", 0) ? "registered anew" : "compared");
    }
}

int history(const Request &request, const std::string &word, bool as_json) {
    auto nodes = gather(request);
    const NodeView &n = find_node(nodes, word);
    std::vector<json> links;
    for (const json &h : records_of(request, kHistoryKind))
        if (h["record"]["node_uuid"] == n.uuid) links.push_back(h["record"]);
    std::sort(links.begin(), links.end(), [](const json &a, const json &b) { return a["seq"] < b["seq"]; });
    // The JSON form holds the chain's links alone; reboot events are printed only with the table.
    if (as_json) {
        printf("%s\n", json(links).dump(2).c_str());
        return 0;
    }
    printf("%-5s %-20s %-17s %-17s %-4s %-17s %-7s %s\n", "SEQ", "TIME (UTC)", "NONCE", "REPORT", "PCR", "VALUE",
           "VERIFY", "VERDICT");
    // Shortens a hex field to 16 digits for its 17-column cell. get throws when the field is not a
    // string, so the record must hold these fields as text.
    auto cut = [](const json &hex) { return hex.get<std::string>().substr(0, 16); };
    for (const json &h : links)
        printf("%-5d %-20s %-17s %-17s %-4d %-17s %-7d %s\n", h.value("seq", 0), time_text(h.value("at", 0u)).c_str(),
               cut(h["nonce"]).c_str(), cut(h["report_uuid"]).c_str(), h.value("pcr_index", 0),
               cut(h["pcr_value"]).c_str(), h.value("verify_result", 0), verdict_text(h.value("verdict", 0)).c_str());
    print_reboots(request, n);
    return 0;
}

}  // namespace

const char *kNodesHelp =
    "usage: trustbusctl --node SERVER_DIR nodes [--json]\n"
    "       trustbusctl --node SERVER_DIR nodes approve NODE [--wait SECONDS]\n"
    "       trustbusctl --node SERVER_DIR nodes history NODE [--json]\n"
    "       trustbusctl --node SERVER_DIR nodes revoke NODE\n"
    "       trustbusctl --node SERVER_DIR nodes result NODE [--json]\n"
        "Lists the nodes that offered a quote key to the server: the key's state (activating,\n"
    "pending, approved, revoked), the node's standing (good, failing, stale, unknown), its last\n"
    "attempt, last verdict, last good quote and failures in a row, what rooted its key (ek_ca,\n"
    "operator, first_use), the key's class (tpm, software) and the reboots its TPM's quotes showed;\n"
    "under each row the key's fingerprint beside its EK certificate's subject, issuer and serial,\n"
    "and a key it offers meanwhile. Approves a pending key (with --wait, waiting that long for\n"
    "the node's offer to arrive; exit 3 when it does not); revokes a key (the node's users are\n"
    "signed off, subscribed nodes told); prints a node's last signed attestation result (an EAR,\n"
    "a JWT signed ES256); shows a node's nonce, report and verdict chain and its reboots. NODE is\n"
    "a peer's configured name or the beginning of its uuid or address (8 hex digits at least).\n";

// Works on its own copy of the arguments and erases the options from it, so they may stand
// anywhere; what remains is the verb and its operand, matched by exact count.
int run_nodes(std::vector<std::string> args, const Request &request) {
    auto flag = std::find(args.begin(), args.end(), "--json");
    bool as_json = flag != args.end();
    // Erased before --wait is searched for, because erasing from a vector invalidates iterators at
    // and after that place.
    if (as_json) args.erase(flag);
    double wait_s = 0;
    if (auto w = std::find(args.begin(), args.end(), "--wait"); w != args.end()) {
        // stod reports how many characters it used, and the whole argument must have been: "5s"
        // uses 1 of 2 and is refused, and "abc" throws, leaving 0 of 3. The range test is written
        // as a negation so that "nan", which fails every comparison, is refused as well.
        size_t used = 0;
        try {
            if (w + 1 != args.end()) wait_s = std::stod(*(w + 1), &used);
        } catch (const std::exception &) {
        }
        if (w + 1 == args.end() || used != (w + 1)->size() || !(wait_s >= 0 && wait_s <= 3600))
            throw UsageError("--wait needs SECONDS from 0 to 3600");
        args.erase(w, w + 2);
    }
    if (args.empty() && wait_s <= 0) return list(request, as_json);
    if (args.empty()) throw UsageError("--wait is for nodes approve NODE");
    // Has to come before the test for a leftover wait, since approve is the one verb that accepts
    // it.
    if (args[0] == "approve" && args.size() == 2 && !as_json) return approve(request, args[1], wait_s);
    if (wait_s > 0) throw UsageError("--wait is for nodes approve NODE");
    if (args[0] == "history" && args.size() == 2) return history(request, args[1], as_json);
    if (args[0] == "revoke" && args.size() == 2 && !as_json) return revoke(request, args[1]);
    if (args[0] == "result" && args.size() == 2) return result(request, args[1], as_json);
    throw UsageError("usage: nodes [--json] | nodes approve NODE [--wait SECONDS] | nodes revoke NODE | nodes result NODE [--json] | "
                     "nodes history NODE [--json]");
}

std::string node_uuid_of(const Request &request, const std::string &word) {
    // The uuid is copied out before the temporary map goes away at the end of the statement.
    return find_node(gather(request), word).uuid;
}

// From {"x", "--node", "n1", "y"} this returns "@n1" and leaves {"x", "y"}. It stops at the first
// --node, so a second one stays among the arguments.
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
