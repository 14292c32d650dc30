// The verifier's checks of a TPM 2.0 quote report (its form: tpm2_form.h, docs/tpm.md).
// A node whose enrolled quote key is a TPM key (a TPM2B_PUBLIC) is judged by these checks
// alone: the report cannot choose the software form, which a restricted TPM key could be made
// to sign through TPM2_Hash and TPM2_Sign.
#pragma once

#include <record_kinds.h>

#include "peer_kinds.h"
#include "tpm_clock.h"

// Verdicts of the TPM checks, one per check, beside the verifier's own (0 verified, 3 no key,
// 4 malformed composite, 5 bad signature, 6 stale nonce). Every refusal is logged with its
// reason.
enum TpmVerdict {
    TPM_VERIFIED = 0,
    TPM_BAD_SIGNATURE = 5,    // not signed by the enrolled key
    TPM_MALFORMED = 7,        // signData is not one TPM2B_ATTEST and one TPMT_SIGNATURE
    TPM_BAD_MAGIC = 8,        // the attestation's magic is not TPM_GENERATED_VALUE
    TPM_NOT_A_QUOTE = 9,      // the attestation's type is not TPM_ST_ATTEST_QUOTE
    TPM_NONCE_MISMATCH = 10,  // the TPM signed other qualifying data than the report's nonce
    TPM_WRONG_SELECTION = 11, // the TPM quoted other PCRs, or another bank, than asked and reported
    TPM_DIGEST_MISMATCH = 12, // the TPM's PCR digest is not that of the reported values
    TPM_BAD_KEY = 13,         // the enrolled key is not a restricted signing key of a kind taken
    TPM_CLOCK_REFUSED = 16,   // the TPM's clock is not safe, or runs behind the last one seen
};

// True when `key` enrolls a TPM quote key.
bool is_tpm_quote_key(const record_TCM_BANK_QUOTE_KEY &key);

// Judges `q`, a report of `node` (the node its request names) of the PCRs `selection` names
// (bit i for PCR i), against the
// node's enrolled TPM key, and then its clock by `clock` (tpm_clock.h). The report's nonce being
// fresh is the caller's check. REQUIRES: is_tpm_quote_key(key).
int tpm_quote_check(const record_TCM_PIK_DESC_PCRQUOTE &q, UINT32 selection, const record_TCM_BANK_QUOTE_KEY &key,
                    const BYTE *node, const ClockJudge &clock = judge_tpm_clock);

// The bank a TPM report's attestation quotes (TPM2_ALG_SHA256, TPM2_ALG_SM3_256), 0 when its
// signData does not unpack. Read after tpm_quote_check() held, so the attestation is the TPM's.
uint16_t tpm_quote_bank(const record_TCM_PIK_DESC_PCRQUOTE &q);
