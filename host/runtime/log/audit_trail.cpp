#include "log/audit_trail.h"

#include "node/node.h"

namespace tb {

using nlohmann::json;

namespace {

// Kinds the events are read from (include/record_kinds.h names them).
constexpr int kLogin[] = {4112, 1}, kSignOnResult[] = {4112, 4}, kFileRequest[] = {769, 3},
              kFileNotice[] = {769, 5}, kSubjectLabel[] = {4368, 2}, kVerdict[] = {25344, 6},
              kCommand[] = {576, 4}, kPikUser[] = {13088, 1};

bool is(const Message &m, const int (&kind)[2]) { return m.type == kind[0] && m.subtype == kind[1]; }

json first_record(const Message &m) {
    if (m.records.empty() || !m.records[0]->data) return json::object();
    return to_json(*m.records[0]->fmt, m.records[0]->data);
}

// The first expansion of a kind, as JSON, or null.
json expansion(const Message &m, const int (&kind)[2]) {
    for (const auto &e : m.expands)
        if (e->head.type == kind[0] && e->head.subtype == kind[1] && e->box.data)
            return to_json(*e->box.fmt, e->box.data);
    return nullptr;
}

std::string text_of(const json &j, const char *field) {
    return j.is_object() && j.contains(field) && j[field].is_string() ? j[field].get<std::string>() : "";
}

// The sign-on results' codes (enum_login_state) as outcomes.
std::string signon_outcome(int code) {
    switch (code) {
    case 1: return "success";
    case 2: return "invalid";
    case 3: return "unknown_user";
    case 4: return "wrong_password";
    case 5: return "no_access";
    default: return "code_" + std::to_string(code);
    }
}

}  // namespace

AuditTrail::AuditTrail(Node &node) : node_(node) {
    node.add_send_observer([this](const std::string &module, const Message &m) { on_send(module, m); });
    node.add_link_observer([this](const std::string &peer, bool up, const std::string &why) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            links_[peer] = up;
        }
        json fields{{"event", "peer"}, {"object", peer}, {"outcome", up ? "connected" : "disconnected"}};
        fields[up ? "address" : "reason"] = why;
        write("host", std::move(fields));
    });
}

// On every send of every module: each case tests the message's kind before the module's name,
// so that a send none of them is about costs a few integer compares.
void AuditTrail::on_send(const std::string &module, const Message &m) {
    note_user(m);
    // An outcome a module named for its own send stands for what the records say (a sign-on
    // held back reads AUTHFAIL); any module may so report a sign-on result it changed.
    bool named = !m.audit_outcome.empty() && m.audit_outcome_by == module;
    if (is(m, kSignOnResult) && (named || module == "signon_verifier")) {
        json result = first_record(m);
        std::string outcome = named ? m.audit_outcome : signon_outcome(result.value("return_code", 0));
        write(module, {{"event", "signon"}, {"user", user_of(m)}, {"outcome", outcome}});
    } else if ((is(m, kFileRequest) || is(m, kFileNotice)) && module == "object_gate") {
        json r = first_record(m);
        int result = is(m, kFileNotice) ? r.value("result", 0) : 0;
        std::string outcome = is(m, kFileRequest) ? "granted" : result == -1 ? "unlabelled" : "refused";
        write(module, {{"event", "access"}, {"user", user_of(m)}, {"object", text_of(r, "filename")},
                       {"outcome", outcome}});
    } else if (!m.expands.empty() && module == "attest_server") {  // a verdict rides as an expansion
        json verdict = expansion(m, kVerdict);
        if (verdict.is_null() || !first_time("verdict", m)) return;
        int v = verdict.value("verify_result", -1000);
        json fields{{"event", "verdict"},
                    {"object", "pcr " + std::to_string(verdict.value("pcr_index", 0)) + " of node " +
                                   text_of(verdict, "node_uuid").substr(0, 16)},
                    {"outcome", v == 0 ? "registered" : v == 1 ? "same" : v == 2 ? "different" : "rejected"}};
        if (v < 0 || v > 2) fields["reason"] = "the quote verifier's result " + std::to_string(v);
        write(module, std::move(fields));
    } else if (is(m, kCommand) && module == "role_probe" && text_of(first_record(m), "name") == "pik_gen") {
        json who = expansion(m, kPikUser);
        write(module, {{"event", "enrollment"}, {"user", text_of(who, "username")},
                       {"object", text_of(who, "node_name")}, {"outcome", "requested"}});
    }
}

// Remembers the user a road is for: the sign-on request's name, or the subject label the
// binder attached, so that the verdict on the road can name them.
void AuditTrail::note_user(const Message &m) {
    if (!m.route.trace) return;
    std::string user;
    if (is(m, kLogin)) user = text_of(first_record(m), "user_name");
    else if (json label = expansion(m, kSubjectLabel); !label.is_null()) user = text_of(label, "user_name");
    if (user.empty()) return;
    Trace t{m.route.origin, m.route.trace};
    std::lock_guard<std::mutex> lock(mu_);
    if (users_.insert_or_assign(t, user).second) user_order_.push_back(t);
    if (user_order_.size() > kTracked) {
        users_.erase(user_order_.front());
        user_order_.pop_front();
    }
}

std::string AuditTrail::user_of(const Message &m) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = users_.find(Trace{m.route.origin, m.route.trace});
    return it == users_.end() ? "" : it->second;
}

// A verdict rides on every later step of its road: it is written when it is first attached.
bool AuditTrail::first_time(const std::string &event, const Message &m) {
    std::lock_guard<std::mutex> lock(mu_);
    auto key = std::make_pair(event, Trace{m.route.origin, m.route.trace});
    if (!written_.insert(key).second) return false;
    written_order_.push_back(key);
    if (written_order_.size() > kTracked) {
        written_.erase(written_order_.front());
        written_order_.pop_front();
    }
    return true;
}

void AuditTrail::write(const std::string &module, json fields) {
    fields["node"] = node_.name();
    {
        std::lock_guard<std::mutex> lock(mu_);
        counts_[fields.value("event", "") + " " + fields.value("outcome", "")]++;
    }
    node_.log().event(module, std::move(fields));
}

std::map<std::string, uint64_t> AuditTrail::counts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
}

std::map<std::string, bool> AuditTrail::links() const {
    std::lock_guard<std::mutex> lock(mu_);
    return links_;
}

}  // namespace tb
