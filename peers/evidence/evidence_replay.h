// A verdict entry of the evidence log: the records it holds, written and read in one place, and
// the verdict judged again from them with the verifier's own code (quote_judge.h).
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <map>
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
// The TPM clocks the replay has judged, per node and key, in the log's order: what the verifier
// keeps in the store of the last clock it saw, kept here from the entries themselves.
struct ReplayClocks {
    std::map<std::string, uint64_t> last;
};
// False, with `why`, for an entry that does not hold what the judging needs. A TPM quote's clock
// is judged against the last one `clocks` holds for its node and key (null: against none).
bool replay(const nlohmann::json &entry, Replayed &out, std::string &why, ReplayClocks *clocks = nullptr);

}  // namespace evidence
