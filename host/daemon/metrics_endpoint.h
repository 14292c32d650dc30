// The node's metrics as Prometheus text on http://127.0.0.1:metrics_port/metrics, for a scraper
// on this machine (docs/operator.md, "Metrics"), on every node, those that run no console too.
// Served by the node's HTTP server (host/http), the one the console uses: no token, loopback
// only, plain HTTP; one thread of its own.
#pragma once

#include <memory>

#include "http_server.h"
#include "node/node.h"

namespace tbd {

class MetricsEndpoint {
public:
    // Listens on 127.0.0.1:`port` (0: a free port) and serves. Throws tb::ConfigError.
    MetricsEndpoint(tb::Node &node, int port);
    int port() const { return server_->port(); }

    // Bounds: scrapers at once (past it, the one that has waited longest for its request
    // gives way), the request's size, and the time a request or the answer may take.
    static constexpr int kMaxClients = 16;
    static constexpr int kMaxRequestBytes = 8192;
    static constexpr int kTimeoutMs = 2000;

private:
    std::unique_ptr<tb::http::Server> server_;
};

}  // namespace tbd
