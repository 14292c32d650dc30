// attest_result: issues every counted verdict as a signed attestation result that anyone can
// check (docs/attestation.md, "Signed attestation results"): an EAR (EAT Attestation Result)
// as a JWT signed ES256 with the server's P-256 results key. It stands at the end of the quote
// routes, after attest_registry, and takes a verdict only with the request it answers (the
// expansion quote_verifier attached, which no peer can bring) and only when attest_registry
// counted it (a verdict of 15 was not recorded). The result names the node, the verifier (this
// server), the policy that judged, the nonce and the digest of the evidence (the stored
// report's identifier); it carries the AR4SI trustworthiness vector the verdict gives. The last
// result per node is stored (13136, 4) with the public key beside it;
// `trustbusctl nodes result NODE` prints it.
// para: {"key": "results.key", "policy_id": "...", "http_port": 0}; the key is made on first
// load (owner-only) when the file does not exist. With `http_port`, a loopback HTTP listener
// serves GET /results/NODE_UUID (the token) and GET /results-key (the public key, PEM).
#include <cstring>
#include <ctime>
#include <string>

#include <module_frame.h>
#include <record_kinds.h>

#include "jws.h"
#include "peer_support.h"
#include "result_http.h"
#include "trust_standing.h"

namespace {

using nlohmann::json;

// Set by init, read after.
peer::jws::Key results_key;
std::string public_key_pem, key_id, policy_id;
std::unique_ptr<peer::ResultHttp> http;

std::string short_hex(const BYTE *p) { return peer::hex(p, 8); }
std::string bytes(const BYTE *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// AR4SI claim values: 0 no claim; 2 affirming; 32 to 95 warning; 96 to 127 contraindicated.
enum Tier { NO_CLAIM = 0, AFFIRMING = 2, CONTRAINDICATED = 96, UNRECOGNIZED = 97 };

// The trustworthiness vector of a verifier result and a PCR verdict: the instance is the
// node whose enrolled key signed the quote, the hardware the TPM's own checks, the executables
// the PCR compared with the registered value.
// A verdict on the node's measurement logs (17 to 20) comes after its quote held: the instance
// is the node's, and what booted or runs is not what its policies allow.
json vector_of(int verify_result, int pcr_verdict) {
    bool logs_refused = verify_result >= MEASURED_BOOT_NOT_REPLAYED && verify_result <= MEASURED_RUNTIME_NOT_ALLOWED;
    int identity = verify_result == 0 || logs_refused ? AFFIRMING : verify_result == 3 ? UNRECOGNIZED : CONTRAINDICATED;
    int hardware = verify_result >= 7 && verify_result <= 13 ? CONTRAINDICATED : NO_CLAIM;
    int executables = logs_refused         ? CONTRAINDICATED
                      : verify_result != 0 ? NO_CLAIM
                      : peer::verdict_is_good(pcr_verdict) ? AFFIRMING
                                                           : CONTRAINDICATED;
    return json{{"instance-identity", identity}, {"hardware", hardware}, {"executables", executables},
                {"configuration", NO_CLAIM},     {"file-system", NO_CLAIM}, {"runtime-opaque", NO_CLAIM},
                {"storage-opaque", NO_CLAIM},     {"sourced-data", NO_CLAIM}};
}

// The vector's worst tier, as the result's status.
const char *status_of(const json &vector) {
    int worst = 0;
    for (const auto &[claim, value] : vector.items()) worst = std::max(worst, value.get<int>());
    if (worst >= 96) return "contraindicated";
    if (worst >= 32) return "warning";
    if (worst >= 2) return "affirming";
    return "none";
}

int verdict_number(const BYTE *node) {
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST, "node_uuid", node);
    return e ? static_cast<record_TCM_BANK_NODE_TRUST *>(e->record)->answers : 0;
}

json claims_of(const record_TCM_BANK_QUOTE_REQUEST &asked, const record_SYSTEM_ENTITY_PCR &verdict,
               const record_TCM_KEY_DESC_VERIFY_DESC *result, uint32_t now, int seq) {
    BYTE self[32] = {};
    proc_share_data_getvalue("uuid", self);
    std::string node = peer::hex(asked.node_uuid, 32);
    int verify_result = result ? result->result : verdict.verify_result;
    json vector = vector_of(verify_result, verdict.verify_result);
    json evidence{{"digest-alg", "sm3"}, {"request", peer::hex(asked.road, 32)}};
    if (result) evidence["report"] = peer::hex(result->object_uuid, 32);
    return json{{"eat_profile", "tag:github.com,2023:veraison/ear"},
                {"iat", now},
                {"iss", peer::hex(self, 32)},
                {"sub", node},
                {"eat_nonce", peer::jws::base64url(bytes(asked.nonce, 32))},
                {"ear.verifier-id", {{"developer", "trustbus"}, {"build", "attest_result 1"}}},
                {"submods",
                 {{node,
                   {{"ear.status", status_of(vector)},
                    {"ear.trustworthiness-vector", vector},
                    {"ear.appraisal-policy-id", policy_id}}}}},
                {"trustbus.verdict",
                 {{"seq", seq}, {"pcr", verdict.pcr_index}, {"pcr_verdict", verdict.verify_result},
                  {"verify_result", verify_result}}},
                {"trustbus.evidence", evidence}};
}

void issue(const record_TCM_BANK_QUOTE_REQUEST &asked, const record_SYSTEM_ENTITY_PCR &verdict,
           const record_TCM_KEY_DESC_VERIFY_DESC *result) {
    uint32_t now = uint32_t(std::time(nullptr));
    int seq = verdict_number(asked.node_uuid);
    json claims = claims_of(asked, verdict, result, now, seq);
    json header{{"alg", "ES256"}, {"typ", "JWT"}, {"kid", key_id}};
    std::string token = peer::jws::sign_es256(results_key.get(), header.dump(), claims.dump());
    if (token.empty()) {
        print_velkerr("attest_result: signing the result of node %s... failed", short_hex(asked.node_uuid).c_str());
        return;
    }
    record_TRUST_EVENT_RESULT r{};
    std::memcpy(r.node_uuid, asked.node_uuid, 32);
    r.seq = seq;
    r.at = now;
    r.token = const_cast<char *>(token.c_str());
    r.public_key = const_cast<char *>(public_key_pem.c_str());
    if (!memdb_store(&r, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_RESULT, nullptr)) {
        print_velkerr("attest_result: the result of node %s... could not be stored", short_hex(asked.node_uuid).c_str());
        return;
    }
    if (http) http->publish(peer::hex(asked.node_uuid, 32), token);
    std::string status = claims["submods"].begin().value()["ear.status"];
    printf("attest_result: node %s... verdict %d (%d): result %d issued, %s\n", short_hex(asked.node_uuid).c_str(),
           verdict.verify_result, claims["trustbus.verdict"]["verify_result"].get<int>(), seq, status.c_str());
}

int on_quote_end(void *sub_proc, void *msg) {
    peer::QuoteEnd end = peer::quote_end_of(msg);
    // Only a verdict attest_registry counted: one answering this server's request about its node.
    bool counted = end.cmd && end.verdict && end.request &&
                   std::memcmp(end.request->node_uuid, end.verdict->node_uuid, 32) == 0 &&
                   end.verdict->verify_result != TRUST_NOT_RECORDED &&
                   end.verdict->verify_result != MEASURED_UNREADABLE && end.verdict->verify_result != MEASURED_NO_POLICY;
    if (counted) issue(*end.request, *end.verdict, end.result);
    return ex_module_sendmsg(sub_proc, msg);
}

const struct frame_rule rules[] = {{DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, on_quote_end}};
const struct frame_table table = PEER_FRAME_TABLE(rules);

}  // namespace

extern "C" {

TB_EXPORT int attest_result_init(void *, void *para) {
    json p = peer::para_of(para);
    long long port = 0;
    if (!peer::para_known(p, "attest_result", {"key", "policy_id", "http_port"}) ||
        !peer::para_text(p, "attest_result", "policy_id", "trustbus:pcr-registration:v1", policy_id) ||
        !peer::para_integer(p, "attest_result", "http_port", 0, 65535, 0, port))
        return TB_EINVAL;
    std::string why;
    results_key = peer::jws::load_or_make_p256(peer::para_path(p, "key", "results.key"), why);
    if (!results_key) {
        print_velkerr("attest_result: %s", why.c_str());
        return TB_EINVAL;
    }
    public_key_pem = peer::jws::public_pem(results_key.get());
    key_id = peer::jws::jwk_thumbprint(results_key.get());
    if (public_key_pem.empty() || key_id.empty()) {
        print_velkerr("attest_result: the results key's public part could not be written");
        return TB_EINVAL;
    }
    if (p.contains("http_port")) {
        http = peer::ResultHttp::start(int(port), public_key_pem, why);
        if (!http) {
            print_velkerr("attest_result: %s", why.c_str());
            return TB_EINVAL;
        }
        // What was issued before a restart is served too.
        for (auto r = static_cast<record_TRUST_EVENT_RESULT *>(
                 memdb_get_first_record(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_RESULT));
             r; r = static_cast<record_TRUST_EVENT_RESULT *>(
                    memdb_get_next_record(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_RESULT)))
            if (r->token) http->publish(peer::hex(r->node_uuid, 32), r->token);
    }
    return 0;
}

FRAME_START(attest_result, table)

}  // extern "C"
