// attest_registry: the server's register of attested nodes (docs/attestation.md).
//
// - Enrollment: a node offers its quote key on the enrollment route; the offer is kept
//   pending (13120, 3) until an operator approves it ("node_approve", trustbusctl nodes
//   approve), or approved at once with "accept": "first_use" when the node has no key yet. An
//   approved key becomes the node's record_TCM_BANK_QUOTE_KEY, the one the verifier trusts.
// - Continuous attestation: every approved node is quoted on a period with jitter (a
//   "pcrquote" command whose text names the node as its route's target). The end of every
//   quote road passes this module: it keeps per node the last attempt, the last verdict, the
//   last good time and the failures in a row (13120, 4), and one link of the nonce, report and
//   verdict chain (13120, 5) in a bounded history. A node whose quote goes unanswered within
//   `answer_timeout_s` fails with TRUST_NO_ANSWER; one whose last good quote is older than
//   `stale_after_s` is stale. Each change of a node's standing is an audit line.
// - Endorsement: an offer from a TPM node carries its EK and the EK certificate (13120, 8). The
//   certificate must be for that EK, valid now, allow the EK's use and, with `ek_ca_dir`, chain
//   to one of the TPM makers' CA certificates in that folder; an offer whose endorsement fails a
//   check is refused with an audit line naming the check, and nothing of it is kept.
// - Credential activation: for an offer whose endorsement passed, the server makes a credential
//   for the quote key's name under the EK (a fresh secret each time, single use, answered within
//   `credential_lifetime_s`), keeps its record in the store (13120, 11) and sends it back on the
//   offer's road; the node's TPM activates it and returns the secret. Only then does the offer
//   go on as the policy says: "ek_ca" enrolls it at once (the EK chains to a maker's CA and the
//   key sits beside it); "operator" keeps it pending; "first_use" enrolls a node's first key.
//   "ek_ca" refuses an offer without an endorsement.
// - Roots: each enrolled key keeps what rooted it (13120, 12): the policy that enrolled it, and
//   its class, "tpm" when its credential activated under an EK that chains to a maker's CA,
//   "software" otherwise (key_root.h). A pending offer keeps its evidence the same way until an
//   operator approves it. A node changes its key only through the same checks; its enrolled key
//   stays in force until the new one is enrolled.
// para: {"accept": "operator" | "first_use" | "ek_ca", "ek_ca_dir": PATH, "credential_lifetime_s": 60,
//        "pcr": 8, "pcrs": "0-7,10", "period_s": 30, "jitter_s": 5, "stale_after_s": 90, "answer_timeout_s": 10,
//        "history": 32, "boot_policy": NAME, "runtime_policy": NAME,
//        "policy_groups": [{"nodes": [HEX_PREFIX], "boot_policy": NAME, "runtime_policy": NAME}]}
// - Measured boot and runtime: the policies named for a node (its group's, or the defaults) are
//   written where the verifier reads them (13120, 20); it then asks the node for its logs with
//   each quote and judges them. A verdict of logs that could not be read (21) or of a policy
//   the server cannot load (22) is not counted: the node's standing stays as it was.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <module_frame.h>
#include <record_kinds.h>

#include "credential.h"
#include "endorsement.h"
#include "key_root.h"
#include "peer_support.h"
#include "tpm2_crypto.h"
#include "trust_standing.h"

namespace {

using Clock = std::chrono::steady_clock;
using NodeId = std::string;  // 32 raw bytes

// A DER SM2 public key is 91 bytes, a TPM2B_PUBLIC of an ECC key about 90; nothing honest
// comes near this.
constexpr int kMaxKeyBytes = 2048;

enum class Accept { Operator, FirstUse, EkCa };

struct Settings {
    Accept accept = Accept::Operator;
    std::unique_ptr<peer::MakerRoots> roots;  // with ek_ca_dir
    uint32_t credential_lifetime_s = 60;
    int pcr = 8;
    std::string pcrs;  // the selection quoted ("0-7,10"); empty: `pcr` alone
    double period_s = 30, jitter_s = 5;
    unsigned stale_after_s = 90;
    double answer_timeout_s = 10;
    int history = 32;
    // The policies that judge the nodes' logs: the first group naming a node decides, the
    // defaults the others. Empty: that log is not asked for.
    struct PolicyGroup {
        std::vector<std::string> nodes;  // prefixes of node uuids or addresses, in hex
        std::string boot_policy, runtime_policy;
    };
    std::vector<PolicyGroup> policy_groups;
    PolicyGroup default_policies;
} settings;

// The module thread's own schedule; the store holds what lasts.
struct Schedule {
    Clock::time_point due;
    Clock::time_point asked{};  // while a quote is out
    bool waiting = false;
    std::array<BYTE, 32> road{};  // the road of the quote that is out
    peer::Standing announced = peer::Standing::Unknown;
    int announced_verdict = TRUST_NO_VERDICT;
};
std::map<NodeId, Schedule> schedules;
std::mt19937_64 rng{std::random_device{}()};

NodeId id_of(const BYTE *uuid) { return NodeId(reinterpret_cast<const char *>(uuid), 32); }
uint32_t now_s() { return uint32_t(std::time(nullptr)); }
std::string short_hex(const BYTE *p) { return peer::hex(p, 8); }

// How soon a node whose policies could not be written is tried again.
constexpr std::chrono::seconds kPoliciesRetry{1};

Clock::duration next_period() {
    std::uniform_real_distribution<double> jitter(-settings.jitter_s, settings.jitter_s);
    double s = std::max(0.1, settings.period_s + jitter(rng));
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

record_TCM_BANK_NODE_TRUST *trust_of(const BYTE *node) {
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST, "node_uuid", node);
    return e ? static_cast<record_TCM_BANK_NODE_TRUST *>(e->record) : nullptr;
}

// Changes of standing wait here for the end of the handler that made them: sent from inside a
// quote road's handler they would carry on that road, and end before its answer.
std::vector<record_TRUST_EVENT_STANDING> pending_events;

void queue_standing_event(const record_TCM_BANK_NODE_TRUST &t, peer::Standing now, peer::Standing was, int cause) {
    record_TRUST_EVENT_STANDING e{};
    std::memcpy(e.node_uuid, t.node_uuid, 32);
    std::memcpy(e.address, t.address, 32);
    e.at = now_s();
    e.standing = int(now);
    e.was = int(was);
    e.last_verdict = t.last_verdict;
    e.failures = t.failures;
    e.cause = cause;
    pending_events.push_back(e);
}

// Sends what acts on a node's standing (the route "node-standing": sign-off, notices,
// webhooks) each change, a message of its own. REQUIRES: outside a handler.
void send_standing_events(void *sub_proc) {
    for (const record_TRUST_EVENT_STANDING &e : pending_events) {
        auto copy = static_cast<record_TRUST_EVENT_STANDING *>(Talloc0(sizeof e));
        void *msg = copy ? message_create(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_STANDING, nullptr) : nullptr;
        if (!msg) {
            print_velkerr("attest_registry: the standing change of node %s... could not be sent: out of memory",
                          short_hex(e.node_uuid).c_str());
            continue;
        }
        *copy = e;
        message_add_record(msg, copy);
        ex_module_sendmsg(sub_proc, msg);
    }
    pending_events.clear();
}

// Writes an audit line when the node's verdict or standing differs from the one last
// announced (a node turns stale with no new verdict), and sends a change of standing on.
// After a restart every node's standing is announced once more, as changed from unknown.
void announce(const record_TCM_BANK_NODE_TRUST &t, int cause = CAUSE_VERDICT) {
    Schedule &s = schedules[id_of(t.node_uuid)];
    peer::Standing now = peer::standing_of(t, now_s());
    if (now == s.announced && t.last_verdict == s.announced_verdict && cause != CAUSE_OPERATOR) return;
    print_velkaudit("attest_registry: node %s... is now %s (last verdict %d, was %d; failures in a row %d)",
                    short_hex(t.node_uuid).c_str(), peer::standing_name(now), t.last_verdict, s.announced_verdict,
                    t.failures);
    peer::Standing was = s.announced;
    s.announced = now;
    s.announced_verdict = t.last_verdict;
    if (now != was || cause == CAUSE_OPERATOR)
        queue_standing_event(t, now, was, now == peer::Standing::Stale ? CAUSE_STALE : cause);
}

bool store_trust(record_TCM_BANK_NODE_TRUST &t) {
    if (memdb_store(&t, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST, nullptr)) return true;
    print_velkerr("attest_registry: storing the attestation record of node %s... failed", short_hex(t.node_uuid).c_str());
    return false;
}

// The policies the settings name for a node (its uuid or address).
const Settings::PolicyGroup &policies_for(const BYTE *node, const BYTE *address) {
    std::string uuid_hex = peer::hex(node, 32), address_hex = peer::hex(address, 32);
    for (const auto &g : settings.policy_groups)
        for (const std::string &prefix : g.nodes)
            if (uuid_hex.compare(0, prefix.size(), prefix) == 0 || address_hex.compare(0, prefix.size(), prefix) == 0)
                return g;
    return settings.default_policies;
}

// Writes which policies judge the node's logs where the verifier reads them, when that changed.
// False when that write failed: the verifier would then ask for no logs, or for others.
bool name_policies(const record_TCM_BANK_NODE_TRUST &t) {
    const Settings::PolicyGroup &g = policies_for(t.node_uuid, t.address);
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_POLICY, "node_uuid", const_cast<BYTE *>(t.node_uuid));
    auto *old = e ? static_cast<record_TCM_BANK_NODE_POLICY *>(e->record) : nullptr;
    auto same = [](const char *a, const std::string &b) { return b == (a ? a : ""); };
    if (old ? same(old->boot_policy, g.boot_policy) && same(old->runtime_policy, g.runtime_policy)
            : g.boot_policy.empty() && g.runtime_policy.empty())
        return true;
    record_TCM_BANK_NODE_POLICY r{};
    std::memcpy(r.node_uuid, t.node_uuid, 32);
    r.boot_policy = const_cast<char *>(g.boot_policy.c_str());
    r.runtime_policy = const_cast<char *>(g.runtime_policy.c_str());
    if (!memdb_store(&r, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_POLICY, nullptr)) {
        print_velkerr("attest_registry: storing the policies of node %s... failed", short_hex(t.node_uuid).c_str());
        return false;
    }
    print_velkaudit("attest_registry: node %s... is judged by boot policy \"%s\" and runtime policy \"%s\"",
                    short_hex(t.node_uuid).c_str(), g.boot_policy.c_str(), g.runtime_policy.c_str());
    return true;
}

// True when the operator revoked the node's key and no approval has followed.
bool is_revoked(const BYTE *node) {
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENROLL, "node_uuid", node);
    return e && static_cast<record_TCM_BANK_NODE_ENROLL *>(e->record)->state == ENROLL_REVOKED;
}

// ------------------------------------------------------------------ enrollment

bool same_key(const record_TCM_BANK_QUOTE_KEY &k, const record_TCM_BANK_NODE_ENROLL &e) {
    return k.key_size == e.key_size && k.key_size > 0 && std::memcmp(k.key_der, e.key_der, size_t(k.key_size)) == 0;
}

// What an offer brings to its key's root: what was proven of it, and its EK certificate's names.
struct Evidence {
    bool certified = false, activated = false;
    std::string subject, issuer, serial;
    int key_class() const { return certified && activated ? KEY_CLASS_TPM : KEY_CLASS_SOFTWARE; }
};

Evidence evidence_of(const record_TCM_BANK_KEY_ROOT &r) {
    return {r.certified != 0, r.activated != 0, r.ek_subject ? r.ek_subject : "", r.ek_issuer ? r.ek_issuer : "",
            r.ek_serial ? r.ek_serial : ""};
}

bool store_root(const record_TCM_BANK_NODE_ENROLL &offer, int of_offer, int root, const Evidence &ev) {
    record_TCM_BANK_KEY_ROOT r{};
    std::memcpy(r.node_uuid, offer.node_uuid, 32);
    r.of_offer = of_offer;
    if (calculate_context_sm3(offer.key_der, offer.key_size, r.key_id) != 0) return false;
    r.root = root;
    r.key_class = ev.key_class();
    r.certified = ev.certified;
    r.activated = ev.activated;
    r.at = now_s();
    r.ek_subject = const_cast<char *>(ev.subject.c_str());
    r.ek_issuer = const_cast<char *>(ev.issuer.c_str());
    r.ek_serial = const_cast<char *>(ev.serial.c_str());
    if (memdb_store(&r, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_KEY_ROOT, nullptr)) return true;
    print_velkerr("attest_registry: storing the root of node %s...'s key failed", short_hex(offer.node_uuid).c_str());
    return false;
}

// Makes the offer the node's trusted quote key, rooted by `root` on the evidence `ev`, and
// starts attesting the node. Without `ev` the key is the one the node has enrolled, offered
// again, and keeps its root. The root is written first: a root record of another key than the
// one in force roots nothing (key_root.h).
int approve(record_TCM_BANK_NODE_ENROLL &offer, int root, const Evidence *ev) {
    if (ev && !store_root(offer, KEY_ROOT_OF_ENROLLED, root, *ev)) return TB_EINVAL;
    record_TCM_BANK_QUOTE_KEY key{};
    std::memcpy(key.node_uuid, offer.node_uuid, 32);
    key.key_size = offer.key_size;
    key.key_der = offer.key_der;
    if (!memdb_store(&key, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, nullptr)) return TB_EINVAL;
    offer.state = ENROLL_APPROVED;
    if (!memdb_store(&offer, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENROLL, nullptr)) return TB_EINVAL;
    if (ev && peer::stored_root(offer.node_uuid, KEY_ROOT_OF_OFFER)) {
        record_TCM_BANK_KEY_ROOT gone{};
        std::memcpy(gone.node_uuid, offer.node_uuid, 32);
        gone.of_offer = KEY_ROOT_OF_OFFER;
        BYTE id[32];
        if (memdb_comp_record_uuid(&gone, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_KEY_ROOT, id) == 0)
            memdb_take(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_KEY_ROOT);
    }
    record_TCM_BANK_NODE_TRUST fresh{};
    record_TCM_BANK_NODE_TRUST *old = trust_of(offer.node_uuid);
    record_TCM_BANK_NODE_TRUST t = old ? *old : fresh;
    if (!old) {
        std::memcpy(t.node_uuid, offer.node_uuid, 32);
        t.last_verdict = TRUST_NO_VERDICT;
    }
    std::memcpy(t.address, offer.address, 32);
    t.pcr_index = settings.pcr;
    if (!store_trust(t)) return TB_EINVAL;
    name_policies(t);
    schedules[id_of(t.node_uuid)].due = Clock::now();  // the first quote goes out now
    const record_TCM_BANK_KEY_ROOT *r = peer::enrolled_root(offer.node_uuid);
    print_velkaudit("attest_registry: quote key of node %s... approved (%d bytes): root %s, class %s",
                    short_hex(offer.node_uuid).c_str(), offer.key_size, peer::root_name(r ? r->root : KEY_ROOT_NONE),
                    peer::class_name(r ? r->key_class : KEY_CLASS_SOFTWARE));
    return 0;
}

void refuse_offer(const record_TCM_BANK_NODE_ENROLL &offer, const std::string &why) {
    print_velkaudit("attest_registry: node %s... offers a quote key: refused: %s", short_hex(offer.node_uuid).c_str(),
                    why.c_str());
}

// The endorsement the offer carries (its node_uuid held to the peer at ingress), or null.
const record_TCM_BANK_NODE_ENDORSE *endorsement_of(void *msg) {
    MSG_EXPAND *e = nullptr;
    message_get_define_expand(msg, &e, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENDORSE);
    return e ? static_cast<const record_TCM_BANK_NODE_ENDORSE *>(e->expand) : nullptr;
}

// Why the offer's endorsement is refused, or empty when it has none or it passed.
std::string endorsement_fault(const record_TCM_BANK_NODE_ENROLL &offer, const record_TCM_BANK_NODE_ENDORSE *e,
                              peer::EkFacts &facts) {
    if (!e) return {};
    if (std::memcmp(e->node_uuid, offer.node_uuid, 32) != 0) return "its endorsement names another node";
    if (!peer::tpm2::unpack_public(offer.key_der, size_t(offer.key_size)))
        return "it carries an endorsement, but its quote key is not a TPM key";
    std::string fault = peer::check_endorsement(*e, settings.roots.get(), facts);
    if (fault.empty())
        print_velkaudit("attest_registry: node %s... offers a quote key under EK certificate \"%s\" (issuer \"%s\", "
                        "serial %s)%s", short_hex(offer.node_uuid).c_str(), facts.subject.c_str(), facts.issuer.c_str(),
                        facts.serial.c_str(), facts.certified ? ", which chains to a configured maker's CA" : "");
    return fault;
}

// An offer that passed its checks, as the policy says: the first key of a node approved at once
// with "first_use"; otherwise pending, with its evidence, until an operator approves it.
int take_offer(record_TCM_BANK_NODE_ENROLL &offer, bool enrolled, const Evidence &ev) {
    // A node the operator revoked waits for the operator again, whatever the policy.
    if (!enrolled && settings.accept == Accept::FirstUse && !is_revoked(offer.node_uuid))
        return approve(offer, KEY_ROOT_FIRST_USE, &ev);
    if (!store_root(offer, KEY_ROOT_OF_OFFER, KEY_ROOT_NONE, ev)) return TB_EINVAL;
    offer.state = ENROLL_PENDING;
    if (!memdb_store(&offer, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENROLL, nullptr)) return TB_EINVAL;
    print_velkaudit("attest_registry: node %s... offers %s quote key (%d bytes, class %s): pending approval",
                    short_hex(offer.node_uuid).c_str(), enrolled ? "a new" : "a", offer.key_size,
                    peer::class_name(ev.key_class()));
    return 0;
}

// An offer from a node (the enrollment route). Its node_uuid was held to the peer at ingress.
int on_offer(void *sub_proc, void *msg) {
    record_TCM_BANK_NODE_ENROLL *in = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&in), 0);
    const BYTE *sender = message_get_sender(msg);
    if (!in || !sender || in->key_size <= 0 || !in->key_der) return TB_EINVAL;
    if (in->key_size > kMaxKeyBytes) {
        print_velkerr("attest_registry: node %s... offers a key of %d bytes, more than %d: refused",
                      short_hex(in->node_uuid).c_str(), in->key_size, kMaxKeyBytes);
        return TB_EINVAL;
    }
    record_TCM_BANK_NODE_ENROLL offer = *in;
    std::memcpy(offer.address, sender, 32);
    offer.offered_at = now_s();
    DB_RECORD *k = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, "node_uuid", offer.node_uuid);
    auto enrolled = k ? static_cast<record_TCM_BANK_QUOTE_KEY *>(k->record) : nullptr;
    if (enrolled && same_key(*enrolled, offer)) {
        printf("attest_registry: node %s... offers the key it has enrolled\n", short_hex(offer.node_uuid).c_str());
        return approve(offer, KEY_ROOT_NONE, nullptr);  // the address may have changed; attestation resumes at once
    }
    peer::EkFacts facts;
    std::string fault = endorsement_fault(offer, endorsement_of(msg), facts);
    if (!fault.empty()) {
        refuse_offer(offer, fault);
        return 0;
    }
    auto tpm_key = peer::tpm2::unpack_public(offer.key_der, size_t(offer.key_size));
    if (const char *shape = tpm_key ? peer::tpm2::quote_key_fault(tpm_key->publicArea) : nullptr) {
        refuse_offer(offer, shape);
        return 0;
    }
    const record_TCM_BANK_NODE_ENDORSE *endorsement = endorsement_of(msg);
    if (settings.accept == Accept::EkCa && !endorsement) {
        refuse_offer(offer, "accept is ek_ca, and the offer carries no endorsement (a software key, or a TPM "
                            "without an EK certificate)");
        return 0;
    }
    if (endorsement) {
        fault = peer::send_credential(sub_proc, msg, offer, facts, settings.credential_lifetime_s);
        if (!fault.empty()) refuse_offer(offer, fault);
        else
            print_velkaudit("attest_registry: node %s... has %u s to activate the credential sent for its quote key",
                            short_hex(offer.node_uuid).c_str(), unsigned(settings.credential_lifetime_s));
        return 0;
    }
    return take_offer(offer, enrolled != nullptr, Evidence{});
}

// A TPM node's answer to its credential, on the offer's road. Its node_uuid was held to the
// peer at ingress; what it is judged against is the server's own record of the credential.
int on_activation(void *, void *msg) {
    record_TCM_BANK_ACTIVATION *answer = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&answer), 0);
    if (!answer) return TB_EINVAL;
    record_TCM_BANK_CHALLENGE taken{};
    bool open = false;
    std::string fault = peer::judge_answer(msg, *answer, taken, open);
    if (!open) {
        print_velkaudit("attest_registry: node %s... answers a credential: not taken: %s",
                        short_hex(answer->node_uuid).c_str(), fault.c_str());
        return 0;
    }
    record_TCM_BANK_NODE_ENROLL offer{};
    std::memcpy(offer.node_uuid, taken.node_uuid, 32);
    std::memcpy(offer.address, taken.address, 32);
    offer.offered_at = taken.issued_at;
    offer.key_size = taken.key_size;
    offer.key_der = taken.key;
    if (!fault.empty()) {
        refuse_offer(offer, "the credential did not activate: " + fault);
        return 0;
    }
    print_velkaudit("attest_registry: node %s... activated its credential: the quote key sits in the TPM of EK "
                    "certificate \"%s\"", short_hex(offer.node_uuid).c_str(), taken.ek_subject ? taken.ek_subject : "");
    DB_RECORD *k = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, "node_uuid", offer.node_uuid);
    Evidence ev{taken.certified != 0, true, taken.ek_subject ? taken.ek_subject : "",
                taken.ek_issuer ? taken.ek_issuer : "", taken.ek_serial ? taken.ek_serial : ""};
    if (settings.accept == Accept::EkCa && ev.certified) return approve(offer, KEY_ROOT_EK_CA, &ev);
    return take_offer(offer, k != nullptr, ev);
}

// Answers an operator's command on its road: the command with `outcome` as its text. The
// answer is a record of its own, copied into the message: a text of this module's scratch
// memory would be gone at its next receive, before a module further on reads it.
int answer_command(void *sub_proc, void *msg, const record_GENERAL_RETURN_STRING &cmd, const std::string &outcome) {
    auto answer = static_cast<record_GENERAL_RETURN_STRING *>(Talloc0(sizeof(record_GENERAL_RETURN_STRING)));
    void *reply = answer ? message_create(DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, msg) : nullptr;
    if (!reply) return TB_ENOMEM;
    answer->name = cmd.name;
    answer->return_value = dup_str(outcome.c_str(), 0);
    if (message_add_record(reply, answer) < 0) return TB_ENOMEM;
    return ex_module_sendmsg(sub_proc, reply);
}

// "node_approve" with the node's uuid or address (64 hex digits). The answer, on the command's
// road, is the command with the outcome as its text.
int on_approve(void *sub_proc, void *msg, record_GENERAL_RETURN_STRING &cmd) {
    std::string word = cmd.return_value ? cmd.return_value : "";
    std::string raw;
    record_TCM_BANK_NODE_ENROLL *offer = nullptr;
    if (word.size() == 64 && hex_bytes(word, raw)) {
        const BYTE *id = reinterpret_cast<const BYTE *>(raw.data());
        DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENROLL, "node_uuid", id);
        if (!e) e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENROLL, "address", id);
        if (e) offer = static_cast<record_TCM_BANK_NODE_ENROLL *>(e->record);
    }
    std::string outcome;
    if (!offer) outcome = "refused: no node has offered a key under " + word;
    else if (offer->state == ENROLL_APPROVED) outcome = "already approved";
    else {
        record_TCM_BANK_NODE_ENROLL copy = *offer;
        // The offer's evidence counts when it is about this very key.
        Evidence ev;
        const record_TCM_BANK_KEY_ROOT *r = peer::stored_root(copy.node_uuid, KEY_ROOT_OF_OFFER);
        BYTE id[32];
        if (r && calculate_context_sm3(copy.key_der, copy.key_size, id) == 0 && std::memcmp(id, r->key_id, 32) == 0)
            ev = evidence_of(*r);
        outcome = approve(copy, KEY_ROOT_OPERATOR, &ev) == 0 ? "approved" : "refused: the store failed";
    }
    return answer_command(sub_proc, msg, cmd, outcome);
}

void count_verdict(record_TCM_BANK_NODE_TRUST &t, int verdict);
void end_request(const Schedule &s);

// The node named by uuid or address (64 hex digits), or null.
record_TCM_BANK_NODE_TRUST *trust_named(const std::string &word) {
    std::string raw;
    if (word.size() != 64 || !hex_bytes(word, raw)) return nullptr;
    const BYTE *id = reinterpret_cast<const BYTE *>(raw.data());
    if (record_TCM_BANK_NODE_TRUST *t = trust_of(id)) return t;
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST, "address", id);
    return e ? static_cast<record_TCM_BANK_NODE_TRUST *>(e->record) : nullptr;
}

// Ends the trust in a node's key: the key goes, the offer is marked revoked (no first use
// enrolls it again), the node is no longer quoted, and its standing fails at once, which
// signs its users off and tells the subscribed nodes.
std::string revoke(record_TCM_BANK_NODE_TRUST t) {
    DB_RECORD *key = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, "node_uuid", t.node_uuid);
    if (key && !memdb_take(key->head.uuid, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY)) return "refused: the store failed";
    if (DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENROLL, "node_uuid", t.node_uuid)) {
        static_cast<record_TCM_BANK_NODE_ENROLL *>(e->record)->state = ENROLL_REVOKED;
        if (memdb_store_record(e) != 0) return "refused: the store failed";
    }
    count_verdict(t, TRUST_REVOKED);
    if (!store_trust(t)) return "refused: the store failed";
    Schedule &s = schedules[id_of(t.node_uuid)];
    if (s.waiting) end_request(s);
    s.waiting = false;
    print_velkaudit("attest_registry: quote key of node %s... revoked by the operator", short_hex(t.node_uuid).c_str());
    announce(t, CAUSE_OPERATOR);
    return "revoked";
}

// "node_revoke" with the node's uuid or address; answered as "node_approve" is.
int on_revoke(void *sub_proc, void *msg, record_GENERAL_RETURN_STRING &cmd) {
    std::string word = cmd.return_value ? cmd.return_value : "";
    record_TCM_BANK_NODE_TRUST *t = trust_named(word);
    return answer_command(sub_proc, msg, cmd, t ? revoke(*t) : "refused: no node is enrolled under " + word);
}

// ------------------------------------------------------------- the quote road's end

// The node's history entry for a verdict, numbered by the verdicts counted before it.
record_TCM_BANK_NODE_HISTORY history_of(const record_TCM_BANK_NODE_TRUST &t, const record_TCM_BANK_QUOTE_REQUEST &asked,
                                        const record_SYSTEM_ENTITY_PCR &verdict,
                                        const record_TCM_KEY_DESC_VERIFY_DESC *result) {
    record_TCM_BANK_NODE_HISTORY h{};
    std::memcpy(h.node_uuid, t.node_uuid, 32);
    h.seq = t.answers;
    h.slot = t.answers % settings.history;
    h.at = now_s();
    h.pcr_index = peer::first_pcr(asked.pcr_select);
    h.verdict = verdict.verify_result;
    h.verify_result = result ? result->result : TRUST_NO_VERDICT;
    if (result) {
        std::memcpy(h.report_uuid, result->object_uuid, 32);
        DB_RECORD *e = memdb_find(result->object_uuid, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE);
        if (e) {
            auto q = static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(e->record);
            std::memcpy(h.nonce, q->nonce, 32);
            if (q->pcrComp.pcrValue && q->pcrComp.valueSize >= 32) std::memcpy(h.pcr_value, q->pcrComp.pcrValue, 32);
        }
    }
    return h;
}

// Writes a counted verdict: the node's record and its history entry in one transaction, so that
// a crash or a failed write leaves both as they were, never an entry the count does not know.
bool store_verdict(record_TCM_BANK_NODE_TRUST &t, record_TCM_BANK_NODE_HISTORY &h) {
    TB_STORE_ITEM both[] = {{nullptr, &h, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_HISTORY, nullptr},
                        {nullptr, &t, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST, nullptr}};
    if (memdb_store_all(both, 2) == 0) return true;
    print_velkerr("attest_registry: storing the attestation record and history of node %s... failed",
                  short_hex(t.node_uuid).c_str());
    return false;
}

// Counts one verdict (or a missing answer) for a node.
void count_verdict(record_TCM_BANK_NODE_TRUST &t, int verdict) {
    uint32_t now = now_s();
    t.last_verdict = verdict;
    if (peer::verdict_is_good(verdict)) {
        t.last_good = now;
        t.good_until = now + settings.stale_after_s;
        t.failures = 0;
    } else {
        t.failures++;
    }
    t.answers++;
}

// The request the verifier judged the report against, when the verdict answers one of this
// server's own about that node. (A good verdict is about the PCR asked for: the verifier
// refuses a command record that asks about another.) Null for any other verdict (a replay, a
// late answer, one on a road that asked nothing), which moves no node's standing.
const record_TCM_BANK_QUOTE_REQUEST *answered_request(void *msg, const record_SYSTEM_ENTITY_PCR &verdict) {
    MSG_EXPAND *q = nullptr;
    message_get_define_expand(msg, &q, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST);
    auto asked = q ? static_cast<const record_TCM_BANK_QUOTE_REQUEST *>(q->expand) : nullptr;
    if (!asked || std::memcmp(asked->node_uuid, verdict.node_uuid, 32) != 0) return nullptr;
    return asked;
}

int on_quote_end(void *sub_proc, void *msg) {
    MSG_EXPAND *v = nullptr, *r = nullptr;
    message_get_define_expand(msg, &v, DTYPE_SYSTEM_ENTITY, SUBTYPE_SYSTEM_ENTITY_PCR);
    message_get_define_expand(msg, &r, DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_VERIFY_DESC);
    auto verdict = v ? static_cast<record_SYSTEM_ENTITY_PCR *>(v->expand) : nullptr;
    const record_TCM_BANK_QUOTE_REQUEST *asked = verdict ? answered_request(msg, *verdict) : nullptr;
    if (verdict && !asked) {
        printf("attest_registry: node %s... pcr %d verdict %d answers no request of this server: not counted\n",
               short_hex(verdict->node_uuid).c_str(), verdict->pcr_index, verdict->verify_result);
        return ex_module_sendmsg(sub_proc, msg);
    }
    record_TCM_BANK_NODE_TRUST *stored = asked ? trust_of(asked->node_uuid) : nullptr;
    if (stored) {
        record_TCM_BANK_NODE_TRUST t = *stored;
        Schedule &s = schedules[id_of(t.node_uuid)];
        // A quote this module did not ask for (an operator's) is an attempt of its own.
        if (s.waiting && std::memcmp(s.road.data(), asked->road, 32) == 0) s.waiting = false;
        else t.last_attempt = now_s();
        if (verdict->verify_result == TRUST_NOT_RECORDED) {
            // The server failed, not the node: no verdict to count; the next period asks again.
            printf("attest_registry: node %s... pcr %d: the server could not record its verdict: not counted\n",
                   short_hex(t.node_uuid).c_str(), verdict->pcr_index);
            return ex_module_sendmsg(sub_proc, msg);
        }
        if (verdict->verify_result == MEASURED_UNREADABLE || verdict->verify_result == MEASURED_NO_POLICY) {
            // Logs that could not be read judge nothing, and a policy the server cannot load is the
            // server's fault: the node's standing stays as it was.
            printf("attest_registry: node %s... pcr %d verdict %d: its logs were not judged: not counted\n",
                   short_hex(t.node_uuid).c_str(), verdict->pcr_index, verdict->verify_result);
            return ex_module_sendmsg(sub_proc, msg);
        }
        record_TCM_BANK_NODE_HISTORY h =
            history_of(t, *asked, *verdict, r ? static_cast<record_TCM_KEY_DESC_VERIFY_DESC *>(r->expand) : nullptr);
        count_verdict(t, verdict->verify_result);
        if (store_verdict(t, h)) {
            announce(t);
        } else {
            // The standing was not recorded: the answer must not say it was judged.
            verdict->verify_result = TRUST_NOT_RECORDED;
        }
        printf("attest_registry: node %s... pcr %d verdict %d\n", short_hex(t.node_uuid).c_str(), verdict->pcr_index,
               verdict->verify_result);
    }
    return ex_module_sendmsg(sub_proc, msg);
}

int on_command(void *sub_proc, void *msg) {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&cmd), 0);
    if (cmd && cmd->name && Strcmp(cmd->name, "node_approve") == 0) return on_approve(sub_proc, msg, *cmd);
    if (cmd && cmd->name && Strcmp(cmd->name, "node_revoke") == 0) return on_revoke(sub_proc, msg, *cmd);
    if (cmd && cmd->name && Strcmp(cmd->name, "pcrquote") == 0) return on_quote_end(sub_proc, msg);
    return ex_module_sendmsg(sub_proc, msg);
}

// --------------------------------------------------------------- the schedule

void ask_for_quote(record_TCM_BANK_NODE_TRUST &t, void *sub_proc) {
    auto cmd = static_cast<record_GENERAL_RETURN_STRING *>(Talloc0(sizeof(record_GENERAL_RETURN_STRING)));
    void *msg = cmd ? message_create(DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, nullptr) : nullptr;
    if (!msg) return;
    cmd->name = dup_str("pcrquote", 0);
    std::string selection = settings.pcrs.empty() ? std::to_string(t.pcr_index) : settings.pcrs;
    std::string text = selection + "@" + peer::hex(t.address, 32);
    cmd->return_value = dup_str(text.c_str(), 0);
    message_add_record(msg, cmd);
    message_get_road(msg, schedules[id_of(t.node_uuid)].road.data());
    t.last_attempt = now_s();
    store_trust(t);
    ex_module_sendmsg(sub_proc, msg);
}

// A request unanswered past its time ends here: an answer that comes later answers nothing.
void end_request(const Schedule &s) {
    BYTE id[32];
    if (peer::quote_request_id(s.road.data(), id)) memdb_take(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST);
}

// When a node's good standing runs out (it turns stale), on the steady clock; max() if never.
Clock::time_point turns_stale(const record_TCM_BANK_NODE_TRUST &t, Clock::time_point now) {
    if (peer::standing_of(t, now_s()) != peer::Standing::Good) return Clock::time_point::max();
    return now + std::chrono::seconds(int64_t(t.good_until) - int64_t(now_s()) + 1);
}

// Refuses the offers whose credential was not answered in time; gives when the next open one
// runs out (max() when none is open).
Clock::time_point expire_credentials(Clock::time_point now) {
    std::vector<record_TCM_BANK_CHALLENGE> expired;
    uint32_t wall = now_s();
    uint32_t earliest = peer::sweep_credentials(wall, expired);
    for (const auto &c : expired)
        print_velkaudit("attest_registry: node %s... offers a quote key: refused: its credential was not activated "
                        "within %u s", short_hex(c.node_uuid).c_str(), unsigned(c.deadline - c.issued_at));
    if (!earliest) return Clock::time_point::max();
    return now + std::chrono::seconds(int64_t(earliest) - int64_t(wall) + 1);
}

// Quotes the nodes that are due, fails those whose quote went unanswered, and announces
// those that went stale. Gives the time it has to run again (max() when nothing waits).
Clock::time_point tick(void *sub_proc) {
    auto now = Clock::now();
    // While this server's clock is off the shared store's, it neither quotes nor turns nodes
    // stale: the times it would write and compare are other servers' too. It looks again soon.
    if (!tb_clock_in_step(nullptr)) return now + std::chrono::seconds(1);
    auto unanswered = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.answer_timeout_s));
    // Copies first: what is stored below must not move under the walk.
    std::vector<record_TCM_BANK_NODE_TRUST> nodes;
    for (auto t = static_cast<record_TCM_BANK_NODE_TRUST *>(memdb_get_first_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST));
         t; t = static_cast<record_TCM_BANK_NODE_TRUST *>(memdb_get_next_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST)))
        nodes.push_back(*t);
    Clock::time_point next = expire_credentials(now);
    for (record_TCM_BANK_NODE_TRUST &copy : nodes) {
        auto [it, added] = schedules.try_emplace(id_of(copy.node_uuid));
        Schedule &s = it->second;
        if (added) s.due = now;  // a node from before a restart: quote it at once
        if (s.waiting && now - s.asked > unanswered) {
            s.waiting = false;
            end_request(s);
            printf("attest_registry: node %s... did not answer its quote\n", short_hex(copy.node_uuid).c_str());
            count_verdict(copy, TRUST_NO_ANSWER);
            if (!store_trust(copy)) continue;
        }
        // A node is quoted only once the policies the settings name for it are on disk (a write
        // only when they changed): a quote asked without them would pass without its logs.
        if (!s.waiting && now >= s.due && !is_revoked(copy.node_uuid) && !name_policies(copy))
            s.due = now + kPoliciesRetry;
        if (!s.waiting && now >= s.due && !is_revoked(copy.node_uuid)) {
            s.waiting = true;
            s.asked = now;
            s.due = now + next_period();
            ask_for_quote(copy, sub_proc);
        }
        announce(copy);
        next = std::min({next, s.waiting ? s.asked + unanswered : s.due, turns_stale(copy, now)});
    }
    return next;
}

const struct frame_rule rules[] = {
    {DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENROLL, on_offer},
    {DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_ACTIVATION, on_activation},
    {DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, on_command},
};
const struct frame_table table = PEER_FRAME_TABLE(rules);

// "boot_policy", "runtime_policy" and "policy_groups": [{"nodes": [HEX_PREFIX, ...],
// "boot_policy": NAME, "runtime_policy": NAME}]. A prefix has at least 8 hex digits, so that
// it names one node, not a crowd.
bool read_policy_settings(const nlohmann::json &p, Settings &out) {
    auto read_names = [](const nlohmann::json &j, Settings::PolicyGroup &g) {
        return peer::para_text(j, "attest_registry", "boot_policy", "", g.boot_policy) &&
               peer::para_text(j, "attest_registry", "runtime_policy", "", g.runtime_policy);
    };
    if (!read_names(p, out.default_policies)) return false;
    if (!p.contains("policy_groups")) return true;
    const char *expected = "attest_registry: para field 'policy_groups': expected an array of {\"nodes\": [hex prefixes "
                           "of node uuids or addresses, 8 to 64 digits], \"boot_policy\": NAME, \"runtime_policy\": NAME}";
    if (!p["policy_groups"].is_array()) {
        print_velkerr("%s", expected);
        return false;
    }
    for (const auto &j : p["policy_groups"]) {
        Settings::PolicyGroup g;
        bool ok = j.is_object() && j.contains("nodes") && j["nodes"].is_array() && read_names(j, g);
        for (const auto &n : ok ? j["nodes"] : nlohmann::json::array()) {
            std::string prefix = n.is_string() ? n.get<std::string>() : "";
            ok = ok && prefix.size() >= 8 && prefix.size() <= 64 &&
                 prefix.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            for (char &c : prefix) c = char(std::tolower(static_cast<unsigned char>(c)));
            g.nodes.push_back(prefix);
        }
        if (!ok) {
            print_velkerr("%s", expected);
            return false;
        }
        out.policy_groups.push_back(g);
    }
    return true;
}

}  // namespace

extern "C" {

// The settings init takes, read into `out` without acting on them: init and `trustbusd check`
// share it. The makers' CA folder is read, so that a folder of no certificate shows at check.
static bool read_para(void *para, Settings &out) {
    nlohmann::json p = peer::para_of(para);
    if (!peer::para_known(p, "attest_registry",
                          {"accept", "ek_ca_dir", "credential_lifetime_s", "pcr", "period_s", "jitter_s",
                           "stale_after_s", "answer_timeout_s", "history", "pcrs", "boot_policy", "runtime_policy",
                           "policy_groups"}))
        return false;
    std::string accept = p.value("accept", std::string("operator"));
    if (accept != "operator" && accept != "approve" && accept != "first_use" && accept != "ek_ca") {
        print_velkerr("attest_registry: accept is \"%s\", expected \"operator\" (or \"approve\"), \"first_use\" or "
                      "\"ek_ca\"", accept.c_str());
        return false;
    }
    out.accept = accept == "first_use" ? Accept::FirstUse : accept == "ek_ca" ? Accept::EkCa : Accept::Operator;
    long long lifetime = 0;
    if (!peer::para_integer(p, "attest_registry", "credential_lifetime_s", 1, 3600, 60, lifetime)) return false;
    out.credential_lifetime_s = uint32_t(lifetime);
    if (p.contains("ek_ca_dir")) {
        std::string dir_text, error;
        if (!peer::para_text(p, "attest_registry", "ek_ca_dir", "", dir_text)) return false;
        out.roots = std::make_unique<peer::MakerRoots>();
        if (!out.roots->load(peer::para_path(p, "ek_ca_dir", ""), error)) {
            print_velkerr("attest_registry: %s", error.c_str());
            return false;
        }
    }
    if (out.accept == Accept::EkCa && !out.roots) {
        print_velkerr("attest_registry: accept \"ek_ca\" needs ek_ca_dir, the folder of the TPM makers' CA certificates");
        return false;
    }
    if (!read_policy_settings(p, out)) return false;
    out.pcr = p.value("pcr", 8);
    if (!peer::para_text(p, "attest_registry", "pcrs", "", out.pcrs)) return false;
    if (!out.pcrs.empty()) {
        UINT32 selection = peer::pcr_selection_of(out.pcrs.c_str());
        if (!selection || out.pcrs.find(':') != std::string::npos) {
            print_velkerr("attest_registry: para field 'pcrs': \"%s\": expected PCR indexes 0..23 and ranges, as "
                          "\"0-7,10\"", out.pcrs.c_str());
            return false;
        }
        out.pcr = peer::first_pcr(selection);
    }
    out.period_s = p.value("period_s", 30.0);
    out.jitter_s = p.value("jitter_s", 5.0);
    out.stale_after_s = p.value("stale_after_s", 90u);
    out.answer_timeout_s = p.value("answer_timeout_s", 10.0);
    out.history = p.value("history", 32);
    if (out.pcr < 0 || out.pcr >= TCM_PCR_COUNT || out.period_s <= 0 || out.jitter_s < 0 ||
        out.answer_timeout_s <= 0 || out.history < 1 || out.history > 100000) {
        print_velkerr("attest_registry: para out of range (pcr 0..23, period_s > 0, jitter_s >= 0, "
                      "answer_timeout_s > 0, history 1..100000)");
        return false;
    }
    return true;
}

TB_EXPORT int attest_registry_check(void *, void *para) {
    Settings read;
    return read_para(para, read) ? 0 : TB_EINVAL;
}

TB_EXPORT int attest_registry_init(void *, void *para) {
    Settings read;
    if (!read_para(para, read)) return TB_EINVAL;
    settings = std::move(read);
    if (settings.roots)
        printf("attest_registry: %zu makers' CA certificates from %s\n", settings.roots->count(),
               peer::para_of(para).value("ek_ca_dir", std::string()).c_str());
    return 0;
}

// The frame's loop, with the schedule between receives: a receive waits until the schedule's
// next deadline (or for good when nothing is scheduled), and the schedule runs at that
// deadline and after every message, which may have changed it.
TB_EXPORT int attest_registry_start(void *sub_proc, void *) {
    Clock::time_point next = Clock::now();
    for (;;) {
        void *msg = nullptr;
        int rc = peer::receive_until<Clock>(sub_proc, &msg, next);
        if (rc >= 0 && msg) module_frame_dispatch(sub_proc, msg, &table);
        if (msg || Clock::now() >= next) next = tick(sub_proc);
        send_standing_events(sub_proc);
    }
    return 0;
}

}  // extern "C"
