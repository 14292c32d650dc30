// The node's one HTTP server, for the operator's console (peers/console, docs/console.md) and
// the daemon's metrics port (docs/operator.md, "Metrics"): Boost.Beast on Boost.Asio, over TLS
// (OpenSSL) or plain HTTP. A few threads of its own run every connection; every resource a
// client can make it spend is bounded (connections, header and body bytes, the time a request
// may take, stream clients and what each may fall behind). It calls nothing of the host: what
// it needs of its user (who a caller is, what to log, a stream's first entries) comes through
// its Hooks.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tb::http {

// Who sent a request, as the server's user named it.
struct Caller {
    std::string name;
    std::string role;  // e.g. "viewer", "operator"
    std::string via;   // e.g. "token", "certificate"
};

struct Request {
    std::string method, target, path;  // path: the target before its '?'
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::string body;
    std::string last_event_id;  // the Last-Event-ID header of a stream client coming back
    std::string remote;         // the client's address and port
    std::optional<Caller> who;  // empty: no caller was named
    std::string refusal;        // why not, when credentials came that name nobody
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool stream = false;  // answer with the event stream, from entry stream_after on
    unsigned long long stream_after = 0;
};

// Called once, from any thread.
using Reply = std::function<void(Response)>;
// Numbered entries of an event stream: (number, text), oldest first.
using Entries = std::vector<std::pair<unsigned long long, std::string>>;

struct Settings {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    bool tls = true;
    std::string cert_file, key_file;
    bool ask_client_certificate = false;  // the hook identify checks it; a browser is asked only when set
    std::string server_name = "trustbus";  // the Server header
    int threads = 2;
    int max_connections = 64;    // open at once; one more is closed on accept, unless make_room
    // At max_connections, a new connection takes the place of the oldest one waiting for its
    // request, so that connections that say nothing never keep out one that asks.
    bool make_room = false;
    int max_body_bytes = 16384;      // a larger body is answered 413
    int max_header_bytes = 8192;     // larger headers are answered 431
    int max_stream_clients = 8;      // event-stream clients at once; one more is answered 503
    int max_stream_backlog = 1 << 20;  // bytes a stream client may fall behind before it is dropped
    int request_timeout_ms = 10000;  // handshake, request, or a write, each; then the connection closes
    int heartbeat_s = 25;            // a comment line to each stream client when nothing else came
    std::string stream_event = "message";  // the event name of each stream entry
};

// What the server asks of its user. Each may be empty. They run on the server's threads.
struct Hooks {
    std::function<void()> thread_start;  // first on each of the server's threads
    std::function<void()> work_done;     // after each handler and timer, on that thread
    // Names the caller of `r` (r.who), or says in r.refusal why credentials that came name
    // nobody, from the TLS session (null over plain HTTP) and the Authorization header.
    std::function<void(Request &r, SSL *tls, const std::string &authorization)> identify;
    std::function<void(const Request &, int status)> answered;  // each request, once answered
    std::function<void(const std::string &line)> notice;        // a refused connection, a dropped client
    // The entries a new stream client gets first: those after `after`, which it may raise (a
    // client that asks for too old ones starts later). What is published from then on follows.
    std::function<Entries(unsigned long long &after)> backlog;
};

class Server {
public:
    using Handler = std::function<void(const Request &, Reply)>;
    // Listens (throws std::runtime_error saying what failed); serves nothing until start().
    Server(const Settings &settings, Hooks hooks, Handler handler);
    ~Server();  // stops and joins the threads

    int port() const;
    void start();
    // Runs `fn` on one of the server's threads after `ms` milliseconds.
    void after(int ms, std::function<void()> fn);
    // Hands entries to every stream client.
    void publish(const Entries &entries);
    int stream_clients() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tb::http
