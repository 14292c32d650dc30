/*
 * Serves the node's metrics as plain text over HTTP on the loopback address. Constructing the
 * endpoint sets the limits, builds the server and starts it; each GET of /metrics then reads the
 * node afresh.
 */
#include "metrics_endpoint.h"

#include <stdexcept>

#include "common/vocabulary.h"
#include "control/metrics.h"

namespace tbd {

namespace {

tb::http::Response text(int status, std::string body) {
    tb::http::Response r;
    r.status = status;
    r.content_type = "text/plain; version=0.0.4";
    r.body = std::move(body);
    return r;
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(tb::Node &node, int port) {
    tb::http::Settings s;
    s.host = "127.0.0.1";  // never beyond this machine
    s.port = port;
    s.tls = false;
    s.threads = 1;
    s.max_connections = kMaxClients;
    s.make_room = true;
    s.max_header_bytes = kMaxRequestBytes;
    s.max_body_bytes = 0;
    s.max_stream_clients = 0;
    s.request_timeout_ms = kTimeoutMs;
    tb::http::Hooks hooks;
    // This hook and the handler below hold the node by reference, so it must outlive the server.
    hooks.notice = [&node](const std::string &line) { node.log().host_notice("metrics: " + line); };
    auto serve = [&node](const tb::http::Request &r, tb::http::Reply reply) {
        // The path is judged before the method: POST /other gets 404, POST /metrics 405.
        if (r.path != "/metrics") return reply(text(404, "no such path: only /metrics\n"));
        if (r.method != "GET") {
            tb::http::Response res = text(405, "only GET\n");
            res.headers.push_back({"Allow", "GET"});
            return reply(res);
        }
        reply(text(200, tb::prometheus_text(tb::node_metrics(node))));
    };
    try {
        server_ = std::make_unique<tb::http::Server>(s, std::move(hooks), serve);
    } catch (const std::runtime_error &e) {
        // Rethrown as a configuration error, so the message names the setting and its port.
        throw tb::ConfigError("metrics_port " + std::to_string(port) + ": " + e.what());
    }
    server_->start();
}

}  // namespace tbd
