// tcm_quote's TPM 2.0 backend: quotes come from the node's TPM, signed by its restricted SM2
// quote key, over the TPM's own PCRs (docs/tpm.md).
#pragma once

#include <record_kinds.h>

#include "peer_kinds.h"

#include "tpm2_device.h"

// Keeps `tpm` for the module's life, makes its quote key and reads the TPM's endorsement (the
// EK certificate from `ek_cert_file`, or from the TPM's NV when that is empty). Returns the
// key's enrolled form (TPM2B_PUBLIC), empty when the key cannot be made (logged). A TPM with no
// EK certificate still quotes; its offer carries no endorsement (logged).
peer::tpm2::Bytes tpm2_backend_start(const peer::tpm2::Device &tpm, const std::string &ek_cert_file);
bool tpm2_backend_active();
// The endorsement read at start, or null when there is none.
const peer::tpm2::Endorsement *tpm2_backend_endorsement();

// Has the TPM activate `credential`, made for the quote key under the EK offered with it, and
// writes what the server is to get back into `answer` (the secret, or the TPM's response code,
// logged). REQUIRES: tpm2_backend_active().
void tpm2_backend_activate(const record_TCM_BANK_CREDENTIAL &credential, record_TCM_BANK_ACTIVATION &answer);

// Fills `report`'s composite, signature and description from a TPM quote of the PCRs
// `selection` names (bit i for PCR i, 0..23) with the report's nonce. The memory comes from the scratch arena (valid until the
// module next receives). Returns 0, TB_EINVAL when the TPM fails (logged) or TB_ENOMEM.
// REQUIRES: tpm2_backend_active(); called on the module's thread.
int tpm2_backend_fill(record_TCM_PIK_DESC_PCRQUOTE &report, UINT32 selection);
// The TPM algorithm of the bank the quotes use (TPM2_ALG_SHA256, TPM2_ALG_SM3_256); 0 when the
// backend is not active.
uint16_t tpm2_backend_bank();
