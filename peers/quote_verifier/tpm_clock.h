// The verifier's watch over a TPM node's clock: each verified TPM quote's TPMS_CLOCK_INFO and
// firmware version against the last one kept for the node (13120, 13); reboots as events
// (13120, 14). See docs/tpm.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <trustbus/host.h>

// What a quote's attestation says of the TPM's clock and firmware.
struct TpmClock {
    uint64_t clock;  // milliseconds the TPM has run since it was cleared
    uint32_t reset_count, restart_count;
    bool safe;
    uint64_t firmware;
};

// What follows a reboot: the boot's quotes compared with the values registered before it, or
// those values dropped, so that the boot's first quotes register them anew.
enum class OnReboot { Compare, Reregister };
void tpm_clock_policy(OnReboot policy);

// Judges the clock of a quote of PCR `index` that the key `key_id` (SM3 of its enrolled form)
// of `node` signed and that verified: an unsafe clock, or one behind the last kept for that
// key, is refused (TPM_CLOCK_REFUSED, `why` said). Otherwise the clock is kept for the node, and
// a changed reset or restart count is a reboot event (audit line, history, and the policy's
// consequence). Returns 0, TPM_CLOCK_REFUSED, or PCR_VERDICT_NOT_RECORDED when what it keeps
// could not be stored. Safe to call from several threads.
int judge_tpm_clock(const BYTE node[32], const BYTE key_id[32], int index, const TpmClock &c, std::string &why);

// The rule judge_tpm_clock applies to a clock and the last one kept for the same key (null:
// none): 0, or TPM_CLOCK_REFUSED with `why`. Shared with the offline replay, which keeps the
// last clocks from the entries it has judged instead of the store.
int tpm_clock_refusal(const TpmClock &c, const uint64_t *last_clock, std::string &why);

// Who judges a verified TPM quote's clock: the verifier's store-backed judge_tpm_clock, or the
// offline replay's own.
using ClockJudge = std::function<int(const BYTE node[32], const BYTE key_id[32], int index, const TpmClock &c,
                                     std::string &why)>;
