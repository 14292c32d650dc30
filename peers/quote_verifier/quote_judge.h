// The verifier's judgement of one quote report as the answer to the request that asked for it:
// one piece of code for the server's verifier and for the offline replay of the evidence log
// (trustbusctl evidence verify), which judges again what the server judged.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>

#include <record_kinds.h>

#include "peer_kinds.h"
#include "tpm_clock.h"

namespace peer {

enum QuoteVerdict {
    QUOTE_VERIFIED = 0,
    QUOTE_NO_KEY = 3,
    QUOTE_BAD_COMPOSITE = 4,
    QUOTE_BAD_SIGNATURE = 5,
    QUOTE_NO_REQUEST = 6,
    QUOTE_OTHER_SELECTION = 14,
};

// The PCRs a command text asks for (an index, or a list of indexes and ranges: "0-7,10"); 0
// when it names none.
UINT32 selection_of_command(const char *text);
UINT32 selection_quoted(const TCM_PCR_COMPOSITE &c);

// The parsed verification key of a software quote key (null when it does not parse).
using SoftwareKey = std::function<std::shared_ptr<EVP_PKEY>(const record_TCM_BANK_QUOTE_KEY &, const BYTE id[32])>;

// The verdict on `q` as the answer to `asked`, at `now` (seconds since the epoch), when the
// command record asks for `command_selection` and the node's enrolled key is `key` (null:
// none). `why` is set, and the verdict is 6 or 14, when the report answers no request; `key_id`
// gets the SM3 of the key once the judging reaches it.
struct Answer {
    int verdict = QUOTE_NO_REQUEST;
    const char *why = nullptr;
};
Answer judge_answer(const record_TCM_PIK_DESC_PCRQUOTE &q, const record_TCM_BANK_QUOTE_REQUEST &asked,
                    UINT32 command_selection, const record_TCM_BANK_QUOTE_KEY *key, const SoftwareKey &parse,
                    uint32_t now, BYTE key_id[32], const ClockJudge &clock = judge_tpm_clock);

// What attest_server makes of a verifier result: a rejected report's code (1 and 2 negated, so
// that they do not read as "same" or "different"), or for a verified one 0 when no value was
// registered for the PCR, 1 when the reported value is the registered one, 2 when it is not.
int pcr_verdict(int verify_result, const BYTE *registered, const BYTE reported[32]);

}  // namespace peer
