// The node's metrics: per-module counters and queue depths, peer links, drops, and the audit
// trail's sign-on and verdict counts. Read with `trustbusctl metrics` (the control socket's
// "metrics" op) and, when the configuration sets metrics_port, as Prometheus text over HTTP
// on the loopback address (docs/operator.md, "Metrics").
#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "node/node.h"

namespace tb {

// A snapshot; any thread may take one.
nlohmann::json node_metrics(Node &node);
// The snapshot in Prometheus' text exposition format.
std::string prometheus_text(const nlohmann::json &metrics);

// A tiny HTTP responder on 127.0.0.1: every GET is answered with the metrics text and the
// connection closed. Non-blocking, one thread. Each scrape has kScrapeDeadlineMs from its
// accept to its last byte, and kRequestTimeoutMs to send its request; at most kMaxClients
// connections are held, and at the bound a new one takes the place of the oldest that has not
// sent its request yet, so that idle connections never keep a scrape out.
class MetricsResponder {
public:
    // Listens on 127.0.0.1:`port` (0: a free port). Throws ConfigError.
    MetricsResponder(Node &node, int port);
    ~MetricsResponder();
    int port() const { return port_; }

    static constexpr size_t kMaxClients = 16;
    static constexpr size_t kMaxRequest = 8192;
    static constexpr int kRequestTimeoutMs = 2000;
    static constexpr int kScrapeDeadlineMs = 5000;
    static constexpr int kBacklog = 128;

private:
    struct Client;
    void loop();
    void accept_some(std::vector<Client> &clients);
    // Reads what `c` sent; builds the answer once its request is whole. False: close it.
    bool read_request(Client &c);
    bool write_reply(Client &c);

    Node &node_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // an eventfd the destructor rings, so the loop sleeps with no timeout
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tb
