// The node's metrics: per-module counters and queue depths, peer links, drops, and the audit
// trail's sign-on and verdict counts. Read with `trustbusctl metrics` (the control socket's
// "metrics" op) and, when the configuration sets metrics_port, as Prometheus text over HTTP
// on the loopback address (docs/operator.md, "Metrics").
#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "loading/node.h"

namespace tb {

// A snapshot; any thread may take one.
nlohmann::json node_metrics(Node &node);
// The snapshot in Prometheus' text exposition format.
std::string prometheus_text(const nlohmann::json &metrics);

// A tiny HTTP responder on 127.0.0.1: every GET is answered with the metrics text and the
// connection closed. Non-blocking, one thread, at most kMaxClients connections, each given
// kClientTimeout to send its request.
class MetricsResponder {
public:
    // Listens on 127.0.0.1:`port` (0: a free port). Throws ConfigError.
    MetricsResponder(Node &node, int port);
    ~MetricsResponder();
    int port() const { return port_; }

    static constexpr size_t kMaxClients = 16;
    static constexpr size_t kMaxRequest = 8192;
    static constexpr int kClientTimeoutMs = 5000;

private:
    void loop();

    Node &node_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // an eventfd the destructor rings, so the loop sleeps with no timeout
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tb
