// tcm_quote's TPM 2.0 backend: quotes come from the node's TPM, signed by its restricted SM2
// quote key, over the TPM's own PCRs (docs/tpm.md).
#pragma once

#include <record_kinds.h>

#include "tpm2_device.h"

// Keeps `tpm` for the module's life and makes its quote key. Returns the key's enrolled form
// (TPM2B_PUBLIC), empty when the key cannot be made (logged).
peer::tpm2::Bytes tpm2_backend_start(const peer::tpm2::Device &tpm);
bool tpm2_backend_active();

// Fills `report`'s composite, signature and description from a TPM quote of PCR `index`
// (0..23) with the report's nonce. The memory comes from the scratch arena (valid until the
// module next receives). Returns 0, TB_EINVAL when the TPM fails (logged) or TB_ENOMEM.
// REQUIRES: tpm2_backend_active(); called on the module's thread.
int tpm2_backend_fill(record_TCM_PIK_DESC_PCRQUOTE &report, int index);
