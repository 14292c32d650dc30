// evidence_log: the server's durable evidence (docs/attestation.md, "The evidence log"). At the
// end of every quote road it writes the verdict with everything it was judged from: the
// server's request, the report, the quote key, the registered PCR value it was compared with,
// the verifier's result and the PCR verdict; on the route "node-standing", every standing
// change and revocation. Entries are hash-chained and appended to segment files, each on disk
// before the message moves on; old segments go by age and size as the operator sets. The
// chain and every verdict are checked again offline by trustbusctl evidence verify.
// With "anchor", the hash of every entry is extended into a PCR of the server's own TPM, and
// each start and segment begins with an anchor entry holding the PCR's value then, so that a
// log (or a store) rolled back shows against the TPM (trustbusctl evidence verify --tpm).
// para: {"dir": "evidence", "max_bytes": 268435456, "segment_bytes": 16777216, "max_age_s": 0,
//        "anchor": {"tcti": "device:/dev/tpmrm0", "pcr": 23}}
#include <cstring>
#include <ctime>

#include <module_frame.h>
#include <record_kinds.h>

#include "evidence_chain.h"
#include "evidence_replay.h"
#include "peer_support.h"
#include "quote_judge.h"
#include "tpm2_device.h"
#include "trust_standing.h"

namespace {

using nlohmann::json;

evidence::Writer writer;

// The chain's head in a PCR of the server's TPM.
class TpmAnchor : public evidence::Anchor {
public:
    TpmAnchor(peer::tpm2::Device device, int pcr) : device_(std::move(device)), pcr_(pcr) {}
    bool head(json &fields, std::string &why) override {
        uint8_t value[32];
        if (!device_.read_pcr(pcr_, value, why)) return false;
        BYTE self[32] = {};
        proc_share_data_getvalue("uuid", self);
        fields = {{"kind", "anchor"}, {"at", uint32_t(std::time(nullptr))}, {"server", peer::hex(self, 32)},
                  {"node", peer::hex(self, 32)}, {"pcr", pcr_}, {"bank", bank_name()}, {"value", peer::hex(value, 32)}};
        return true;
    }
    bool extend(const std::string &hash_hex, std::string &why) override {
        std::string raw;
        if (!hex_bytes(hash_hex, raw)) return false;
        return device_.extend(pcr_, reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), why);
    }
    const char *bank_name() const { return device_.bank() == TPM2_ALG_SM3_256 ? "sm3" : "sha256"; }

private:
    peer::tpm2::Device device_;
    int pcr_;
};
std::unique_ptr<TpmAnchor> anchor;

std::string hex(const BYTE *p, size_t n) { return peer::hex(p, n); }

json base(const char *kind, const BYTE *node) {
    BYTE self[32] = {};
    proc_share_data_getvalue("uuid", self);
    return json{{"kind", kind}, {"at", uint32_t(std::time(nullptr))}, {"server", hex(self, 32)}, {"node", hex(node, 32)}};
}

void append(json entry) {
    std::string why;
    if (!writer.append(std::move(entry), why)) print_velkerr("evidence_log: an entry could not be written: %s", why.c_str());
    for (const std::string &note : writer.take_notes()) print_velkaudit("evidence_log: %s", note.c_str());
}

// The PCR value registered for the node, as the verdict was compared with it (none for a
// verdict that registered it).
json registered_value(const BYTE *node, int pcr, int pcr_verdict) {
    if (pcr_verdict == 0) return nullptr;
    BYTE id[32];
    if (!peer::registered_pcr_id(node, pcr, id)) return nullptr;
    DB_RECORD *e = memdb_find(id, DTYPE_INTEGRITY_COLLECT, SUBTYPE_INTEGRITY_COLLECT_PCR_MEASURE);
    return e ? json(hex(static_cast<record_INTEGRITY_COLLECT_PCR_MEASURE *>(e->record)->pcr_value, 32)) : json(nullptr);
}

// What the verifier judged of the node's logs with the quote of the request's `nonce` (hex), or
// null when it judged none with that quote: the logs' digests, the policies and versions, the
// outcome.
json measured_of(const BYTE *node, const std::string &nonce) {
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_MEASURE, "node_uuid", const_cast<BYTE *>(node));
    auto *m = e ? static_cast<const record_TCM_BANK_NODE_MEASURE *>(e->record) : nullptr;
    if (!m || hex(m->nonce, 32) != nonce) return nullptr;
    auto text = [](const char *s) { return std::string(s ? s : ""); };
    return json{{"verdict", int(m->verdict)},
                {"bank", int(m->bank)},
                {"boot_log_sha256", hex(m->boot_log_digest, 32)},
                {"runtime_list_sha256", hex(m->runtime_digest, 32)},
                {"runtime_count", UINT32(m->runtime_count)},
                {"boot_policy", text(m->boot_policy)},
                {"boot_version", int(m->boot_version)},
                {"boot_passed", int(m->boot_passed)},
                {"runtime_policy", text(m->runtime_policy)},
                {"runtime_version", int(m->runtime_version)},
                {"runtime_passed", int(m->runtime_passed)},
                {"first_refused", text(m->first_refused)}};
}

json verdict_entry(const record_GENERAL_RETURN_STRING &cmd, const record_SYSTEM_ENTITY_PCR &verdict,
                   const record_TCM_KEY_DESC_VERIFY_DESC *result, const record_TCM_BANK_QUOTE_REQUEST *asked) {
    json e = base("verdict", verdict.node_uuid);
    e["request"] = asked ? evidence::request_json(*asked) : json(nullptr);
    e["command_selection"] = peer::selection_of_command(cmd.return_value);
    e["pcr"] = int(verdict.pcr_index);
    e["pcr_verdict"] = int(verdict.verify_result);
    e["verify_result"] = result ? int(result->result) : int(verdict.verify_result);
    e["report"] = nullptr;
    e["registered"] = nullptr;
    if (result) {
        e["report_uuid"] = hex(result->object_uuid, 32);
        if (DB_RECORD *r = memdb_find(result->object_uuid, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE)) {
            auto q = static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(r->record);
            e["report"] = evidence::report_json(*q);
            e["registered"] = registered_value(q->userinfo.node_uuid, verdict.pcr_index, verdict.verify_result);
        }
    }
    const BYTE *node = asked ? asked->node_uuid : verdict.node_uuid;
    // Found by the server's request, not the report: a report that answers none (a replay of
    // the last judged quote, its nonce and all) was judged no logs.
    e["measured"] = asked && !e["report"].is_null() ? measured_of(node, hex(asked->nonce, 32)) : json(nullptr);
    DB_RECORD *k = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, "node_uuid", node);
    auto key = k ? static_cast<record_TCM_BANK_QUOTE_KEY *>(k->record) : nullptr;
    e["key"] = key && key->key_der ? json(hex(key->key_der, size_t(key->key_size))) : json(nullptr);
    return e;
}

int on_quote_end(void *sub_proc, void *msg) {
    peer::QuoteEnd end = peer::quote_end_of(msg);
    if (end.cmd && end.verdict) append(verdict_entry(*end.cmd, *end.verdict, end.result, end.request));
    return ex_module_sendmsg(sub_proc, msg);
}

int on_standing(void *sub_proc, void *msg) {
    record_TRUST_EVENT_STANDING *s = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&s), 0);
    if (!s) return TB_EINVAL;
    json e = base("standing", s->node_uuid);
    e["address"] = hex(s->address, 32);
    e["standing"] = peer::standing_name(peer::Standing(s->standing));
    e["was"] = peer::standing_name(peer::Standing(s->was));
    e["last_verdict"] = int(s->last_verdict);
    e["failures"] = int(s->failures);
    e["cause"] = int(s->cause);
    if (auto rev = peer::expansion_of<record_TRUST_EVENT_REVOCATION>(msg, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_REVOCATION))
        e["revocation"] = {{"signed_off", int(rev->signed_off)}};
    append(e);
    return ex_module_sendmsg(sub_proc, msg);
}

const struct frame_rule rules[] = {
    {DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, on_quote_end},
    {DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_STANDING, on_standing},
};
const struct frame_table table = PEER_FRAME_TABLE(rules);

}  // namespace

extern "C" {

TB_EXPORT int evidence_log_init(void *, void *para) {
    json p = peer::para_of(para);
    long long max_bytes = 0, segment_bytes = 0, max_age_s = 0;
    if (!peer::para_known(p, "evidence_log", {"dir", "max_bytes", "segment_bytes", "max_age_s", "anchor"}) ||
        !peer::para_integer(p, "evidence_log", "max_bytes", 4096, 1ll << 50, 256ll << 20, max_bytes) ||
        !peer::para_integer(p, "evidence_log", "segment_bytes", 1024, 1ll << 40, 16ll << 20, segment_bytes) ||
        !peer::para_integer(p, "evidence_log", "max_age_s", 0, 1ll << 40, 0, max_age_s))
        return TB_EINVAL;
    if (p.contains("anchor")) {
        const json &a = p["anchor"];
        long long pcr = 23;
        if (!a.is_object() || !a.contains("tcti") || !a["tcti"].is_string() ||
            !peer::para_known(a, "evidence_log", {"tcti", "pcr"}) ||
            !peer::para_integer(a, "evidence_log", "pcr", 0, 23, 23, pcr)) {
            print_velkerr("evidence_log: para field 'anchor': expected {\"tcti\": TEXT, \"pcr\": 0 to 23}");
            return TB_EINVAL;
        }
        std::string error;
        std::optional<peer::tpm2::Device> device = peer::tpm2::Device::open(a["tcti"], std::nullopt, error);
        if (!device) {
            print_velkerr("evidence_log: the anchor's TPM: %s", error.c_str());
            return TB_EINVAL;
        }
        anchor = std::make_unique<TpmAnchor>(std::move(*device), int(pcr));
        writer.set_anchor(anchor.get());
    }
    evidence::Writer::Limits limits{uint64_t(max_bytes), uint64_t(std::min(segment_bytes, max_bytes)), uint64_t(max_age_s)};
    std::string why;
    if (!writer.open(peer::para_path(p, "dir", "evidence"), limits, why)) {
        print_velkerr("evidence_log: %s", why.c_str());
        return TB_EINVAL;
    }
    for (const std::string &note : writer.take_notes()) print_velkaudit("evidence_log: %s", note.c_str());
    return 0;
}

FRAME_START(evidence_log, table)

}  // extern "C"
