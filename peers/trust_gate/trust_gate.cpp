// trust_gate: the platform half of the file gate. It stands in the file route on the server
// right after object_gate, so a request reaches it only when the user's label allowed the read;
// it then lets the request on only when the node it came from stands as the file's label
// requires (docs/attestation.md). A refused read is answered like object_gate's refusals, with
// a notice (769, 5) of result -3, and written as an audit line naming the node and the reason.
//
// The node is the request's sender (its authenticated peer address); its standing comes from
// the attestation records attest_registry keeps (13120, 4). Requirements:
//   "none"  the platform is not asked;
//   "good"  the last verdict is good and not stale (the default);
//   "fresh" as "good", and the last good quote is at most `fresh_s` seconds old.
// and what roots the node's quote key (key_root.h):
//   "root": "any"  whatever approved it (the default);
//   "root": "tpm"  a key of the TPM class: its credential activated under an EK whose
//                  certificate chains to a configured maker's CA.
// and, with "boot_policy" and "runtime_policy", that the node's last verdict judged its
// measurement logs by those policies (any version) and passed them.
// para: {"require": "good", "root": "any",
//        "labels": [{"sec_class": 3, "require": "fresh", "fresh_s": 30, "root": "tpm"}]}:
// the first rule whose given label fields (sec_class, sec_label, inte_label) equal the file's
// object label decides; files no rule names take "require" and "root".
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <module_frame.h>
#include <record_kinds.h>

#include "access_audit.h"
#include "key_root.h"
#include "peer_support.h"
#include "trust_standing.h"

namespace {

constexpr int kUntrustedPlatform = -3;

enum class Require { None, Good, Fresh };

struct Rule {
    int sec_class = -1, sec_label = -1, inte_label = -1;  // -1: any
    Require require = Require::Good;
    unsigned fresh_s = 0;
    bool tpm_root = false;
    std::string boot_policy, runtime_policy;  // "": not asked
    bool matches(const record_MAC_LABEL_LABEL &l) const {
        return (sec_class < 0 || sec_class == l.sec_class) && (sec_label < 0 || sec_label == l.sec_label) &&
               (inte_label < 0 || inte_label == l.inte_label);
    }
};

Rule fallback;
std::vector<Rule> rules_by_label;

const Rule &rule_for(const char *file) {
    DB_RECORD *e = file ? memdb_find_first(DTYPE_MAC_LABEL, SUBTYPE_MAC_LABEL_OBJECT, "file_name", file) : nullptr;
    if (!e) return fallback;
    const record_MAC_LABEL_LABEL &label = static_cast<record_MAC_LABEL_OBJECT *>(e->record)->label;
    for (const Rule &r : rules_by_label)
        if (r.matches(label)) return r;
    return fallback;
}

// Empty when the node's key is rooted as the rule requires; otherwise why not.
std::string root_refusal(const record_TCM_BANK_NODE_TRUST &t) {
    const record_TCM_BANK_KEY_ROOT *r = peer::enrolled_root(t.node_uuid);
    if (r && r->key_class == KEY_CLASS_TPM) return {};
    return std::string("the node's quote key is of the software class (root ") +
           peer::root_name(r ? r->root : KEY_ROOT_NONE) + "), the file's label asks for a key rooted in a TPM";
}

// Empty when the node's last counted verdict judged its logs by the named policies and passed
// them; otherwise why not. The judgement is the verifier's record of the quote whose nonce the
// node's last history entry holds, so a later verdict without logs does not pass for one.
std::string policy_refusal(const Rule &rule, const record_TCM_BANK_NODE_TRUST &t) {
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_MEASURE, "node_uuid",
                                    const_cast<BYTE *>(t.node_uuid));
    auto *m = e ? static_cast<const record_TCM_BANK_NODE_MEASURE *>(e->record) : nullptr;
    DB_RECORD *h = m ? memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_HISTORY, "nonce", const_cast<BYTE *>(m->nonce))
                     : nullptr;
    auto *last = h ? static_cast<const record_TCM_BANK_NODE_HISTORY *>(h->record) : nullptr;
    if (!last || std::memcmp(last->node_uuid, t.node_uuid, 32) != 0 || last->seq != t.answers - 1)
        return "the node's last verdict judged no measurement logs";
    auto judged = [](const char *name, int version, int passed, const std::string &wanted, const char *what) {
        std::string used = name ? name : "";
        if (used != wanted) return std::string("the node's last verdict was not judged by ") + what + " policy " + wanted;
        if (!passed) return std::string("the node's last verdict did not pass ") + what + " policy " + wanted + " version " +
                            std::to_string(version);
        return std::string();
    };
    if (!rule.boot_policy.empty())
        if (std::string why = judged(m->boot_policy, m->boot_version, m->boot_passed, rule.boot_policy, "boot"); !why.empty())
            return why;
    if (!rule.runtime_policy.empty())
        return judged(m->runtime_policy, m->runtime_version, m->runtime_passed, rule.runtime_policy, "runtime");
    return {};
}

// Empty when the node stands as the rule requires; otherwise why not.
std::string refusal(const Rule &rule, const BYTE *sender) {
    if (rule.require == Require::None && !rule.tpm_root) return {};
    // Standing and freshness rest on times other servers of a shared store wrote: a clock off
    // theirs would misjudge them all.
    if (long long offset_ms = 0; rule.require != Require::None && !tb_clock_in_step(&offset_ms))
        return "this server's clock is " + std::to_string(((offset_ms < 0 ? -offset_ms : offset_ms) + 500) / 1000) +
               " s " + (offset_ms < 0 ? "ahead of" : "behind") + " the shared store's: no standing is judged";
    DB_RECORD *e = sender ? memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST, "address", sender) : nullptr;
    if (!e) return "the node is not attested";
    const auto &t = *static_cast<record_TCM_BANK_NODE_TRUST *>(e->record);
    if (rule.tpm_root) {
        std::string why = root_refusal(t);
        if (!why.empty() || rule.require == Require::None) return why;
    }
    uint32_t now = uint32_t(std::time(nullptr));
    peer::Standing s = peer::standing_of(t, now);
    if (s != peer::Standing::Good)
        return std::string("the node is ") + peer::standing_name(s) + " (last verdict " + std::to_string(t.last_verdict) + ")";
    if (rule.require == Require::Fresh && now - t.last_good > rule.fresh_s)
        return "the last good quote is " + std::to_string(now - t.last_good) + " s old, the file's label asks for " +
               std::to_string(rule.fresh_s) + " s";
    if (!rule.boot_policy.empty() || !rule.runtime_policy.empty()) return policy_refusal(rule, t);
    return {};
}

int refuse(void *sub_proc, void *msg, const char *file) {
    auto notice = static_cast<record_FILE_TRANS_FILE_NOTICE *>(Talloc0(sizeof(record_FILE_TRANS_FILE_NOTICE)));
    void *reply = notice ? message_create(DTYPE_FILE_TRANS, SUBTYPE_FILE_TRANS_FILE_NOTICE, msg) : nullptr;
    if (!reply) return TB_ENOMEM;
    notice->result = kUntrustedPlatform;
    notice->filename = dup_str(file, 0);
    message_add_record(reply, notice);
    return ex_module_sendmsg(sub_proc, reply);
}

int gate(void *sub_proc, void *msg) {
    record_FILE_TRANS_REQUEST *request = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&request), 0);
    if (!request) return TB_EINVAL;
    const BYTE *sender = message_get_sender(msg);
    std::string why = refusal(rule_for(request->filename), sender);
    if (why.empty()) return ex_module_sendmsg(sub_proc, msg);
    peer::audit_access(sub_proc, "trust_gate", request->filename, sender, "refused");
    print_velkaudit("trust_gate: read of %s from node %s... refused: %s", request->filename ? request->filename : "",
                    sender ? peer::hex(sender, 8).c_str() : "?", why.c_str());
    return refuse(sub_proc, msg, request->filename);
}

bool parse_rule(const nlohmann::json &j, Rule &r) {
    std::string req = j.value("require", std::string("good"));
    if (req == "none") r.require = Require::None;
    else if (req == "good") r.require = Require::Good;
    else if (req == "fresh") r.require = Require::Fresh;
    else return false;
    r.sec_class = j.value("sec_class", -1);
    r.sec_label = j.value("sec_label", -1);
    r.inte_label = j.value("inte_label", -1);
    r.fresh_s = j.value("fresh_s", 0u);
    std::string root = j.value("root", std::string("any"));
    if (root != "any" && root != "tpm") return false;
    r.tpm_root = root == "tpm";
    r.boot_policy = j.value("boot_policy", std::string());
    r.runtime_policy = j.value("runtime_policy", std::string());
    // A policy is judged of a node that stands good: asking for one asks for that too.
    if (r.require == Require::None && (!r.boot_policy.empty() || !r.runtime_policy.empty())) return false;
    return r.require != Require::Fresh || j.contains("fresh_s");
}

const struct frame_rule rules[] = {{DTYPE_FILE_TRANS, SUBTYPE_FILE_TRANS_REQUEST, gate}};
const struct frame_table table = PEER_FRAME_TABLE(rules);

}  // namespace

extern "C" {

// The rules init takes, read into `fallback_out` and `by_label` without acting on them: init
// and `trustbusd check` share it.
static bool read_para(void *para, Rule &fallback_out, std::vector<Rule> &by_label) {
    nlohmann::json p = peer::para_of(para);
    try {
        if (!peer::para_known(p, "trust_gate", {"require", "root", "fresh_s", "labels", "boot_policy", "runtime_policy"})) return false;
        bool ok = parse_rule(p, fallback_out);
        for (const auto &l : p.value("labels", nlohmann::json::array())) {
            Rule r;
            ok = ok && l.is_object() && parse_rule(l, r);
            by_label.push_back(r);
        }
        if (ok) return true;
    } catch (const nlohmann::json::exception &) {
    }
    print_velkerr("trust_gate: para: require is \"none\", \"good\" or \"fresh\" (with fresh_s), root is \"any\" or "
                  "\"tpm\", boot_policy and runtime_policy name policies (not with require \"none\"); labels is an "
                  "array of {sec_class, sec_label, inte_label, require, fresh_s, root, boot_policy, runtime_policy}");
    return false;
}

TB_EXPORT int trust_gate_check(void *, void *para) {
    Rule read;
    std::vector<Rule> by_label;
    return read_para(para, read, by_label) ? 0 : TB_EINVAL;
}

TB_EXPORT int trust_gate_init(void *, void *para) {
    Rule read;
    std::vector<Rule> by_label;
    if (!read_para(para, read, by_label)) return TB_EINVAL;
    fallback = read;
    rules_by_label = std::move(by_label);
    return 0;
}

FRAME_START(trust_gate, table)

}  // extern "C"
