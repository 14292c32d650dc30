/*
 * Turns quote requests and reports into JSON fields and back, and judges a logged verdict a second
 * time from those fields. The replay rebuilds the records in local storage, hands them to the
 * shared judging code, then derives the PCR verdict from that result, the registered value and the
 * reported one. The only state carried from one entry to the next is the caller's clock map, so
 * entries that share one must be replayed in log order.
 */
#include "evidence_replay.h"

#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include <hex_text.h>

#include "quote_judge.h"

namespace evidence {

using nlohmann::json;

namespace {

std::string hex(const BYTE *p, size_t n) { return hex_text(p, n); }

bool bytes_of(const json &j, const char *field, std::string &out) {
    return j.contains(field) && j[field].is_string() && hex_bytes(j[field].get<std::string>(), out);
}

// Demands exactly `n` decoded bytes before copying, so a short or long field can neither leave
// part of `out` unset nor overrun it.
bool fixed(const json &j, const char *field, BYTE *out, size_t n) {
    std::string b;
    if (!bytes_of(j, field, b) || b.size() != n) return false;
    std::memcpy(out, b.data(), n);
    return true;
}

bool request_from(const json &j, record_TCM_BANK_QUOTE_REQUEST &r) {
    // The comma expressions assign and yield true, so the three numbers are optional and default
    // to 0, while a missing or wrongly sized byte field fails the whole request.
    return j.is_object() && fixed(j, "road", r.road, 32) && fixed(j, "nonce", r.nonce, 32) &&
           fixed(j, "node_uuid", r.node_uuid, 32) && (r.pcr_select = j.value("pcr_select", 0u), true) &&
           (r.issued_at = j.value("issued_at", 0u), true) && (r.deadline = j.value("deadline", 0u), true);
}

// The report, its byte fields pointing into `value` and `sign`.
bool report_from(const json &j, record_TCM_PIK_DESC_PCRQUOTE &q, std::string &value, std::string &sign) {
    if (!j.is_object() || !fixed(j, "node_uuid", q.userinfo.node_uuid, 32) || !fixed(j, "nonce", q.nonce, 32) ||
        !fixed(j, "select", q.pcrComp.select.pcrSelect, 3) || !bytes_of(j, "value", value) ||
        !bytes_of(j, "signature", sign))
        return false;
    q.pcrComp.select.sizeOfSelect = UINT16(j.value("size_of_select", 0));
    q.pcrComp.valueSize = UINT32(value.size());
    // The record borrows these buffers: `value` and `sign` must outlive `q` and stay unchanged
    // while it is in use.
    q.pcrComp.pcrValue = value.empty() ? nullptr : reinterpret_cast<BYTE *>(value.data());
    q.signLen = int(sign.size());
    q.signData = sign.empty() ? nullptr : reinterpret_cast<BYTE *>(sign.data());
    return true;
}

}  // namespace

// The field names must stay in step with request_from, which reads them back.
json request_json(const record_TCM_BANK_QUOTE_REQUEST &r) {
    return json{{"road", hex(r.road, 32)},         {"nonce", hex(r.nonce, 32)},   {"node_uuid", hex(r.node_uuid, 32)},
                {"pcr_select", UINT32(r.pcr_select)}, {"issued_at", UINT32(r.issued_at)}, {"deadline", UINT32(r.deadline)}};
}

json report_json(const record_TCM_PIK_DESC_PCRQUOTE &q) {
    const TCM_PCR_COMPOSITE &c = q.pcrComp;
    // An absent value or signature becomes an empty string, so both fields are always present, as
    // report_from requires.
    return json{{"node_uuid", hex(q.userinfo.node_uuid, 32)},
                {"size_of_select", UINT16(c.select.sizeOfSelect)},
                {"select", hex(c.select.pcrSelect, 3)},
                {"value", c.pcrValue ? hex(c.pcrValue, c.valueSize) : ""},
                {"nonce", hex(q.nonce, 32)},
                {"signature", q.signData && q.signLen > 0 ? hex(q.signData, size_t(q.signLen)) : ""}};
}

// True means only that the entry could be judged; the verdicts in `out` may still be bad ones.
bool replay(const json &entry, Replayed &out, std::string &why, ReplayClocks *clocks) {
    record_TCM_PIK_DESC_PCRQUOTE q{};
    std::string value, sign, key_der, registered;
    if (!entry.contains("report") || !report_from(entry["report"], q, value, sign)) {
        why = "it holds no report";
        return false;
    }
    record_TCM_BANK_QUOTE_REQUEST asked{};
    // A null request is legitimate, for a report that answered none, and is kept apart from a
    // malformed one, which ends the replay.
    bool has_request = entry.contains("request") && !entry["request"].is_null();
    if (has_request && !request_from(entry["request"], asked)) {
        why = "its request is malformed";
        return false;
    }
    record_TCM_BANK_QUOTE_KEY key{};
    bool has_key = bytes_of(entry, "key", key_der) && !key_der.empty();
    if (has_key) {
        std::memcpy(key.node_uuid, asked.node_uuid, 32);
        key.key_size = int(key_der.size());
        key.key_der = reinterpret_cast<BYTE *>(key_der.data());
    }
    auto parse = [](const record_TCM_BANK_QUOTE_KEY &k, const BYTE *) {
        // d2i_PUBKEY advances the pointer it is given, so it gets a copy; a key that does not
        // parse gives a null pointer.
        const unsigned char *p = k.key_der;
        return std::shared_ptr<EVP_PKEY>(d2i_PUBKEY(nullptr, &p, k.key_size), EVP_PKEY_free);
    };
    ReplayClocks none;
    ReplayClocks &seen = clocks ? *clocks : none;
    ClockJudge judge_clock = [&seen](const BYTE node[32], const BYTE id[32], int, const TpmClock &c, std::string &why) {
        std::string k = hex(node, 32) + hex(id, 32);
        // Two 32-byte ids make a fixed 128-digit map key, so different pairs cannot run together.
        auto last = seen.last.find(k);
        int refused = tpm_clock_refusal(c, last == seen.last.end() ? nullptr : &last->second, why);
        // Only an accepted clock becomes the new reference: after 500 is accepted and 400 refused,
        // the next quote is still compared with 500.
        if (!refused) seen.last[k] = c.clock;
        return refused;
    };
    BYTE key_id[32];
    // The entry's own `at` is passed rather than the present time, so the outcome does not depend
    // on when the replay runs.
    out.verify_result = has_request ? peer::judge_answer(q, asked, entry.value("command_selection", 0u),
                                                         has_key ? &key : nullptr, parse, entry.value("at", 0u), key_id,
                                                         judge_clock)
                                          .verdict
                                    : peer::QUOTE_NO_REQUEST;
    // The logs themselves are not kept, only their digests: what the server judged of them, with
    // the policy versions it names, is taken as the entry records it, once the quote holds.
    if (out.verify_result == peer::QUOTE_VERIFIED && entry.contains("measured") && entry["measured"].is_object())
        out.verify_result = entry["measured"].value("verdict", 0);
    bool has_registered = bytes_of(entry, "registered", registered) && registered.size() == 32;
    // Both values are read as 32 bytes: with a 20-byte reported value the comparison is skipped
    // and the verifier's result stands as the PCR verdict. A null registered value is normal for
    // the verdict that registered it.
    out.pcr_verdict = value.size() < 32 ? out.verify_result
                                        : peer::pcr_verdict(out.verify_result,
                                                            has_registered ? reinterpret_cast<const BYTE *>(registered.data())
                                                                           : nullptr,
                                                            reinterpret_cast<const BYTE *>(value.data()));
    return true;
}

}  // namespace evidence
