// Quotes asked on servers' control sockets and answered when the server has its verdict:
// what bench_quote and bench_shared both drive. Each control connection keeps one quote in
// flight, asking again as soon as it has its answer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tbbench {

// The verifier's verdict in a quote's answer (the (13056, 3) expansion's result), or -1.
int verdict_of(const nlohmann::json &answer);

// The "pcrquote" command for PCR 8 of `node`, waited for up to `wait_ms`.
nlohmann::json quote_command(const std::string &node, int wait_ms = 5000);

// Where quotes are asked: the control socket of the server the node uses, and the node.
struct QuoteTarget {
    std::string control_socket;
    std::string node;
};

struct QuoteRate {
    double per_second = 0;  // quotes that ended with verdict 0
    long not_verified = 0;  // quotes that ended otherwise (no answer, no verdict, a failing one)
};

// Quotes verified per second over `seconds`, with `in_flight` quotes at once at each target.
// Throws std::runtime_error when a control socket cannot be reached.
QuoteRate quotes_verified_per_s(const std::vector<QuoteTarget> &targets, int in_flight, double seconds);

}  // namespace tbbench
