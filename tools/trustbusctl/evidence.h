// trustbusctl evidence: the evidence log, read offline (docs/attestation.md, "The evidence log").
#pragma once

#include <string>
#include <vector>

namespace trustbusctl {

extern const char *kEvidenceHelp;

// `evidence export DIR`, `evidence verify FILE|DIR [--node N] [--since T]`. Returns the exit code.
int run_evidence(std::vector<std::string> args);

}  // namespace trustbusctl
