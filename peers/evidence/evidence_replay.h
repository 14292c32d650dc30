// A verdict entry of the evidence log: the records it holds, written and read in one place, and
// the verdict judged again from them with the verifier's own code (quote_judge.h).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include <record_kinds.h>

#include "peer_kinds.h"

namespace evidence {

nlohmann::json request_json(const record_TCM_BANK_QUOTE_REQUEST &r);
nlohmann::json report_json(const record_TCM_PIK_DESC_PCRQUOTE &q);

// What the entry's evidence gives: the verifier's result and the PCR verdict.
struct Replayed {
    int verify_result = -1;
    int pcr_verdict = -1;
};
// False, with `why`, for an entry that does not hold what the judging needs.
bool replay(const nlohmann::json &entry, Replayed &out, std::string &why);

}  // namespace evidence
