// The verifier's judgement of a quoted node's measurement logs (docs/attestation.md): when the
// node's stamp binds a request, the server asks for the logs the node's policies judge, and
// keeps what it asked (record_TCM_BANK_EVIDENCE_REQUEST: the runtime count it accepted before,
// the policies); once the quote itself holds, the boot log is replayed in the quoted bank and
// must give the quoted PCRs, every entry is judged by the boot policy, and the runtime entries
// are replayed onto the PCR 10 the server last accepted and judged by the runtime policy.
#pragma once

#include <string>

#include <record_kinds.h>

#include "peer_kinds.h"

// What the server asks the node of a road for: its record, and the policy names it points to.
// Not to be copied once filled (the record points into the names).
struct EvidenceAsk {
    record_TCM_BANK_EVIDENCE_REQUEST asked{};
    std::string boot, runtime;
};
// Fills `out` with what the node's policies (set by the registry, record_TCM_BANK_NODE_POLICY)
// ask of the node on `road`; false when they ask nothing. Stores nothing.
bool evidence_to_ask(const BYTE road[32], const BYTE node[32], UINT32 deadline, EvidenceAsk &out);
// Attaches the ask the node reads (13120, 15) to `msg`; false when it could not.
bool attach_ask(void *msg, const EvidenceAsk &a);

// Asks the node the request of `road` is bound to for the logs its policies (set by the
// registry, record_TCM_BANK_NODE_POLICY) judge: stores the server's record of it and attaches
// the ask to `msg`, which goes on to the node. Nothing when the node has no policy. False when
// the record could not be stored (the quote must not go out asking what the server forgot).
bool ask_for_evidence(void *msg, const BYTE road[32], const BYTE node[32], UINT32 deadline);

// Judges the logs that came with a verified quote `q` (selection and values as quoted) against
// the server's record of what it asked on the road of `request` (the server's request the quote
// answers: its node and nonce are the ones judged), taking that record. Returns the verdict: 0
// when nothing was asked or everything holds, or a measured_verdict, each refusal written as a
// line naming why (the first entry no rule allows); PCR_VERDICT_NOT_RECORDED when the node's
// state could not be written, or the record of the ask could not be taken. `bank` is the quoted bank's TPM algorithm id. The logs are taken
// off `msg` in every case: they go no further than this step.
int judge_evidence(void *msg, const record_TCM_BANK_QUOTE_REQUEST &request, const record_TCM_PIK_DESC_PCRQUOTE &q,
                   uint16_t bank, bool quote_verified);

// Removes the server's records of asks whose requests are past their deadline (the sweep of
// unanswered requests calls it).
void sweep_evidence_requests(UINT32 now);
