// The demo's two nodes with the console on the server, and a small HTTPS client to talk to it.
#pragma once

#include <nlohmann/json.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster.h"

namespace tbtest {

struct HttpAnswer {
    int status = 0;  // 0: no answer (the connection closed or failed)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One TLS connection to the console (no certificate check: the test made the key).
class ConsoleConnection {
public:
    // Connects and shakes hands; `client_cert`/`client_key` (PEM files) present a certificate.
    ConsoleConnection(int port, const std::string &client_cert = "", const std::string &client_key = "");
    ~ConsoleConnection();
    bool connected() const { return connected_; }
    HttpAnswer request(const std::string &method, const std::string &target, const std::string &token = "",
                       const std::string &body = "", const std::vector<std::string> &extra_headers = {});
    // Sends a request and reads only the head of the answer (for a stream), leaving it open.
    HttpAnswer open_stream(const std::string &target, const std::string &token);
    // Reads from a stream until `text` came (true) or the stream ended (false).
    bool read_until(const std::string &text, std::string *got = nullptr);
    // True when the server closed the connection (a read gives no byte).
    bool closed_by_server();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    bool connected_ = false;
};

class ConsoleDemo {
public:
    ConsoleDemo();
    // Lays out the demo, merges `console_para` into the console's para and `registry_para` into
    // attest_registry's, starts both nodes and reads the console's port and tokens.
    void start(const nlohmann::json &console_para = nlohmann::json::object(),
               const nlohmann::json &registry_para = nlohmann::json::object());
    HttpAnswer get(const std::string &target, const std::string &token);
    HttpAnswer post(const std::string &target, const std::string &token, const std::string &body = "");
    // The client's uuid as the server knows it, once it offered its key.
    std::string client_uuid();

    // Set before start(): both nodes serve their metrics_port, on free ports named here.
    bool with_metrics_ports = false;
    int server_metrics_port = 0, client_metrics_port = 0;

    TempDir dir;
    Cluster cluster{dir};
    int port = 0;
    std::string operator_token, viewer_token;
};

}  // namespace tbtest
