// Clients that each keep one request in flight, as client nodes signing users on do: every
// client thread writes its request, waits for the whole answer, and writes again. The rate
// is what the server sustains at that concurrency; the round trips are what each client saw.
#pragma once

#include <string>
#include <vector>

#include "wire_client.h"

namespace tbbench {

struct LoadResult {
    double per_second = 0;
    double p50_us = 0, p99_us = 0;
    long broken = 0;  // clients whose connection broke before the end
    double mean_us = 0;
    double in_flight = 0;  // per_second x mean round trip: the clients the figures account for
    long completed = 0;    // round trips finished
};

// Runs `clients[i]` with `requests[i]` for `seconds`. REQUIRES: a request for each client,
// every client connected.
LoadResult closed_loop(const std::vector<WireClient *> &clients, const std::vector<std::string> &requests,
                       double seconds);

}  // namespace tbbench
