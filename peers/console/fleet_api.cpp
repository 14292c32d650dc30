#include "fleet_api.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>

#include <trustbus/host.h>

#include <hex_text.h>
#include <record_kinds.h>

#include "access.h"
#include "assets.h"
#include "key_root.h"
#include "policy_store.h"
#include "policy_write.h"
#include "peer_kinds.h"
#include "trust_standing.h"

namespace console {

using nlohmann::json;

namespace {

constexpr int kDeferred = 0;  // a handler's status when its reply comes later

uint32_t now_s() { return uint32_t(std::time(nullptr)); }
std::string hex(const BYTE *p, size_t n) { return hex_text(p, n); }

HttpResponse json_response(const json &j, int status = 200) {
    HttpResponse r;
    r.status = status;
    r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

// 64 hex digits into 32 bytes; false for anything else.
bool node_id(const std::string &text, std::string &raw) { return text.size() == 64 && hex_bytes(text, raw); }
const BYTE *bytes(const std::string &raw) { return reinterpret_cast<const BYTE *>(raw.data()); }

// A non-negative integer of at most `max`; false for anything else.
bool whole_number(const std::string &text, unsigned long long max, unsigned long long &out) {
    if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && out <= max;
}

const char *key_state(int state) {
    switch (state) {
    case ENROLL_PENDING: return "pending";
    case ENROLL_APPROVED: return "approved";
    case ENROLL_REVOKED: return "revoked";
    default: return "offered";
    }
}

template <typename Record>
std::vector<Record> all_of(int subtype) {
    std::vector<Record> out;
    for (void *r = memdb_get_first_record(DTYPE_TCM_BANK, subtype); r; r = memdb_get_next_record(DTYPE_TCM_BANK, subtype))
        out.push_back(*static_cast<Record *>(r));
    return out;
}

// A key's fingerprint, class and EK certificate, as trustbusctl nodes shows them, from the root
// record `r` about that very key (null: none, so the key is of the software class). False, and
// all null, when the key cannot be read.
bool add_key_facts(json &j, const BYTE *key_der, int key_size, const record_TCM_BANK_KEY_ROOT *r) {
    j["key_fingerprint"] = j["key_class"] = j["ek"] = nullptr;
    BYTE id[32];
    if (!key_der || calculate_context_sm3(key_der, key_size, id) != 0) return false;
    j["key_fingerprint"] = hex(id, 32);
    if (r && std::memcmp(r->key_id, id, 32) != 0) r = nullptr;  // a record of another key
    j["key_class"] = peer::class_name(r ? r->key_class : KEY_CLASS_SOFTWARE);
    auto text = [](const char *t) { return std::string(t ? t : ""); };
    if (r && (!text(r->ek_subject).empty() || !text(r->ek_serial).empty()))
        j["ek"] = {{"subject", text(r->ek_subject)}, {"issuer", text(r->ek_issuer)}, {"serial", text(r->ek_serial)}};
    return true;
}

// An offer, with what its evidence proves of the key offered.
json enrollment_json(const record_TCM_BANK_NODE_ENROLL &e) {
    json j{{"node_uuid", hex(e.node_uuid, 32)}, {"address", hex(e.address, 32)}, {"state", key_state(e.state)},
           {"offered_at", e.offered_at}, {"key_bytes", e.key_size}};
    add_key_facts(j, e.key_der, e.key_size, peer::stored_root(e.node_uuid, KEY_ROOT_OF_OFFER));
    return j;
}

// The enrolled key and what roots it (key_root.h): all null without a key.
void add_root(json &j, const BYTE *node) {
    DB_RECORD *k = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, "node_uuid", node);
    auto key = k ? static_cast<const record_TCM_BANK_QUOTE_KEY *>(k->record) : nullptr;
    const record_TCM_BANK_KEY_ROOT *r = key ? peer::enrolled_root(node) : nullptr;
    j["root"] = r ? json(peer::root_name(r->root)) : json(nullptr);
    if (!add_key_facts(j, key ? key->key_der : nullptr, key ? key->key_size : 0, r)) j["root"] = nullptr;
}

// A node as the fleet table shows it: its key's state and root and, once attested, its standing.
json node_json(const std::string &uuid, const record_TCM_BANK_NODE_ENROLL *e, const record_TCM_BANK_NODE_TRUST *t,
               uint32_t now) {
    json j{{"node_uuid", uuid}, {"address", nullptr}, {"key", e ? key_state(e->state) : "none"},
           {"offered_at", e ? json(e->offered_at) : json(nullptr)}, {"attested", t != nullptr},
           {"standing", t ? peer::standing_name(peer::standing_of(*t, now)) : "unknown"}};
    add_root(j, e ? e->node_uuid : t->node_uuid);
    if (e) j["address"] = hex(e->address, 32);
    if (!t) return j;
    j["address"] = hex(t->address, 32);
    j["pcr_index"] = t->pcr_index;
    j["last_attempt"] = t->last_attempt;
    j["last_verdict"] = t->last_verdict;
    j["last_good"] = t->last_good;
    j["good_until"] = t->good_until;
    j["failures"] = t->failures;
    j["answers"] = t->answers;
    j["since_last_quote_s"] = t->last_attempt ? json(now >= t->last_attempt ? now - t->last_attempt : 0) : json(nullptr);
    return j;
}

// Every node the server knows of, by uuid: those that offered a key and those it attests.
std::map<std::string, json> fleet(uint32_t now) {
    std::map<std::string, record_TCM_BANK_NODE_ENROLL> offers;
    std::map<std::string, record_TCM_BANK_NODE_TRUST> trusts;
    for (const auto &e : all_of<record_TCM_BANK_NODE_ENROLL>(SUBTYPE_TCM_BANK_NODE_ENROLL)) offers[hex(e.node_uuid, 32)] = e;
    for (const auto &t : all_of<record_TCM_BANK_NODE_TRUST>(SUBTYPE_TCM_BANK_NODE_TRUST)) trusts[hex(t.node_uuid, 32)] = t;
    std::map<std::string, json> out;
    for (const auto &[uuid, e] : offers) {
        auto t = trusts.find(uuid);
        out[uuid] = node_json(uuid, &e, t == trusts.end() ? nullptr : &t->second, now);
    }
    for (const auto &[uuid, t] : trusts)
        if (!out.count(uuid)) out[uuid] = node_json(uuid, nullptr, &t, now);
    return out;
}

std::string fixed_text(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

std::vector<record_TRUST_EVENT_POLICY> policy_versions() {
    std::vector<record_TRUST_EVENT_POLICY> out;
    for (void *r = memdb_get_first_record(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY); r;
         r = memdb_get_next_record(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY))
        out.push_back(*static_cast<record_TRUST_EVENT_POLICY *>(r));
    return out;
}

// When each stored policy version was added, oldest first: the chart marks them.
json policy_changes() {
    auto versions = policy_versions();
    std::sort(versions.begin(), versions.end(), [](const auto &a, const auto &b) {
        int names = strncmp(a.name, b.name, sizeof a.name);
        return a.stored_at != b.stored_at ? a.stored_at < b.stored_at : names != 0 ? names < 0 : a.version < b.version;
    });
    json out = json::array();
    for (const auto &v : versions)
        out.push_back({{"at", v.stored_at}, {"name", fixed_text(v.name, sizeof v.name)}, {"version", v.version}});
    return out;
}

std::vector<std::string> split_path(const std::string &path) {
    std::vector<std::string> out;
    size_t at = 1;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        out.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return out;
}

}  // namespace

HttpResponse error_response(int status, const std::string &why) { return json_response(json{{"error", why}}, status); }

bool FleetApi::load(std::string &error) {
    const std::map<std::string, Fn> handlers = {
        {"getPage", &FleetApi::asset},           {"getScript", &FleetApi::asset},
        {"getStyle", &FleetApi::asset},          {"getOpenApi", &FleetApi::asset},
        {"whoAmI", &FleetApi::whoami},           {"listNodes", &FleetApi::list_nodes},
        {"getNode", &FleetApi::get_node},        {"getNodeHistory", &FleetApi::node_history},
        {"getReport", &FleetApi::get_report},    {"listEnrollments", &FleetApi::list_enrollments},
        {"approveEnrollment", &FleetApi::approve}, {"revokeNode", &FleetApi::revoke},
        {"listAudit", &FleetApi::list_audit},        {"listPolicies", &FleetApi::list_policies},
        {"getPolicy", &FleetApi::get_policy},    {"addPolicy", &FleetApi::add_policy},
        {"deletePolicy", &FleetApi::delete_policy},
        {"streamAudit", &FleetApi::stream_audit}, {"getMetrics", &FleetApi::metrics},
        {"getPrometheusMetrics", &FleetApi::prometheus},
    };
    json doc = json::parse(openapi_document(), nullptr, false);
    if (!doc.is_object() || !doc.contains("paths")) {
        error = "openapi.json: not an OpenAPI document";
        return false;
    }
    std::set<std::string> used;
    for (const auto &[path, item] : doc["paths"].items()) {
        for (const auto &[method, op] : item.items()) {
            Op o;
            o.method = method;
            std::transform(o.method.begin(), o.method.end(), o.method.begin(), ::toupper);
            o.path = path;
            o.id = op.value("operationId", "");
            o.segments = split_path(path);
            for (const json &p : op.value("parameters", json::array()))
                if (p.value("in", "") == "query") o.query.push_back(p.value("name", ""));
            std::string need = op.value("x-role", "viewer");
            o.need = need == "none" ? Need::Nobody : need == "operator" ? Need::Operator : Need::Viewer;
            auto h = handlers.find(o.id);
            if (h == handlers.end()) {
                error = "openapi.json: " + o.method + " " + path + ": operationId '" + o.id + "' has no handler";
                return false;
            }
            o.fn = h->second;
            used.insert(o.id);
            ops_.push_back(o);
        }
    }
    for (const auto &[id, fn] : handlers)
        if (!used.count(id)) {
            error = "openapi.json: handler '" + id + "' serves no operation";
            return false;
        }
    return true;
}

const FleetApi::Op *FleetApi::match(const HttpRequest &r, Params &params, std::vector<std::string> &allowed) const {
    std::vector<std::string> segments = split_path(r.path);
    const Op *found = nullptr;
    for (const Op &o : ops_) {
        if (o.segments.size() != segments.size()) continue;
        Params p;
        bool same = true;
        for (size_t i = 0; i < segments.size() && same; i++) {
            const std::string &s = o.segments[i];
            if (s.size() > 2 && s.front() == '{' && s.back() == '}') p[s.substr(1, s.size() - 2)] = segments[i];
            else same = s == segments[i];
        }
        if (!same) continue;
        allowed.push_back(o.method);
        if (o.method == r.method && !found) {
            found = &o;
            params = p;
        }
    }
    return found;
}

void FleetApi::handle(const HttpRequest &r, Reply reply) const {
    Params params;
    std::vector<std::string> allowed;
    const Op *op = match(r, params, allowed);
    if (!op && allowed.empty()) return reply(error_response(404, "no such route: " + r.path));
    if (!op) {
        std::string allow;
        for (const std::string &m : allowed) allow += (allow.empty() ? "" : ", ") + m;
        HttpResponse res = error_response(405, r.method + " is not served at " + r.path + " (only " + allow + ")");
        res.headers.push_back({"Allow", allow});
        return reply(res);
    }
    if (op->need != Need::Nobody && !r.who) {
        HttpResponse res = error_response(401, r.refusal.empty() ? "a bearer token or a pinned client certificate is needed"
                                                                : "not known: " + r.refusal);
        res.headers.push_back({"WWW-Authenticate", "Bearer realm=\"trustbus console\""});
        return reply(res);
    }
    if (op->need == Need::Operator && r.who->role != role_name(Role::Operator))
        return reply(error_response(403, r.who->name + " is a viewer: " + op->method + " " + op->path + " needs an operator"));
    for (const auto &[key, value] : r.query) {
        if (std::find(op->query.begin(), op->query.end(), key) == op->query.end())
            return reply(error_response(400, "unknown query parameter '" + key + "' for " + op->path));
        if (params.count(key)) return reply(error_response(400, "query parameter '" + key + "' given twice"));
        params[key] = value;
    }
    if (r.method == "GET" && !r.body.empty()) return reply(error_response(400, "a GET takes no body"));
    HttpResponse res = (this->*op->fn)(r, params, reply);
    if (res.status != kDeferred) reply(std::move(res));
}

// ------------------------------------------------------------------ handlers

HttpResponse FleetApi::asset(const HttpRequest &r, const Params &, Reply &) const {
    const Asset *a = find_asset(r.path == "/api/v1/openapi.json" ? "/openapi.json" : r.path);
    if (!a) return error_response(404, "no such file: " + r.path);
    HttpResponse res;
    res.content_type = a->content_type;
    res.body = std::string(a->body);
    if (r.path == "/")
        res.headers.push_back({"Content-Security-Policy",
                               "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                               "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"});
    return res;
}

HttpResponse FleetApi::whoami(const HttpRequest &r, const Params &, Reply &) const {
    return json_response({{"name", r.who->name}, {"role", r.who->role}, {"via", r.who->via}});
}

HttpResponse FleetApi::list_nodes(const HttpRequest &, const Params &p, Reply &) const {
    std::set<std::string> wanted;
    if (auto s = p.find("standing"); s != p.end()) {
        std::string list = s->second + ",";
        for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
            std::string one = list.substr(at, comma - at);
            if (one != "good" && one != "failing" && one != "stale" && one != "unknown")
                return error_response(400, "standing '" + one + "': expected good, failing, stale or unknown");
            wanted.insert(one);
        }
    }
    uint32_t now = now_s();
    json nodes = json::array();
    for (auto &[uuid, n] : fleet(now))
        if (wanted.empty() || wanted.count(n["standing"].get<std::string>())) nodes.push_back(std::move(n));
    return json_response({{"now", now}, {"nodes", nodes}});
}

HttpResponse FleetApi::get_node(const HttpRequest &, const Params &p, Reply &) const {
    std::string raw;
    if (!node_id(p.at("node"), raw)) return error_response(400, "node '" + p.at("node") + "': expected 64 hex digits");
    uint32_t now = now_s();
    auto nodes = fleet(now);
    auto it = nodes.find(hex(bytes(raw), 32));
    if (it == nodes.end()) return error_response(404, "no node " + p.at("node") + " is known to this server");
    return json_response(it->second);
}

HttpResponse FleetApi::node_history(const HttpRequest &, const Params &p, Reply &) const {
    std::string raw;
    if (!node_id(p.at("node"), raw)) return error_response(400, "node '" + p.at("node") + "': expected 64 hex digits");
    std::string uuid = hex(bytes(raw), 32);
    auto nodes = fleet(now_s());
    auto it = nodes.find(uuid);
    if (it == nodes.end()) return error_response(404, "no node " + p.at("node") + " is known to this server");
    json entries = json::array();
    auto links = all_of<record_TCM_BANK_NODE_HISTORY>(SUBTYPE_TCM_BANK_NODE_HISTORY);
    std::erase_if(links, [&](const auto &h) { return std::memcmp(h.node_uuid, raw.data(), 32) != 0; });
    std::sort(links.begin(), links.end(), [](const auto &a, const auto &b) { return a.seq < b.seq; });
    for (const auto &h : links)
        entries.push_back({{"seq", h.seq}, {"at", h.at}, {"nonce", hex(h.nonce, 32)},
                           {"report_uuid", hex(h.report_uuid, 32)}, {"pcr_index", h.pcr_index},
                           {"pcr_value", hex(h.pcr_value, 32)}, {"verify_result", h.verify_result},
                           {"verdict", h.verdict}, {"good", peer::verdict_is_good(h.verdict)}});
    // Its last start (when it last offered its key) and each reboot its TPM's quotes showed.
    std::set<uint32_t> starts;
    if (!it->second["offered_at"].is_null()) starts.insert(it->second["offered_at"].get<uint32_t>());
    for (const auto &b : all_of<record_TCM_BANK_NODE_REBOOT>(SUBTYPE_TCM_BANK_NODE_REBOOT))
        if (std::memcmp(b.node_uuid, raw.data(), 32) == 0) starts.insert(b.at);
    return json_response({{"node", it->second}, {"history", entries}, {"restarts", starts}, {"policy_changes", policy_changes()}});
}

HttpResponse FleetApi::get_report(const HttpRequest &, const Params &p, Reply &) const {
    std::string raw;
    if (!node_id(p.at("report"), raw)) return error_response(400, "report '" + p.at("report") + "': expected 64 hex digits");
    DB_RECORD *e = memdb_find(bytes(raw), DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE);
    if (!e) return error_response(404, "no quote report " + p.at("report") + " is stored");
    const auto &q = *static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(e->record);
    const TCM_PCR_COMPOSITE &c = q.pcrComp;
    uint32_t select = 0;
    for (int i = 0; i < 3 && i < c.select.sizeOfSelect; i++) select |= uint32_t(c.select.pcrSelect[i]) << (8 * i);
    json j{{"report_uuid", hex(bytes(raw), 32)},
           {"node_uuid", hex(q.userinfo.node_uuid, 32)},
           {"user_name", std::string(q.userinfo.username, strnlen(q.userinfo.username, 32))},
           {"node_name", std::string(q.userinfo.node_name, strnlen(q.userinfo.node_name, 32))},
           {"describe", q.userinfo.describe ? q.userinfo.describe : ""},
           {"pcr_select", select},
           {"pcr_values", c.pcrValue ? hex(c.pcrValue, c.valueSize) : ""},
           {"nonce", hex(q.nonce, 32)},
           {"signature", q.signData && q.signLen > 0 ? hex(q.signData, size_t(q.signLen)) : ""}};
    return json_response(j);
}

HttpResponse FleetApi::list_enrollments(const HttpRequest &, const Params &p, Reply &) const {
    std::string state;
    if (auto s = p.find("state"); s != p.end()) {
        state = s->second;
        if (state != "pending" && state != "approved" && state != "offered" && state != "revoked")
            return error_response(400, "state '" + state + "': expected pending, approved, offered or revoked");
    }
    json out = json::array();
    for (const auto &e : all_of<record_TCM_BANK_NODE_ENROLL>(SUBTYPE_TCM_BANK_NODE_ENROLL))
        if (state.empty() || state == key_state(e.state)) out.push_back(enrollment_json(e));
    return json_response({{"enrollments", out}});
}

namespace {

// A command's body is empty or {}: what it is about is in its path.
bool empty_body(const HttpRequest &r) { return r.body.empty() || json::parse(r.body, nullptr, false) == json::object(); }

// The registry's outcome of an operator's command as an answer: `done` is the outcome that
// succeeded, `conflict` the one that means it was so already.
void answer_outcome(const Reply &reply, const std::string &uuid, const std::string &outcome, const char *done,
                    const char *conflict, const std::string &conflict_text) {
    if (outcome.empty()) return reply(error_response(504, "the registry did not answer in time"));
    if (outcome == done) return reply(json_response({{"node_uuid", uuid}, {"outcome", outcome}}));
    if (conflict && outcome == conflict) return reply(error_response(409, conflict_text));
    if (outcome.rfind("refused: no node", 0) == 0) return reply(error_response(404, outcome));
    reply(error_response(503, outcome));
}

HttpResponse deferred() {
    HttpResponse later;
    later.status = kDeferred;
    return later;
}

}  // namespace

HttpResponse FleetApi::approve(const HttpRequest &r, const Params &p, Reply &reply) const {
    std::string raw;
    if (!node_id(p.at("node"), raw)) return error_response(400, "node '" + p.at("node") + "': expected 64 hex digits");
    if (!empty_body(r)) return error_response(400, "the body is empty or {}");
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENROLL, "node_uuid", bytes(raw));
    std::string uuid = hex(bytes(raw), 32);
    if (!e) return error_response(404, "no node " + uuid + " has offered a key to this server");
    std::string conflict = "the key of node " + uuid + " is approved already";
    if (static_cast<record_TCM_BANK_NODE_ENROLL *>(e->record)->state == ENROLL_APPROVED)
        return error_response(409, conflict);
    commander_("node_approve", uuid, [reply, uuid, conflict](std::string outcome) {
        answer_outcome(reply, uuid, outcome, "approved", "already approved", conflict);
    });
    return deferred();
}

// Revokes an enrolled key as `trustbusctl nodes revoke` does: the registry's own command.
HttpResponse FleetApi::revoke(const HttpRequest &r, const Params &p, Reply &reply) const {
    std::string raw;
    if (!node_id(p.at("node"), raw)) return error_response(400, "node '" + p.at("node") + "': expected 64 hex digits");
    if (!empty_body(r)) return error_response(400, "the body is empty or {}");
    std::string uuid = hex(bytes(raw), 32);
    if (!memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST, "node_uuid", bytes(raw)))
        return error_response(404, "no node " + uuid + " is enrolled on this server");
    // The key goes only when it is revoked: an attested node without one has none to revoke.
    if (!memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, "node_uuid", bytes(raw)))
        return error_response(409, "the key of node " + uuid + " is revoked already");
    commander_("node_revoke", uuid,
               [reply, uuid](std::string outcome) { answer_outcome(reply, uuid, outcome, "revoked", nullptr, ""); });
    return deferred();
}

// ------------------------------------------------------------------ policies

namespace {

// One stored version, as trustbusctl policy list gives a policy's current one.
json policy_json(const record_TRUST_EVENT_POLICY &p) {
    return {{"name", fixed_text(p.name, sizeof p.name)}, {"version", p.version},
            {"kind", p.kind == POLICY_KIND_BOOT ? "boot" : "runtime"}, {"stored_at", p.stored_at},
            {"digest", hex(p.digest, 32)}};
}

}  // namespace

HttpResponse FleetApi::list_policies(const HttpRequest &, const Params &, Reply &) const {
    std::map<std::string, std::pair<json, int>> rows;  // by name: its current version, how many it has
    for (const auto &p : policy_versions()) {
        auto &row = rows[fixed_text(p.name, sizeof p.name)];
        row.second++;
        if (p.current_name[0]) row.first = policy_json(p);
    }
    json out = json::array();
    for (auto &[name, row] : rows) {
        if (row.first.is_null()) continue;  // the versions of a name being deleted
        row.first["versions"] = row.second;
        out.push_back(std::move(row.first));
    }
    return json_response({{"policies", out}});
}

HttpResponse FleetApi::get_policy(const HttpRequest &, const Params &p, Reply &) const {
    const std::string &name = p.at("policy");
    if (const char *fault = peer::measure::policy_name_fault(name))
        return error_response(400, "policy '" + name.substr(0, 80) + "': " + fault);
    unsigned long long version = 0;
    if (auto v = p.find("version"); v != p.end() && (!whole_number(v->second, INT_MAX, version) || version == 0))
        return error_response(400, "version '" + v->second + "': expected a number from 1");
    std::optional<record_TRUST_EVENT_POLICY> found;
    if (!version) {
        if (DB_RECORD *e = memdb_find_first(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY, "current_name", name.c_str()))
            found = *static_cast<record_TRUST_EVENT_POLICY *>(e->record);
    } else {
        for (const auto &v : policy_versions())
            if (fixed_text(v.name, sizeof v.name) == name && v.version == int(version)) found = v;
    }
    if (!found)
        return error_response(404, version ? "no version " + std::to_string(version) + " of policy '" + name + "'"
                                           : "no policy '" + name + "'");
    json j = policy_json(*found);
    j["current"] = found->current_name[0] != 0;
    std::string why;
    std::string_view text = peer::measure::stored_policy_text(*found, why);
    if (text.empty()) return error_response(503, why);
    j["document"] = json::parse(text, nullptr, false);
    return json_response(j);
}

namespace {

const char *kAddBody = "the body is {\"name\": NAME, \"policy\": the policy document}";

// The 400 for a name that cannot name a policy; none when it can.
std::optional<HttpResponse> bad_name(const std::string &name) {
    if (const char *fault = peer::measure::policy_name_fault(name))
        return error_response(400, "policy '" + name.substr(0, 80) + "': " + fault);
    return std::nullopt;
}

}  // namespace

// Stores the document as the name's next version, as trustbusctl policy add does; answered
// once the store has it on disk.
HttpResponse FleetApi::add_policy(const HttpRequest &r, const Params &, Reply &) const {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.size() != 2 || !body.contains("name") || !body["name"].is_string() ||
        !body.contains("policy") || !body["policy"].is_object())
        return error_response(400, kAddBody);
    const std::string name = body["name"].get<std::string>();
    if (auto refused = bad_name(name)) return *refused;
    // One text for one document, whatever spacing it came with: what policy show prints and
    // the digest covers.
    std::string text = body["policy"].dump(2) + "\n";
    peer::measure::LoadedPolicy parsed;
    std::string why;
    if (!peer::measure::parse_policy(name, 0, text, parsed, why)) return error_response(400, "policy '" + name + "': " + why);
    int version = 0;
    {
        std::lock_guard<std::mutex> lock(policy_writes_);  // one next version number at a time
        peer::measure::MemdbPolicyRecords store;
        if (!peer::measure::add_policy_version(store, parsed, text, version, why)) return error_response(503, why);
    }
    return json_response({{"name", name}, {"version", version},
                          {"kind", parsed.kind == peer::measure::PolicyKind::Boot ? "boot" : "runtime"},
                          {"digest", parsed.digest_hex}}, 201);
}

// Removes every version of a policy, as trustbusctl policy delete does.
HttpResponse FleetApi::delete_policy(const HttpRequest &r, const Params &p, Reply &) const {
    const std::string &name = p.at("policy");
    if (auto refused = bad_name(name)) return *refused;
    if (!r.body.empty()) return error_response(400, "a DELETE takes no body");
    std::lock_guard<std::mutex> lock(policy_writes_);
    auto versions = policy_versions();
    if (std::none_of(versions.begin(), versions.end(), [&](const auto &v) { return fixed_text(v.name, sizeof v.name) == name; }))
        return error_response(404, "no policy '" + name + "'");
    peer::measure::MemdbPolicyRecords store;
    size_t removed = 0;
    std::string why;
    if (!peer::measure::delete_policy(store, name, removed, why)) return error_response(503, why);
    return json_response({{"name", name}, {"deleted_versions", removed}});
}

HttpResponse FleetApi::list_audit(const HttpRequest &, const Params &p, Reply &) const {
    unsigned long long limit = 100, after = 0;
    if (auto l = p.find("limit"); l != p.end() && (!whole_number(l->second, kMaxAuditPage, limit) || limit == 0))
        return error_response(400, "limit '" + l->second + "': expected 1 to " + std::to_string(kMaxAuditPage));
    unsigned long long last = 0;
    tb_audit_read(ULLONG_MAX, 0, &last);
    if (auto a = p.find("after"); a != p.end()) {
        if (!whole_number(a->second, ULLONG_MAX - 1, after))
            return error_response(400, "after '" + a->second + "': expected an entry number");
    } else {
        after = last > limit ? last - limit : 0;  // the latest page
    }
    char *text = tb_audit_read(after, int(limit), &last);
    if (!text) return error_response(503, "the audit journal cannot be read now");
    return json_response({{"entries", json::parse(text, nullptr, false)}, {"last", last}});
}

HttpResponse FleetApi::stream_audit(const HttpRequest &r, const Params &p, Reply &) const {
    unsigned long long after = 0;
    std::string from = p.count("after") ? p.at("after") : r.last_event_id;
    if (!from.empty() && !whole_number(from, ULLONG_MAX - 1, after))
        return error_response(400, "after '" + from + "': expected an entry number");
    if (from.empty()) tb_audit_read(ULLONG_MAX, 0, &after);  // from now on
    HttpResponse res;
    res.stream = true;
    res.stream_after = after;
    return res;
}

HttpResponse FleetApi::metrics(const HttpRequest &, const Params &, Reply &) const {
    char *text = tb_node_metrics(TB_METRICS_JSON);
    if (!text) return error_response(503, "the metrics cannot be read now");
    HttpResponse res;
    res.body = text;
    return res;
}

HttpResponse FleetApi::prometheus(const HttpRequest &, const Params &, Reply &) const {
    char *text = tb_node_metrics(TB_METRICS_PROMETHEUS);
    if (!text) return error_response(503, "the metrics cannot be read now");
    HttpResponse res;
    res.content_type = "text/plain; version=0.0.4";
    res.body = text;
    return res;
}

}  // namespace console
