// quote_verifier: judges quote reports on the server. A nonce is good for one report of one
// node: the verifier stores every nonce the server's nonce step issues (the message passes
// it on its way out, still on this node, and leaves only once the nonce is stored), binds it
// to the node whose instance stamp comes back with it (the node the server sent it to: the
// node's ingress holds the stamp to the peer's identity), and accepts it once, within a time
// bound, for a report of that node. The nonces live in the record store (13120, 6), so with
// servers sharing one store a nonce issued by one is taken once by whichever the report
// reaches, and a replay at any other finds it gone (memdb_take).
// It checks the report's composite and its SM2 signature with the quote key enrolled for the
// node the report names, never a key the report brings.
// Verdicts (record_TCM_KEY_DESC_VERIFY_DESC.result): 0 verified; 3 no key enrolled for the
// node; 4 malformed composite or a PCR other than the one asked for; 5 bad signature;
// 6 nonce not issued here, issued for another node, already used, or expired; 7 to 13 the
// checks of a TPM quote, for a node whose enrolled key is a TPM key (tpm_quote_check.h).
// The handler may run on several threads at once (a parallel module): the store hands a
// nonce to one memdb_take only, so a nonce is consumed by one report, and parsed keys are
// shared through a bounded cache (verify_key_cache.h).
// para: {"nonce_lifetime_s": 120, "key_cache_size": 4096}.
#include <array>
#include <atomic>
#include <ctime>
#include <memory>
#include <vector>

#include <module_frame.h>
#include <record_kinds.h>

#include "peer_support.h"
#include "tpm_quote_check.h"
#include "verify_key_cache.h"

namespace {

enum Verdict { VERIFIED = 0, NO_KEY = 3, BAD_COMPOSITE = 4, BAD_SIGNATURE = 5, STALE_NONCE = 6 };

// Set by init, before any handler runs; read only after.
std::unique_ptr<peer::VerifyKeyCache> keys;

// Seconds since the epoch: the servers sharing a store compare the times each other wrote.
uint32_t now_s() { return uint32_t(std::time(nullptr)); }
uint32_t lifetime_s = 120;
// Issued nonces a report never came back for are swept out every so many issues, and the
// oldest go when more than the bound are still waiting.
constexpr unsigned kSweepEvery = 256;
constexpr size_t kMaxIssued = 65536;
std::atomic<unsigned> issues_since_sweep{0};

bool expired(const record_TCM_BANK_NONCE &n, uint32_t now) { return now - n.issued_at > lifetime_s; }

// The stored nonce record's identifier for a 32-byte nonce.
bool nonce_id(const BYTE *nonce, BYTE id[32]) {
    record_TCM_BANK_NONCE key{};
    std::memcpy(key.nonce, nonce, 32);
    return memdb_comp_record_uuid(&key, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, id) == 0;
}

void sweep() {
    std::vector<std::array<BYTE, 32>> gone;
    size_t waiting = 0;
    uint32_t now = now_s();
    for (auto *n = static_cast<record_TCM_BANK_NONCE *>(memdb_get_first_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE));
         n; n = static_cast<record_TCM_BANK_NONCE *>(memdb_get_next_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE))) {
        std::array<BYTE, 32> id;
        if (!nonce_id(n->nonce, id.data())) continue;
        if (expired(*n, now)) gone.push_back(id);
        else waiting++;
    }
    for (const auto &id : gone) memdb_take(id.data(), DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE);
    for (auto *n = static_cast<record_TCM_BANK_NONCE *>(memdb_get_first_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE));
         n && waiting > kMaxIssued; n = static_cast<record_TCM_BANK_NONCE *>(memdb_get_next_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE))) {
        BYTE id[32];
        if (nonce_id(n->nonce, id) && memdb_take(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE)) waiting--;
    }
}

// False when the nonce could not be stored: the message then must not go out with it.
bool record_nonce(const record_GENERAL_RETURN_UUID &n) {
    if (++issues_since_sweep >= kSweepEvery) {
        issues_since_sweep = 0;
        sweep();
    }
    record_TCM_BANK_NONCE rec{};
    std::memcpy(rec.nonce, n.return_value, 32);
    rec.issued_at = now_s();
    return memdb_store(&rec, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, nullptr) != nullptr;
}

// The first stamp to come back with an issued nonce names the node it was sent to.
void bind_nonce(const record_GENERAL_RETURN_UUID &n, const record_MESSAGE_INSTANCE_INFO &stamp) {
    static const BYTE unbound[32] = {};
    auto *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, "nonce", n.return_value);
    auto *rec = e ? static_cast<record_TCM_BANK_NONCE *>(e->record) : nullptr;
    if (!rec || std::memcmp(rec->node_uuid, unbound, 32) != 0) {
        printf("quote_verifier: a stamp came back with a nonce %s: not bound\n",
               !rec ? "not issued here" : "already bound to a node");
        return;
    }
    std::memcpy(rec->node_uuid, stamp.node_uuid, 32);
    if (memdb_store_record(e) != 0) printf("quote_verifier: a nonce's node could not be stored: not bound\n");
}

// Takes the nonce out of the store: true when it was issued for `node` and is still fresh.
// Whoever takes it first, on this server or another, is the only one to see it.
bool consume_nonce(const BYTE *nonce, const BYTE *node) {
    BYTE id[32];
    if (!nonce_id(nonce, id)) return false;
    DB_RECORD *e = memdb_take(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE);
    if (!e) return false;
    auto *rec = static_cast<record_TCM_BANK_NONCE *>(e->record);
    return !expired(*rec, now_s()) && std::memcmp(rec->node_uuid, node, 32) == 0;
}

// True when this node made the message itself (its nonce step), not a peer.
bool made_here(void *msg) {
    BYTE self[32] = {};
    const BYTE *sender = message_get_sender(msg);
    return sender && proc_share_data_getvalue("uuid", self) == 32 && std::memcmp(sender, self, 32) == 0;
}

bool composite_well_formed(const record_TCM_PIK_DESC_PCRQUOTE &q, int index) {
    const TCM_PCR_COMPOSITE &c = q.pcrComp;
    if (c.select.sizeOfSelect != 3 || !c.pcrValue || c.valueSize == 0 || c.valueSize % 32) return false;
    unsigned selected = 0;
    for (int i = 0; i < 24; i++) selected += (c.select.pcrSelect[i / 8] >> (i % 8)) & 1;
    if (selected * 32 != c.valueSize) return false;
    return index >= 0 && (c.select.pcrSelect[index / 8] >> (index % 8)) & 1;
}

int judge(const record_TCM_PIK_DESC_PCRQUOTE &q, int index, BYTE key_id[32]) {
    // The nonce is spent by any attempt, so a report cannot be retried with other contents.
    bool fresh = consume_nonce(q.nonce, q.userinfo.node_uuid);
    if (!composite_well_formed(q, index)) return BAD_COMPOSITE;
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, "node_uuid", q.userinfo.node_uuid);
    if (!e) return NO_KEY;
    auto key = static_cast<record_TCM_BANK_QUOTE_KEY *>(e->record);
    calculate_context_sm3(key->key_der, key->key_size, key_id);
    if (is_tpm_quote_key(*key)) {
        if (int tpm_verdict = tpm_quote_check(q, index, *key)) return tpm_verdict;
    } else {
        peer::PublicKey public_key = keys->get(key_id, key->key_der, key->key_size);
        if (!public_key || !peer::sm2_verify(public_key.get(), peer::quote_signed_data(q), q.signData, q.signLen))
            return BAD_SIGNATURE;
    }
    return fresh ? VERIFIED : STALE_NONCE;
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
                bind_nonce(*n, *static_cast<record_MESSAGE_INSTANCE_INFO *>(stamp->expand));
                // The stamp has served; the node stamps the message anew when it quotes.
                message_remove_expand(msg, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO, &stamp);
            } else if (made_here(msg) && !record_nonce(*n)) {
                printf("quote_verifier: the nonce could not be stored: the quote request stops here\n");
                return 0;
            }
        }
        return ex_module_sendmsg(sub_proc, msg);
    }
    message_remove_expand(msg, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, &report);
    // Whatever verdict the message already carries is not this verifier's: it goes.
    for (MSG_EXPAND *old = nullptr;
         message_remove_expand(msg, DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_VERIFY_DESC, &old) >= 0 && old;
         old = nullptr) {
    }
    auto q = static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(report->expand);
    if (!q) return TB_EINVAL;
    auto result = static_cast<record_TCM_KEY_DESC_VERIFY_DESC *>(Talloc0(sizeof(record_TCM_KEY_DESC_VERIFY_DESC)));
    if (!result) return TB_ENOMEM;
    int index = peer::pcr_index_of(cmd->return_value);
    result->result = judge(*q, index, result->verifykey_uuid);
    memdb_comp_record_uuid(q, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, result->object_uuid);
    printf("quote_verifier: report of node %.16s... for pcr %d: verify result %d\n",
           peer::hex(q->userinfo.node_uuid, 32).c_str(), index, result->result);
    message_add_expand_data(msg, DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_VERIFY_DESC, result);
    return ex_module_sendmsg(sub_proc, msg);
}

const struct frame_rule rules[] = {{DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, handle}};
const struct frame_table table = PEER_FRAME_TABLE(rules);

}  // namespace

extern "C" {

TB_EXPORT int quote_verifier_init(void *, void *para) {
    nlohmann::json p = peer::para_of(para);
    long long seconds = 0, cache_size = 0;
    if (!peer::para_known(p, "quote_verifier", {"nonce_lifetime_s", "key_cache_size"}) ||
        !peer::para_integer(p, "quote_verifier", "nonce_lifetime_s", 1, 86400, 120, seconds) ||
        !peer::para_integer(p, "quote_verifier", "key_cache_size", 1, 1 << 20, 4096, cache_size))
        return TB_EINVAL;
    lifetime_s = uint32_t(seconds);
    keys = std::make_unique<peer::VerifyKeyCache>(size_t(cache_size));
    return 0;
}

FRAME_START(quote_verifier, table)

}  // extern "C"
