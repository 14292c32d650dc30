#include "network/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "json/json_reader.h"
#include "network/wire.h"

namespace tb {

using nlohmann::json;

struct Network::PeerState {
    NetworkConfig::Peer config;
    std::mutex mu;
    std::deque<std::string> out;  // encoded frames waiting for the connection
    int wake_fd = -1;             // eventfd: frames queued, or stop
    std::atomic<int> live_fd{-1};  // the connection's socket, while one runs
    std::atomic<bool> connected{false};
    std::atomic<size_t> unsent{0};  // frames queued or taken and not yet written whole
};

// ------------------------------------------------------------- config

namespace {

bool split_address(const std::string &addr, std::string &host, std::string &port) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    return true;
}

// "HOST:PORT" with a port from `min_port` to 65535.
std::string address_field(JsonReader &r, const char *key, int min_port) {
    std::string addr = r.text(key), host, port;
    std::string expected =
        "expected \"HOST:PORT\" with a port from " + std::to_string(min_port) + " to 65535";
    if (!split_address(addr, host, port) || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        r.fail(key, "'" + addr + "': " + expected);
    int number = std::stoi(port);
    if (number < min_port || number > 65535)
        r.fail(key, "port " + port + " is out of range; " + expected);
    return addr;
}

}  // namespace

NetworkConfig NetworkConfig::parse(const json &j, const std::string &file,
                                   const std::string &base_dir) {
    auto path = [&](const std::string &p) {
        return std::filesystem::path(p).is_absolute() ? p : (std::filesystem::path(base_dir) / p).lexically_normal().string();
    };
    JsonReader r(j, file, "network");
    NetworkConfig c;
    c.key_file = path(r.text("key"));
    c.cert_file = r.has("cert") ? path(r.text("cert")) : c.key_file + ".crt";
    if (r.has("listen")) c.listen = address_field(r, "listen", 0);
    c.max_frame = size_t(r.integer("max_frame", 256, kMaxFrameBound, int64_t(c.max_frame)));
    c.queue_limit = size_t(r.integer("queue_limit", 1, 1 << 20, int64_t(c.queue_limit)));
    c.shutdown_ms = int(r.integer("shutdown_ms", 0, 60000, c.shutdown_ms));
    for (JsonReader &pr : r.objects("peers")) {
        Peer peer;
        peer.name = pr.text("name");
        std::string raw;
        const json *fp = pr.raw("fingerprint");
        if (!fp || !fp->is_string() || !from_hex(fp->get<std::string>(), raw) || raw.size() != 32)
            pr.fail("fingerprint", "expected the peer key's SM3 fingerprint, 64 hex digits");
        std::memcpy(peer.fingerprint.data(), raw.data(), 32);
        if (pr.has("connect")) peer.connect = address_field(pr, "connect", 1);
        peer.roles = pr.texts("roles", true);
        for (const Peer &other : c.peers) {
            if (other.name == peer.name)
                pr.fail("name", "peer '" + peer.name + "' is listed twice");
            if (other.fingerprint == peer.fingerprint)
                pr.fail("fingerprint", "the same key as peer '" + other.name + "'");
        }
        pr.finish();
        c.peers.push_back(peer);
    }
    r.finish();
    return c;
}

// ------------------------------------------------------------- sockets

namespace {

void set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

int open_listener(const std::string &addr, int &port_out, std::string &error) {
    std::string host, port;
    split_address(addr, host, port);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        error = "cannot resolve " + addr;
        return -1;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        error = "cannot listen on " + addr + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        freeaddrinfo(res);
        return -1;
    }
    freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    port_out = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

int dial(const std::string &addr) {
    std::string host, port;
    split_address(addr, host, port);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return -1;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Runs the handshake with a bound on its time.
bool handshake(SSL *ssl, int fd, const std::atomic<bool> &stop) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        int rc = SSL_do_handshake(ssl);
        if (rc == 1) return true;
        int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        if (stop || std::chrono::steady_clock::now() > until) return false;
        pollfd p{fd, short(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 100);
    }
}

}  // namespace

// ------------------------------------------------------------- network

Network::Network(Node &node, const NetworkConfig &config, const TlsIdentity &identity)
    : node_(node), config_(config), identity_(identity) {
    server_ctx_ = make_tls_context(identity_, true);
    client_ctx_ = make_tls_context(identity_, false);
    for (const auto &pc : config_.peers) {
        auto p = std::make_unique<PeerState>();
        p->config = pc;
        p->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        peers_.push_back(std::move(p));
    }
    if (!config_.listen.empty()) {
        std::string error;
        listen_fd_ = open_listener(config_.listen, listen_port_, error);
        if (listen_fd_ < 0) throw ConfigError(error);
    }
}

Network::~Network() {
    stop();
    for (auto &p : peers_)
        if (p->wake_fd >= 0) close(p->wake_fd);
    SSL_CTX_free(server_ctx_);
    SSL_CTX_free(client_ctx_);
}

void Network::start() {
    if (listen_fd_ >= 0) threads_.emplace_back([this] { accept_loop(); });
    for (auto &p : peers_)
        if (!p->config.connect.empty()) threads_.emplace_back([this, peer = p.get()] { dial_loop(peer); });
}

void Network::drain() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.shutdown_ms);
    auto pending = [this] {
        for (const auto &p : peers_)
            if (p->connected.load() && p->unsent.load() > 0) return true;
        return false;
    };
    while (pending() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Network::stop() {
    if (stopping_.exchange(true)) return;
    // What is queued for a connected peer still goes out, within the bound; then every
    // connection ends and what could not go is counted, peer by peer.
    drain();
    stop_.store(true);
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    for (auto &p : peers_) {
        uint64_t one = 1;
        (void)!write(p->wake_fd, &one, sizeof one);
        int fd = p->live_fd.load();
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : threads_)
        if (t.joinable()) t.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard<std::mutex> lock(threads_mu_);
        conns.swap(connection_threads_);
    }
    for (auto &t : conns)
        if (t.joinable()) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    for (auto &p : peers_) {
        size_t left = p->unsent.load();
        if (left)
            node_.log().host_notice("stopping: " + std::to_string(left) + " frame" +
                                    (left == 1 ? "" : "s") + " for peer " + p->config.name +
                                    " could not be sent");
    }
}

size_t Network::connected() const {
    size_t n = 0;
    for (const auto &p : peers_) n += p->connected.load();
    return n;
}

void Network::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(threads_mu_);
        connection_threads_.emplace_back([this, fd] { serve(fd, server_ctx_, true, nullptr); });
    }
}

void Network::dial_loop(PeerState *peer) {
    auto backoff = std::chrono::milliseconds(50);
    while (!stop_) {
        int fd = dial(peer->config.connect);
        if (fd >= 0) {
            serve(fd, client_ctx_, false, peer);
            backoff = std::chrono::milliseconds(50);
        }
        // Back off before dialling again, waking early on stop.
        auto until = std::chrono::steady_clock::now() + backoff;
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
    }
}

// One connection from handshake to close. `expected`: the peer we dialled; null when we
// accepted and learn the peer from its key.
void Network::serve(int fd, SSL_CTX *ctx, bool server_side, PeerState *expected) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_nonblocking(fd, true);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (server_side) SSL_set_accept_state(ssl);
    else SSL_set_connect_state(ssl);
    Uuid fp{};
    PeerState *peer = nullptr;
    if (!handshake(ssl, fd, stop_)) {
        if (!stop_) node_.log().host_notice("TLS handshake failed: " + openssl_error());
    } else if (!peer_fingerprint(ssl, fp)) {
        node_.log().host_notice("peer presented no key: connection refused");
    } else {
        for (auto &p : peers_)
            if (p->config.fingerprint == fp) peer = p.get();
        if (!peer || (expected && peer != expected)) {
            node_.log().host_notice("peer key with fingerprint " + to_hex(fp.data(), 32) +
                                    " is not pinned" +
                                    (expected ? " for " + expected->config.name : std::string()) +
                                    ": connection refused");
            peer = nullptr;
        }
    }
    if (peer) {
        int previous = peer->live_fd.exchange(fd);
        if (previous >= 0) shutdown(previous, SHUT_RDWR);  // a reconnecting peer replaces its old link
        run_connection(peer, ssl, fd);
        int mine = fd;
        peer->live_fd.compare_exchange_strong(mine, -1);
    }
    SSL_free(ssl);
    close(fd);
}

void Network::run_connection(PeerState *peer, SSL *ssl, int fd) {
    peer->connected = true;
    std::string inbuf, wbuf;
    std::deque<std::string> taken;  // frames moved out of the peer queue, not yet written whole
    size_t written = 0;             // bytes of taken.front() written
    char buf[65536];
    bool open = true;
    bool peer_closed = false;
    bool want_write = false;
    while (open && !stop_) {
        pollfd p[2] = {{fd, short(POLLIN | (want_write || !taken.empty() ? POLLOUT : 0)), 0},
                       {peer->wake_fd, POLLIN, 0}};
        if (SSL_pending(ssl) == 0 && taken.empty()) poll(p, 2, 250);
        else if (!taken.empty()) poll(p, 2, 0);
        if (p[1].revents & POLLIN) {
            uint64_t n;
            (void)!read(peer->wake_fd, &n, sizeof n);
        }
        {
            std::lock_guard<std::mutex> lock(peer->mu);
            while (!peer->out.empty() && taken.size() < 256) {
                taken.push_back(std::move(peer->out.front()));
                peer->out.pop_front();
            }
        }
        // Read everything that is there.
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                inbuf.append(buf, size_t(n));
                continue;
            }
            int err = SSL_get_error(ssl, n);
            if (err == SSL_ERROR_WANT_READ) break;
            if (err == SSL_ERROR_WANT_WRITE) {
                want_write = true;
                break;
            }
            peer_closed = true;  // frames that came before the close are still delivered
            break;
        }
        size_t at = 0;
        while (open && inbuf.size() - at >= kFrameHeader) {
            uint32_t len = frame_length(inbuf.data() + at);
            if (len > config_.max_frame) {
                node_.log().host_notice("frame of " + std::to_string(len) + " bytes from peer " +
                                        peer->config.name + " exceeds the bound of " +
                                        std::to_string(config_.max_frame) + ": connection closed");
                open = false;
                break;
            }
            if (inbuf.size() - at - kFrameHeader < len) break;
            std::string_view payload(inbuf.data() + at + kFrameHeader, len);
            std::string error;
            auto m = decode_payload(payload, node_.formats(), node_.routes(), error);
            if (!m) {
                node_.log().host_notice("malformed frame from peer " + peer->config.name + ": " +
                                        error + ": connection closed");
                open = false;
                break;
            }
            at += kFrameHeader + len;
            m->sender = peer->config.fingerprint;  // never what the peer claims
            receive(peer, std::move(m));
        }
        inbuf.erase(0, at);
        if (peer_closed) open = false;
        // Write what is queued.
        want_write = false;
        while (open && !taken.empty()) {
            const std::string &f = taken.front();
            int n = SSL_write(ssl, f.data() + written, int(f.size() - written));
            if (n > 0) {
                written += size_t(n);
                if (written == f.size()) {
                    taken.pop_front();
                    written = 0;
                    peer->unsent.fetch_sub(1);
                }
                continue;
            }
            int err = SSL_get_error(ssl, n);
            if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
                want_write = true;
                break;
            }
            open = false;
        }
    }
    peer->connected = false;
    // Frames not begun go back to the front of the queue for the next connection.
    if (written > 0 && !taken.empty()) {
        taken.pop_front();
        peer->unsent.fetch_sub(1);
        node_.log().host_notice("a frame for peer " + peer->config.name +
                                " was cut off when its connection ended: lost");
    }
    std::lock_guard<std::mutex> lock(peer->mu);
    while (!taken.empty()) {
        peer->out.push_front(std::move(taken.back()));
        taken.pop_back();
    }
    if (!stop_) SSL_shutdown(ssl);
}

// A message from `peer` goes to the step it names only when that step is this node's, and
// only when its route began at the peer or here: a peer cannot speak for a third node.
void Network::receive(PeerState *peer, std::unique_ptr<Message> m) {
    const RouteCtx &rc = m->route;
    const RouteTable &routes = node_.routes();
    bool ours = rc.route >= 0 && size_t(rc.route) < routes.size() && rc.step >= 0 &&
                size_t(rc.step) < routes.at(rc.route).steps.size() &&
                (rc.origin == peer->config.fingerprint || rc.origin == node_.address());
    if (ours) {
        const RouteStep &step = routes.at(rc.route).steps[size_t(rc.step)];
        ours = step.node == "client" ? rc.origin == node_.address() : node_.answers_to(step.node);
    }
    if (!ours) {
        node_.log().host_notice("message from peer " + peer->config.name +
                                " names no step of this node: dropped");
        return;
    }
    node_.arrive(std::move(m));
}

bool Network::enqueue(PeerState *peer, std::unique_ptr<Message> &m) {
    std::string frame = encode_frame(*m, node_.routes());
    m.reset();
    {
        std::lock_guard<std::mutex> lock(peer->mu);
        if (peer->out.size() >= config_.queue_limit) {
            node_.log().host_notice("queue for peer " + peer->config.name + " is full (" +
                                    std::to_string(config_.queue_limit) + " messages): message dropped");
            return true;
        }
        peer->out.push_back(std::move(frame));
        peer->unsent.fetch_add(1);
    }
    uint64_t one = 1;
    (void)!write(peer->wake_fd, &one, sizeof one);
    return true;
}

bool Network::send(const std::string &target, std::unique_ptr<Message> &m) {
    for (auto &p : peers_) {
        if (p->config.name == target ||
            std::find(p->config.roles.begin(), p->config.roles.end(), target) != p->config.roles.end())
            return enqueue(p.get(), m);
    }
    return false;
}

bool Network::send_to(const Uuid &peer, std::unique_ptr<Message> &m) {
    for (auto &p : peers_)
        if (p->config.fingerprint == peer) return enqueue(p.get(), m);
    return false;
}

}  // namespace tb
