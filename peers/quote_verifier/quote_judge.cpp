/*
 * Decides whether a quote report answers its request, then whether what it quotes holds.
 * judge_answer compares nonce, node, deadline and the command's selection first; when they agree,
 * judge goes on to the composite, the quoted selection, the key and the signature. Request, key
 * and time are passed in, not looked up here, so a report can be judged again later at the time it
 * first came.
 */
#include "quote_judge.h"

#include <cstring>

#include "peer_support.h"
#include "tpm_quote_check.h"
#include "verify_key_cache.h"

namespace peer {

namespace {

// The value length must match the bits set in the three selection bytes, at 32 bytes a PCR: PCRs
// 0-7 and 10 make 9 bits and need 288 bytes. An empty selection fails too, since a zero length is
// refused.
bool composite_well_formed(const TCM_PCR_COMPOSITE &c) {
    if (c.select.sizeOfSelect != 3 || !c.pcrValue || c.valueSize == 0 || c.valueSize % 32) return false;
    unsigned selected = 0;
    for (int i = 0; i < 24; i++) selected += (c.select.pcrSelect[i / 8] >> (i % 8)) & 1;
    return selected * 32 == c.valueSize;
}

// The signed difference keeps the order right where the 32-bit time wraps; a report in the
// deadline's own second is still in time.
bool expired(const record_TCM_BANK_QUOTE_REQUEST &r, uint32_t now) { return int32_t(now - r.deadline) > 0; }

// Why a report does not answer its road's request, or null when it does.
const char *not_the_answer(const record_TCM_PIK_DESC_PCRQUOTE &q, const record_TCM_BANK_QUOTE_REQUEST &asked,
                           uint32_t now) {
    if (std::memcmp(q.nonce, asked.nonce, 32) != 0) return "its nonce is not its request's";
    if (std::memcmp(q.userinfo.node_uuid, asked.node_uuid, 32) != 0) return "it names another node than its request's";
    if (expired(asked, now)) return "it came after its request's deadline";
    return nullptr;
}

// The report as the answer to `asked`: what it proves, checked against what was asked.
int judge(const record_TCM_PIK_DESC_PCRQUOTE &q, const record_TCM_BANK_QUOTE_REQUEST &asked,
          const record_TCM_BANK_QUOTE_KEY *key, const SoftwareKey &parse, BYTE key_id[32], const ClockJudge &clock) {
    if (!composite_well_formed(q.pcrComp)) return QUOTE_BAD_COMPOSITE;
    if (selection_quoted(q.pcrComp) != asked.pcr_select) return QUOTE_OTHER_SELECTION;
    if (!key) return QUOTE_NO_KEY;
    // Filled before the branch because parse is handed this id with the key; on the returns above,
    // key_id stays as the caller left it.
    calculate_context_sm3(key->key_der, key->key_size, key_id);
    if (is_tpm_quote_key(*key)) {
        if (int tpm_verdict = tpm_quote_check(q, asked.pcr_select, *key, asked.node_uuid, clock))
            return tpm_verdict;
    } else {
        std::shared_ptr<EVP_PKEY> public_key = parse(*key, key_id);
        if (!public_key || !sm2_verify(public_key.get(), quote_signed_data(q), q.signData, q.signLen))
            return QUOTE_BAD_SIGNATURE;
    }
    return QUOTE_VERIFIED;
}

}  // namespace

UINT32 selection_of_command(const char *text) { return pcr_selection_of(text); }

UINT32 selection_quoted(const TCM_PCR_COMPOSITE &c) {
    // PCR 10, for instance, is bit 2 of the second byte and comes out as 0x400.
    UINT32 bits = 0;
    for (int i = 0; i < TCM_PCR_COUNT && i / 8 < c.select.sizeOfSelect; i++)
        if ((c.select.pcrSelect[i / 8] >> (i % 8)) & 1) bits |= UINT32(1) << i;
    return bits;
}

Answer judge_answer(const record_TCM_PIK_DESC_PCRQUOTE &q, const record_TCM_BANK_QUOTE_REQUEST &asked,
                    UINT32 command_selection, const record_TCM_BANK_QUOTE_KEY *key, const SoftwareKey &parse,
                    uint32_t now, BYTE key_id[32], const ClockJudge &clock) {
    Answer a;
    a.why = not_the_answer(q, asked, now);
    // The next steps read the PCR from the command record: it must ask what was asked.
    if (!a.why && command_selection != asked.pcr_select) {
        a.why = "its command asks about another PCR than its request";
        a.verdict = QUOTE_OTHER_SELECTION;
    }
    if (!a.why) a.verdict = judge(q, asked, key, parse, key_id, clock);
    if (!a.why && a.verdict == QUOTE_OTHER_SELECTION) a.why = "it quotes another PCR selection than its request asked for";
    return a;
}

// A rejected report never reaches the comparison: results 1 and 2 come back as -1 and -2, the
// others unchanged.
int pcr_verdict(int verify_result, const BYTE *registered, const BYTE reported[32]) {
    if (verify_result != 0) return verify_result == 1 || verify_result == 2 ? -verify_result : verify_result;
    if (!registered) return 0;
    return std::memcmp(registered, reported, 32) == 0 ? 1 : 2;
}

}  // namespace peer
