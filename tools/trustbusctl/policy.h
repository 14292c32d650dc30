// trustbusctl policy: the reference policies in the server's store, and the dry run of a
// policy against a log (docs/attestation.md, "Policies").
#pragma once

#include <string>
#include <vector>

#include "nodes.h"

namespace trustbusctl {

extern const char *kPolicyHelp;

// `policy add NAME FILE`, `policy list [--json]`, `policy show NAME [--version N]`,
// `policy delete NAME`, `policy check FILE (--log FILE | --node NODE)`,
// `policy learn (NODE | --log FILE...) [--bank ALG]`. `request` is asked only by the verbs that
// need the node. Returns the exit code: 0 done (or the log passed), 1 refused (or the log did
// not pass), 2 wrong usage.
int run_policy(std::vector<std::string> args, const Request &request);

}  // namespace trustbusctl
