// trustbusctl's attestation verbs: `nodes` and the target of `cmd ... --node NAME`.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace trustbusctl {

// One request on the control socket and its answer.
using Request = std::function<nlohmann::json(const nlohmann::json &)>;

// A wrong use or a node that does not exist; main prints it and exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

extern const char *kNodesHelp;

// `nodes [--json]`, `nodes approve NODE`, `nodes history NODE [--json]`, on a server node.
// Returns the exit code.
int run_nodes(std::vector<std::string> args, const Request &request);

// The uuid (64 hex digits) of the node `word` names on this server: a configured peer name,
// or the beginning (8 hex digits at least) of its uuid or address. UsageError otherwise.
std::string node_uuid_of(const Request &request, const std::string &word);

// Takes `--node NAME` out of a `cmd` verb's arguments: "@NAME", the text suffix by which a
// route whose start takes its target from the command names the node (docs/routes.md), or
// empty when not given.
std::string take_target(std::vector<std::string> &args);

}  // namespace trustbusctl
