// The credentials attest_registry sends to TPM nodes, and the server's record of each
// (13120, 11): what a node's answer is judged against, never the answer itself
// (docs/attestation.md).
#pragma once

#include <string>
#include <vector>

#include "endorsement.h"
#include "peer_kinds.h"

namespace peer {

// Makes a credential for the offer's quote key under the EK that passed `facts`' checks, with a
// fresh secret, stores the server's record of it (replacing the node's earlier one) and sends it
// to the node on the offer's road: a message made with `offer_msg` as reference. Gives why it
// could not (nothing sent), or an empty text.
std::string send_credential(void *sub_proc, void *offer_msg, const record_TCM_BANK_NODE_ENROLL &offer,
                            const EkFacts &facts, uint32_t lifetime_s);

// Judges `answer`, from the message `msg`, against the node's open credential. `open` is false
// when it answers none (no open credential for the node, one of another road, or from another
// peer): nothing is taken. Otherwise the credential is taken out of the store (it is answered
// once), copied into `taken` (its texts valid until the module next receives), and the result is
// why it did not activate (too late, the TPM failed, another secret), or empty when it did.
std::string judge_answer(void *msg, const record_TCM_BANK_ACTIVATION &answer, record_TCM_BANK_CHALLENGE &taken,
                         bool &open);

// Takes every credential whose deadline has passed out of the store into `expired`, and gives
// the earliest deadline of those still open (0 when none is).
uint32_t sweep_credentials(uint32_t now, std::vector<record_TCM_BANK_CHALLENGE> &expired);

}  // namespace peer
