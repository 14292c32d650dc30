// quote_verifier: judges quote reports on the server, each as the answer to the request that
// asked for it. When the server's nonce step issues a nonce, the message passes here on its way
// out, still on this node, and leaves only once its request is stored (13120, 7): its road
// (message_get_road), the nonce, the PCR selection the command asked for and a deadline. When
// the route names its target (the server chose the node: a registry's or an operator's quote of
// a named node), the request is bound to that node at once and the logs its policies judge are
// asked with the nonce, so the quote crosses to the node once. On a road that names no target,
// the node whose instance stamp comes back on that road with that nonce is the node quoted (the
// node's ingress holds the stamp to the peer's identity). A report is judged only on its own
// road, against its own request, which it ends: the nonce must be the request's, the node the
// request's (on a road with a target, from the peer that is that target), the time within the
// deadline, the quoted selection the one asked for, and the PCR
// the next steps read from the command record the one asked for, whatever the peer's message
// says. The request rides on to the end of the road (an expansion no peer
// can bring: ingress removes it), so that the attestation records count only answers to their
// own questions. Requests live in the record store, so with servers sharing one store each is
// taken once, by whichever server the report reaches (memdb_take).
// It checks the report's composite and its SM2 signature with the quote key enrolled for the
// node the request names, never a key the report brings.
// Verdicts (record_TCM_KEY_DESC_VERIFY_DESC.result): 0 verified; 3 no key enrolled for the
// node; 4 malformed composite; 5 bad signature; 6 the report answers no open request of its
// road, or carries another nonce, comes from another node, or comes after the deadline; 7 to 13
// the checks of a TPM quote, for a node whose enrolled key is a TPM key (tpm_quote_check.h);
// 14 the report quotes, or its command record asks about, another PCR selection than its
// request asked for; 16 a TPM quote whose clock is not safe or runs behind the node's last
// (tpm_clock.h: the verifier keeps each TPM node's clock and records its reboots, and with
// "on_reboot": "reregister" drops the node's registered PCR values at a reboot); 17 to 22 the
// node's measurement logs, for a node the registry names policies for (measured_judge.h): 17
// the boot log does not replay to the quoted PCRs, 18 a boot entry no rule allows, 19 the
// runtime list is out of step with PCR 10, 20 a runtime entry no rule allows, 21 a log that
// cannot be read, 22 a policy that cannot be loaded.
// The handler may run on several threads at once (a parallel module): the store hands a
// request to one memdb_take only, so a request is answered once, and parsed keys are shared
// through a bounded cache (verify_key_cache.h).
// para: {"nonce_lifetime_s": 120, "key_cache_size": 4096, "on_reboot": "compare" | "reregister"}.
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <module_frame.h>
#include <record_kinds.h>

#include "measured_judge.h"
#include "measurement.h"
#include "peer_support.h"
#include "quote_judge.h"
#include "tpm_quote_check.h"
#include "tpm_clock.h"
#include "verify_key_cache.h"

namespace {


// Set by init, before any handler runs; read only after.
std::unique_ptr<peer::VerifyKeyCache> keys;

// Seconds since the epoch: the servers sharing a store compare the times each other wrote.
uint32_t now_s() { return uint32_t(std::time(nullptr)); }
uint32_t lifetime_s = 120;
// Requests a report never came back for are swept out every so many issues, and the oldest go
// when more than the bound are still open.
constexpr unsigned kSweepEvery = 256;
constexpr size_t kMaxOpen = 65536;
std::atomic<unsigned> issues_since_sweep{0};

using RequestId = std::array<BYTE, 32>;

bool expired(const record_TCM_BANK_QUOTE_REQUEST &r, uint32_t now) { return int32_t(now - r.deadline) > 0; }

bool road_request_id(void *msg, BYTE id[32]) {
    BYTE road[32];
    return message_get_road(msg, road) == 0 && peer::quote_request_id(road, id);
}

template <typename Rec, typename Fn>
void walk(int subtype, Fn fn) {
    for (auto *r = static_cast<Rec *>(memdb_get_first_record(DTYPE_TCM_BANK, subtype)); r;
         r = static_cast<Rec *>(memdb_get_next_record(DTYPE_TCM_BANK, subtype)))
        fn(*r);
}

void sweep() {
    std::vector<RequestId> gone, open;
    uint32_t now = now_s();
    walk<record_TCM_BANK_QUOTE_REQUEST>(SUBTYPE_TCM_BANK_QUOTE_REQUEST, [&](const record_TCM_BANK_QUOTE_REQUEST &r) {
        RequestId id;
        if (peer::quote_request_id(r.road, id.data())) (expired(r, now) ? gone : open).push_back(id);
    });
    // Walked in the order they were stored: the oldest open ones go first past the bound.
    for (size_t i = 0; open.size() - i > kMaxOpen; i++) gone.push_back(open[i]);
    for (const auto &id : gone) memdb_take(id.data(), DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST);
    sweep_evidence_requests(now);
    // Nonces kept the older way, one record per nonce, are all past their use.
    std::vector<RequestId> old;
    walk<record_TCM_BANK_NONCE>(SUBTYPE_TCM_BANK_NONCE, [&](const record_TCM_BANK_NONCE &n) {
        RequestId id;
        if (memdb_comp_record_uuid(const_cast<record_TCM_BANK_NONCE *>(&n), DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE,
                                   id.data()) == 0)
            old.push_back(id);
    });
    for (const auto &id : old) memdb_take(id.data(), DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE);
}

// The node a route's target names, as its records name it: the process "uuid" the registry
// keeps beside the address it enrolled the node from, else the address itself (a node's uuid
// unless its configuration sets another). False when the route names no target. What decides is
// the target the server's route chose, never a value a peer brought.
bool target_node(void *msg, BYTE node[32]) {
    BYTE address[32];
    if (message_get_target(msg, address) != 0) return false;
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST, "address", address);
    std::memcpy(node, e ? static_cast<record_TCM_BANK_NODE_TRUST *>(e->record)->node_uuid : address, 32);
    return true;
}

// Stores the request the message's road makes, bound to the route's target when it names one,
// and then asks that node for its logs with the nonce. False when what the server asks could not
// be stored: the message then must not go out with its nonce.
bool open_request(void *msg, const record_GENERAL_RETURN_UUID &n, const record_GENERAL_RETURN_STRING &cmd) {
    if (++issues_since_sweep >= kSweepEvery) {
        issues_since_sweep = 0;
        sweep();
    }
    record_TCM_BANK_QUOTE_REQUEST rec{};
    if (message_get_road(msg, rec.road) != 0) return false;
    std::memcpy(rec.nonce, n.return_value, 32);
    rec.pcr_select = peer::selection_of_command(cmd.return_value);
    rec.issued_at = now_s();
    rec.deadline = rec.issued_at + lifetime_s;
    EvidenceAsk ask;
    if (!target_node(msg, rec.node_uuid) || !evidence_to_ask(rec.road, rec.node_uuid, rec.deadline, ask))
        return memdb_store(&rec, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST, nullptr) != nullptr;
    // The request and what it asks, in one transaction: a crash between them leaves neither.
    TB_STORE_ITEM both[] = {{nullptr, &rec, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST, nullptr},
                        {nullptr, &ask.asked, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_EVIDENCE_REQUEST, nullptr}};
    return memdb_store_all(both, 2) == 0 && attach_ask(msg, ask);
}

// The first stamp to come back on the request's road, with its nonce, names the node quoted;
// the logs its policies judge are asked of it then. False when what the server asks could not
// be stored: the quote stops.
bool bind_request(void *msg, const record_GENERAL_RETURN_UUID &n, const record_MESSAGE_INSTANCE_INFO &stamp) {
    static const BYTE unbound[32] = {};
    BYTE id[32], road[32];
    DB_RECORD *e = message_get_road(msg, road) == 0 && peer::quote_request_id(road, id)
                       ? memdb_find(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST)
                       : nullptr;
    auto *rec = e ? static_cast<record_TCM_BANK_QUOTE_REQUEST *>(e->record) : nullptr;
    const char *why = !rec                                          ? "on a road that asked for no quote"
                      : std::memcmp(rec->nonce, n.return_value, 32) ? "with another nonce than its request's"
                      : std::memcmp(rec->node_uuid, unbound, 32) && std::memcmp(rec->node_uuid, stamp.node_uuid, 32)
                          ? "for a request already bound to a node"
                          : nullptr;
    if (why) {
        printf("quote_verifier: a stamp came back %s: not bound\n", why);
        return true;
    }
    // A route that names its target and still sends the stamp back (a routes file of before)
    // bound the request at issue; the node's ingress took the ask off on the way out, so it is
    // asked again.
    if (std::memcmp(rec->node_uuid, unbound, 32) != 0) return ask_for_evidence(msg, road, rec->node_uuid, rec->deadline);
    std::memcpy(rec->node_uuid, stamp.node_uuid, 32);
    if (memdb_store_record(e) != 0) {
        printf("quote_verifier: a request's node could not be stored: not bound\n");
        return true;
    }
    return ask_for_evidence(msg, road, stamp.node_uuid, rec->deadline);
}

// Takes the road's request out of the store (a copy): whoever takes it first, on this server or
// another, is the only one to see it.
bool take_request(void *msg, record_TCM_BANK_QUOTE_REQUEST &out) {
    BYTE id[32];
    DB_RECORD *e = road_request_id(msg, id) ? memdb_take(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST) : nullptr;
    if (!e) return false;
    out = *static_cast<record_TCM_BANK_QUOTE_REQUEST *>(e->record);
    return true;
}

// True when this node made the message itself (its nonce step), not a peer.
bool made_here(void *msg) {
    BYTE self[32] = {};
    const BYTE *sender = message_get_sender(msg);
    return sender && proc_share_data_getvalue("uuid", self) == 32 && std::memcmp(sender, self, 32) == 0;
}

// On a road that names its target, true only when the report came from that peer (the node's
// ingress already holds a target step's answer to it; the verdict does not rest on that alone),
// or from no peer at all (this node quoted itself).
bool from_target(void *msg) {
    BYTE target[32];
    if (message_get_target(msg, target) != 0 || made_here(msg)) return true;
    const BYTE *sender = message_get_sender(msg);
    return sender && std::memcmp(sender, target, 32) == 0;
}

int verdict_for(void *msg, const record_GENERAL_RETURN_STRING &cmd, const record_TCM_PIK_DESC_PCRQUOTE &q,
                record_TCM_KEY_DESC_VERIFY_DESC &result) {
    record_TCM_BANK_QUOTE_REQUEST asked{};
    const char *why = nullptr;
    int verdict = peer::QUOTE_NO_REQUEST;
    if (!take_request(msg, asked)) {
        why = "its road has no open request";
    } else {
        // Attached before judging: whatever the verdict, it answers this request.
        auto copy = static_cast<record_TCM_BANK_QUOTE_REQUEST *>(Talloc0(sizeof asked));
        if (!copy) return TB_ENOMEM;
        *copy = asked;
        message_add_expand_data(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST, copy);
        DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, "node_uuid", asked.node_uuid);
        auto key = e ? static_cast<const record_TCM_BANK_QUOTE_KEY *>(e->record) : nullptr;
        auto parse = [](const record_TCM_BANK_QUOTE_KEY &k, const BYTE id[32]) {
            return keys->get(id, k.key_der, k.key_size);
        };
        peer::Answer a;
        if (from_target(msg))
            a = peer::judge_answer(q, asked, peer::selection_of_command(cmd.return_value), key, parse, now_s(),
                                   result.verifykey_uuid);
        else
            a.why = "it came from another peer than the node quoted";
        verdict = a.verdict;
        why = a.why;
        // The logs are judged once the quote holds: only then are the quoted PCRs the TPM's.
        uint16_t bank = key && is_tpm_quote_key(*key) ? tpm_quote_bank(q) : uint16_t(peer::measure::ALG_SM3_256);
        int measured = judge_evidence(msg, asked, q, bank, verdict == peer::QUOTE_VERIFIED);
        if (verdict == peer::QUOTE_VERIFIED) verdict = measured;
    }
    if (why)
        printf("quote_verifier: the report of node %.16s... answers no request: %s\n",
               peer::hex(q.userinfo.node_uuid, 32).c_str(), why);
    return verdict;
}

void remove_all(void *msg, int type, int subtype) {
    for (MSG_EXPAND *old = nullptr; message_remove_expand(msg, type, subtype, &old) >= 0 && old; old = nullptr) {
    }
}

int handle(void *sub_proc, void *msg) {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&cmd), 0);
    if (!cmd || Strcmp(cmd->name, "pcrquote") != 0) return ex_module_sendmsg(sub_proc, msg);
    MSG_EXPAND *report = nullptr, *nonce = nullptr, *verdict = nullptr, *stamp = nullptr;
    message_get_define_expand(msg, &report, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE);
    message_get_define_expand(msg, &nonce, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID);
    message_get_define_expand(msg, &verdict, DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_VERIFY_DESC);
    message_get_define_expand(msg, &stamp, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO);
    if (!report) {
        if (nonce && nonce->expand && !verdict) {
            auto n = static_cast<record_GENERAL_RETURN_UUID *>(nonce->expand);
            if (stamp && stamp->expand) {
                if (!bind_request(msg, *n, *static_cast<record_MESSAGE_INSTANCE_INFO *>(stamp->expand))) {
                    printf("quote_verifier: what the server asks of the node could not be stored: the quote request "
                           "stops here\n");
                    return 0;
                }
                // The stamp has served; the node stamps the message anew when it quotes.
                message_remove_expand(msg, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO, &stamp);
            } else if (made_here(msg) && !open_request(msg, *n, *cmd)) {
                printf("quote_verifier: the request could not be stored: the quote request stops here\n");
                return 0;
            }
        }
        return ex_module_sendmsg(sub_proc, msg);
    }
    message_remove_expand(msg, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, &report);
    // Whatever verdict or request the message already carries is not this verifier's: it goes.
    remove_all(msg, DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_VERIFY_DESC);
    remove_all(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST);
    auto q = static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(report->expand);
    if (!q) return TB_EINVAL;
    auto result = static_cast<record_TCM_KEY_DESC_VERIFY_DESC *>(Talloc0(sizeof(record_TCM_KEY_DESC_VERIFY_DESC)));
    if (!result) return TB_ENOMEM;
    int judged = verdict_for(msg, *cmd, *q, *result);
    // The logs were judged with the quote, if at all: none of them rides on.
    remove_all(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_BOOT_LOG);
    remove_all(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_RUNTIME_LIST);
    if (judged < 0) return judged;
    result->result = judged;
    memdb_comp_record_uuid(q, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, result->object_uuid);
    printf("quote_verifier: report of node %.16s... for pcr %s: verify result %d\n",
           peer::hex(q->userinfo.node_uuid, 32).c_str(), cmd->return_value ? cmd->return_value : "", result->result);
    message_add_expand_data(msg, DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_VERIFY_DESC, result);
    return ex_module_sendmsg(sub_proc, msg);
}

const struct frame_rule rules[] = {{DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, handle}};
const struct frame_table table = PEER_FRAME_TABLE(rules);

}  // namespace

extern "C" {

// The settings init takes, read without taking them: init and `trustbusd check` share it.
static bool read_para(void *para, long long &seconds, long long &cache_size, std::string &on_reboot) {
    nlohmann::json p = peer::para_of(para);
    if (!peer::para_known(p, "quote_verifier", {"nonce_lifetime_s", "key_cache_size", "on_reboot"}) ||
        !peer::para_text(p, "quote_verifier", "on_reboot", "compare", on_reboot) ||
        !peer::para_integer(p, "quote_verifier", "nonce_lifetime_s", 1, 86400, 120, seconds) ||
        !peer::para_integer(p, "quote_verifier", "key_cache_size", 1, 1 << 20, 4096, cache_size))
        return false;
    if (on_reboot != "compare" && on_reboot != "reregister") {
        print_velkerr("quote_verifier: para field 'on_reboot': \"%s\": expected \"compare\" or \"reregister\"",
                      on_reboot.c_str());
        return false;
    }
    return true;
}

TB_EXPORT int quote_verifier_check(void *, void *para) {
    long long seconds = 0, cache_size = 0;
    std::string on_reboot;
    return read_para(para, seconds, cache_size, on_reboot) ? 0 : TB_EINVAL;
}

TB_EXPORT int quote_verifier_init(void *, void *para) {
    long long seconds = 0, cache_size = 0;
    std::string on_reboot;
    if (!read_para(para, seconds, cache_size, on_reboot)) return TB_EINVAL;
    tpm_clock_policy(on_reboot == "reregister" ? OnReboot::Reregister : OnReboot::Compare);
    lifetime_s = uint32_t(seconds);
    keys = std::make_unique<peer::VerifyKeyCache>(size_t(cache_size));
    return 0;
}

FRAME_START(quote_verifier, table)

}  // extern "C"
