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

}  // namespace

NetworkConfig NetworkConfig::parse_identity(const json &j, const std::string &file, const std::string &base_dir) {
    auto path = [&](const std::string &p) {
        return std::filesystem::path(p).is_absolute() ? p : (std::filesystem::path(base_dir) / p).lexically_normal().string();
    };
    NetworkConfig c;
    if (!j.contains("key") || !j["key"].is_string())
        throw ConfigError(file + ": field 'network.key': expected the key file's path");
    c.key_file = path(j["key"].get<std::string>());
    c.cert_file = j.contains("cert") && j["cert"].is_string() ? path(j["cert"].get<std::string>())
                                                               : c.key_file + ".crt";
    return c;
}

NetworkConfig NetworkConfig::parse(const json &j, const std::string &file, const std::string &base_dir) {
    auto fail = [&](const std::string &field, const std::string &expected) {
        throw ConfigError(file + ": field 'network." + field + "': " + expected);
    };
    NetworkConfig c = parse_identity(j, file, base_dir);
    std::string h, p;
    if (j.contains("listen")) {
        if (!j["listen"].is_string() || !split_address(j["listen"].get<std::string>(), h, p))
            fail("listen", "expected \"HOST:PORT\"");
        c.listen = j["listen"].get<std::string>();
    }
    if (j.contains("max_frame")) {
        if (!j["max_frame"].is_number_unsigned() || j["max_frame"].get<size_t>() < 256)
            fail("max_frame", "expected a byte count of at least 256");
        c.max_frame = j["max_frame"].get<size_t>();
    }
    if (j.contains("queue_limit")) {
        if (!j["queue_limit"].is_number_unsigned() || j["queue_limit"].get<size_t>() == 0)
            fail("queue_limit", "expected a positive integer");
        c.queue_limit = j["queue_limit"].get<size_t>();
    }
    if (j.contains("peers")) {
        if (!j["peers"].is_array()) fail("peers", "expected an array");
        for (size_t i = 0; i < j["peers"].size(); i++) {
            const json &pj = j["peers"][i];
            std::string f = "peers[" + std::to_string(i) + "]";
            Peer peer;
            if (!pj.is_object() || !pj.contains("name") || !pj["name"].is_string())
                fail(f + ".name", "expected a string");
            peer.name = pj["name"].get<std::string>();
            std::string raw;
            if (!pj.contains("fingerprint") || !pj["fingerprint"].is_string() ||
                !from_hex(pj["fingerprint"].get<std::string>(), raw) || raw.size() != 32)
                fail(f + ".fingerprint", "expected the peer key's SM3 fingerprint, 64 hex digits");
            std::memcpy(peer.fingerprint.data(), raw.data(), 32);
            if (pj.contains("connect")) {
                if (!pj["connect"].is_string() || !split_address(pj["connect"].get<std::string>(), h, p))
                    fail(f + ".connect", "expected \"HOST:PORT\"");
                peer.connect = pj["connect"].get<std::string>();
            }
            if (pj.contains("roles")) {
                if (!pj["roles"].is_array()) fail(f + ".roles", "expected an array of names");
                for (const auto &r : pj["roles"]) {
                    if (!r.is_string()) fail(f + ".roles", "expected an array of names");
                    peer.roles.push_back(r.get<std::string>());
                }
            }
            c.peers.push_back(peer);
        }
    }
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

void Network::stop() {
    if (stop_.exchange(true)) return;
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
    uint64_t unknown_kinds = 0;  // messages refused for a kind without a format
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
            DecodeFault fault;
            auto m = decode_payload(payload, node_.formats(), node_.routes(), error, &fault);
            if (!m && fault == DecodeFault::UnknownKind) {  // the frame is whole: skip it alone
                // Lines at the 1st, 2nd, 4th, 8th... refusal: a storm is counted, not repeated.
                unknown_kinds++;
                if ((unknown_kinds & (unknown_kinds - 1)) == 0)
                    node_.log().host_notice("message from peer " + peer->config.name + " refused: " +
                                            error + " has no format on this node (" +
                                            std::to_string(unknown_kinds) + " refused on this connection)");
                at += kFrameHeader + len;
                continue;
            }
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
    if (written > 0 && !taken.empty()) taken.pop_front();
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
