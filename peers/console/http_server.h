// The console's HTTP server: Boost.Beast on Boost.Asio, over TLS (OpenSSL, as the peer links)
// or, behind a reverse proxy on this machine, plain HTTP on a loopback address. A few threads of
// its own run every connection; every resource a client can make it spend is bounded
// (connections, header and body bytes, the time a request may take, stream clients and what
// each may fall behind).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access.h"

namespace console {

struct HttpRequest {
    std::string method, target, path;  // path: the target before its '?'
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::string body;
    std::string last_event_id;  // the Last-Event-ID header of a stream client coming back
    std::string remote;         // the client's address and port
    std::optional<Identity> who;  // empty: no token or pinned certificate came with it
    std::string refusal;          // why not, when a token or a certificate came
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool stream = false;  // answer with the audit event stream, from entry stream_after on
    unsigned long long stream_after = 0;
};

// Called once, from any thread.
using Reply = std::function<void(HttpResponse)>;

struct ServerSettings {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    bool tls = true;
    std::string cert_file, key_file;
    int threads = 2;
    int max_connections = 64;        // open at once; one more is closed on accept
    int max_body_bytes = 16384;      // a larger body is answered 413
    int max_header_bytes = 8192;     // larger headers are answered 431
    int max_stream_clients = 8;      // event-stream clients at once; one more is answered 503
    int max_stream_backlog = 1 << 20;  // bytes a stream client may fall behind before it is dropped
    int request_timeout_ms = 10000;  // handshake, request, or a write, each; then the connection closes
    int heartbeat_s = 25;            // a comment line to each stream client when nothing else came
};

class HttpServer {
public:
    using Handler = std::function<void(const HttpRequest &, Reply)>;
    // Listens (throws std::runtime_error saying what failed); serves nothing until start().
    HttpServer(const ServerSettings &settings, const Access &access, Handler handler);
    ~HttpServer();  // stops and joins the threads

    int port() const;
    // Starts the threads, each attached to the node of the module `sub_proc` names.
    void start(void *sub_proc);
    // Runs `fn` on one of the server's threads after `ms` milliseconds.
    void after(int ms, std::function<void()> fn);
    // Hands audit journal entries (number, JSON text) to every stream client.
    void publish(const std::vector<std::pair<unsigned long long, std::string>> &entries);
    int stream_clients() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace console
