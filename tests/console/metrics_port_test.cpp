// The metrics port of every node, served by the node's HTTP server, the one the console uses: the
// client, which runs no console, and the server, whose console serves the same text with a token.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "console_fixture.h"

using namespace tbtest;
using nlohmann::json;

namespace {

std::string body_of(const std::string &reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The series of a Prometheus text (each sample's name and labels, without its value).
std::set<std::string> series(const std::string &text) {
    std::set<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') out.insert(line.substr(0, line.rfind(' ')));
    return out;
}

}  // namespace

TEST(MetricsPort, EveryNodeServesItsMetricsAsTheConsoleDoes) {
    ConsoleDemo demo;
    demo.with_metrics_ports = true;
    demo.start();
    ASSERT_FALSE(demo.client_uuid().empty());
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    struct Node {
        const char *name;
        int port;
        const char *module;  // one of its modules
    } nodes[] = {{"client", demo.client_metrics_port, "tcm_quote"}, {"server", demo.server_metrics_port, "attest_registry"}};
    for (const Node &n : nodes) {
        SCOPED_TRACE(n.name);
        std::string reply = http_exchange(n.port, get);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
        EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << reply.substr(0, 400);
        std::string text = body_of(reply);
        json m = demo.cluster.ctl_json(n.name, "metrics")["metrics"];
        ASSERT_TRUE(m.contains("modules")) << m.dump();
        std::string node = "node=\"" + m["node"].get<std::string>() + "\"";
        EXPECT_NE(text.find("# TYPE trustbus_module_received_total counter\n"), std::string::npos) << text;
        EXPECT_NE(text.find("trustbus_module_received_total{" + node + ",module=\"" + n.module + "\"} "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("trustbus_peer_up{" + node), std::string::npos) << text;
        // The modules trustbusctl metrics counts, each.
        for (const auto &[module, counters] : m["modules"].items())
            EXPECT_NE(text.find("trustbus_module_queue_depth{" + node + ",module=\"" + module + "\"} "), std::string::npos)
                << module;
        // An HTTP/1.0 scraper is answered in its own version, and the connection closes.
        EXPECT_EQ(http_exchange(n.port, "GET /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
        // Only /metrics, only GET; nothing that is not whole is answered with the metrics.
        std::string other = http_exchange(n.port, "GET /api/v1/nodes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(other.rfind("HTTP/1.1 404 ", 0), 0u) << other;
        EXPECT_EQ(other.find("trustbus_"), std::string::npos);
        std::string post = http_exchange(n.port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(post.rfind("HTTP/1.1 405 ", 0), 0u) << post;
        EXPECT_NE(post.find("Allow: GET\r\n"), std::string::npos) << post;
        std::string big = http_exchange(n.port, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n");
        EXPECT_EQ(big.rfind("HTTP/1.1 431 ", 0), 0u) << big.substr(0, 200);
    }
    // The server's console serves the same series, behind a viewer's token.
    HttpAnswer console = demo.get("/metrics", demo.viewer_token);
    ASSERT_EQ(console.status, 200);
    std::string port_text = body_of(http_exchange(demo.server_metrics_port, get));
    EXPECT_EQ(series(console.body), series(port_text));
    EXPECT_EQ(demo.get("/metrics", "").status, 401) << "the console's route asks for a token";
}
