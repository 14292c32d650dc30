// A node's standing as the server's attestation records give it: the one rule that the
// registry, the trust gate and trustbusctl share (docs/attestation.md).
#pragma once

#include <cstdint>

#include "peer_kinds.h"

namespace peer {

enum class Standing { Unknown, Good, Failing, Stale };

// PCR verdicts that count as good: 0 (registered now) and 1 (same as registered).
inline bool verdict_is_good(int verdict) { return verdict == 0 || verdict == 1; }

// Unknown: no verdict yet. Failing: the last verdict was not good (a missing answer
// included). Stale: the last verdict was good but the last good quote is older than the
// bound (now past `good_until`).
inline Standing standing_from(int last_verdict, bool has_verdict, uint32_t good_until, uint32_t now) {
    if (!has_verdict) return Standing::Unknown;
    if (!verdict_is_good(last_verdict)) return Standing::Failing;
    return now > good_until ? Standing::Stale : Standing::Good;
}

inline Standing standing_of(const record_TCM_BANK_NODE_TRUST &t, uint32_t now) {
    return standing_from(t.last_verdict, t.last_verdict != TRUST_NO_VERDICT, t.good_until, now);
}

inline const char *standing_name(Standing s) {
    switch (s) {
    case Standing::Good: return "good";
    case Standing::Failing: return "failing";
    case Standing::Stale: return "stale";
    case Standing::Unknown: break;
    }
    return "unknown";
}

}  // namespace peer
