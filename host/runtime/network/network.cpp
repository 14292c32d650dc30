#include "network/network.h"

#include "common/named_thread.h"
#include "crypto/sm3.h"
#include "json/json_reader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

namespace tb {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// An encoded message waiting for a peer's connection, with what is needed to send it to
// another peer of its role instead, or to report it dropped.
struct Network::Frame {
    std::string bytes;
    RouteCtx route;
    const RoleGroup *group = nullptr;  // the role it was sent to; null: a name or an identity
    bool movable = false;              // any peer of the role takes it (Ingress::begun_here)
};

// A peer as the configuration names it, and what the loop knows of its link.
struct Network::PeerState {
    NetworkConfig::Peer config;
    PeerIdentity identity;
    std::shared_ptr<InboundLoad> load;
    std::vector<RoleGroup *> groups;  // the roles it holds; fixed after construction
    Mutex mu;
    std::deque<Frame> out GUARDED_BY(mu);  // frames waiting for the connection
    std::atomic<bool> connected{false};
    std::atomic<bool> woken{false};  // in its loop's list of peers to write to
    Loop *home = nullptr;  // the loop its connections live on; fixed after construction
    // Its loop's thread only:
    Connection *live = nullptr;
    bool dialing = false;
    std::chrono::milliseconds backoff{0};
    std::optional<Clock::time_point> next_dial;
};

struct Network::Connection {
    enum class State { Connecting, Handshaking, Open };
    Loop *loop = nullptr;           // the loop it is on; the peer's own once identified
    uint64_t id = 0;                // tells it from a later connection at the same address
    bool accepted = false;          // it came to the listener (its handshake is counted)
    int fd = -1;
    SSL *ssl = nullptr;
    State state = State::Handshaking;
    PeerState *expected = nullptr;  // the peer we dialled; null when we accepted
    PeerState *peer = nullptr;      // once identified
    std::string address;            // the other side's address, for lines and handshake caps
    std::string network;            // its source network, while its handshake is counted
    bool counted_handshake = false;  // under handshakes_mu_
    bool evicted = false;            // under handshakes_mu_: closed to make room, by any loop
    std::atomic<bool> slot_released{false};  // its slot in connection_count_ given back
    PeerState *arriving = nullptr;   // identified on another loop, on its way to the peer's
    Clock::time_point deadline{};   // of the handshake
    std::string inbuf;
    std::deque<Frame> out;          // frames taken from the peer's queue, front partly written
    size_t written = 0;
    bool want_write = false;        // the last TLS call needs the socket writable
    bool read_paused = false;       // back-pressure: the peer has too much waiting
    bool peer_closed = false;
    bool tls_failed = false;        // a TLS call failed for good: no close_notify
    bool registered = false;        // with the loop's epoll
    uint64_t unknown_kinds = 0;     // messages refused for a kind without a format
    uint32_t interest = 0;
};

// One event loop and what lives on it. Each peer's connections live on its home loop from the
// moment they are identified (a connection accepted on another loop is handed over), so that
// one thread reads and writes a peer's frames, in their order. Other threads reach a loop only
// through the lists under `mu` and its wake-up.
struct Network::Loop {
    explicit Loop(size_t i) : index(i) {}
    const size_t index;
    EventLoop io;
    std::thread thread;
    std::atomic<bool> wake_pending{false};
    Mutex mu;
    std::vector<PeerState *> woken GUARDED_BY(mu);  // peers with frames newly queued
    std::vector<std::unique_ptr<Connection>> arrivals GUARDED_BY(mu);  // identified elsewhere
    std::vector<std::pair<Connection *, uint64_t>> evictions GUARDED_BY(mu);  // by another loop
    // The loop's thread only. Each loop turn touches only the connections that need it, so
    // that a server holding many idle connections pays nothing for them.
    std::vector<PeerState *> dialers;  // peers this node dials, of this loop
    std::map<Connection *, std::unique_ptr<Connection>> conns;
    std::set<Connection *> opening;   // connecting or handshaking: they have deadlines
    std::set<Connection *> buffered;  // TLS data decoded but not yet read
    std::set<PeerState *> paused;     // not read: too much of theirs waits for modules
    // Out of descriptors, the listener is not watched until then, so that the backlog waits
    // without the loop spinning on it.
    std::optional<Clock::time_point> listen_resume;

    // Any thread: the loop looks at its lists soon.
    void wake() {
        if (!wake_pending.exchange(true, std::memory_order_acq_rel)) io.wake();
    }
};

// The frames written to peers whose route comes back to this node, until their answer comes:
// what the node counts, and tells waiters of, when it stops first. Kept as long and as many as
// the ingress keeps hand-overs: past that an answer would be refused anyway. An answer is a
// message from a peer on the same route, trace and origin; it takes the oldest such frame.
struct Network::Unanswered {
    // The ingress keeps at most this many notes per peer by default; an unanswered frame past
    // it would be refused on its return anyway.
    static constexpr size_t kMaxUnansweredFrames = 65536;
    struct Key {
        Uuid origin;
        uint64_t trace;
        int route;
        auto operator<=>(const Key &) const = default;
    };
    struct Sent {
        uint64_t seq;
        PeerState *peer;
    };
    struct Written {
        uint64_t seq;
        Key key;
        Clock::time_point at;
    };
    std::map<Key, std::deque<Sent>> awaiting;  // each key's frames in the order written
    std::deque<Written> order;                 // every frame noted, oldest first; some answered since
    uint64_t next_seq = 0;

    void written(PeerState *peer, const RouteCtx &rc, Clock::time_point now) {
        forget(now, 1);
        Key key{rc.origin, rc.trace, rc.route};
        awaiting[key].push_back({next_seq, peer});
        order.push_back({next_seq++, key, now});
    }
    void answered(const RouteCtx &rc) {
        if (awaiting.empty()) return;
        auto it = awaiting.find(Key{rc.origin, rc.trace, rc.route});
        if (it == awaiting.end()) return;
        it->second.pop_front();
        if (it->second.empty()) awaiting.erase(it);
        forget(Clock::now(), 0);
    }
    // Drops the notes of answered frames from the front of `order`, and the oldest unanswered
    // ones past their lifetime or where `room` more would pass the bound. A key's frames leave
    // from its front only, so an entry is unanswered while its key's first frame is it.
    void forget(Clock::time_point now, size_t room) {
        while (!order.empty()) {
            const Written &w = order.front();
            auto it = awaiting.find(w.key);
            bool open = it != awaiting.end() && it->second.front().seq == w.seq;
            if (open && now - w.at <= Ingress::kHandoverLifetime && order.size() + room <= kMaxUnansweredFrames)
                return;
            if (open) {
                it->second.pop_front();
                if (it->second.empty()) awaiting.erase(it);
            }
            order.pop_front();
        }
    }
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

// A loop per core up to four: past that the node's modules, not TLS, are what a sign-on waits
// on, and every loop is a thread and a wake-up descriptor more.
size_t NetworkConfig::default_loops() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
}

NetworkConfig NetworkConfig::parse_identity(const json &j, const std::string &file, const std::string &base_dir) {
    auto path = [&](const std::string &p) {
        return std::filesystem::path(p).is_absolute() ? p : (std::filesystem::path(base_dir) / p).lexically_normal().string();
    };
    JsonReader r(j, file, "network");
    NetworkConfig c;
    c.key_file = path(r.text("key"));
    c.cert_file = r.has("cert") ? path(r.text("cert")) : c.key_file + ".crt";
    return c;
}

NetworkConfig NetworkConfig::parse(const json &j, const std::string &file,
                                   const std::string &base_dir) {
    NetworkConfig c = parse_identity(j, file, base_dir);
    JsonReader r(j, file, "network");
    r.text("key");  // read above; named here so that finish() counts it as known
    if (r.has("cert")) r.text("cert");
    if (r.has("listen")) c.listen = address_field(r, "listen", 0);
    auto count = [&](const char *key, int64_t min, int64_t max, auto fallback) {
        return decltype(fallback)(r.integer(key, min, max, int64_t(fallback)));
    };
    auto millis = [&](const char *key, int64_t min, int64_t max, std::chrono::milliseconds fallback) {
        return std::chrono::milliseconds(r.integer(key, min, max, fallback.count()));
    };
    c.max_frame = count("max_frame", 256, kMaxFrameBound, c.max_frame);
    c.queue_limit = count("queue_limit", 1, 1 << 20, c.queue_limit);
    c.shutdown_bound = millis("shutdown_ms", 0, 60000, c.shutdown_bound);
    c.max_connections = count("max_connections", 2, 1 << 20, c.max_connections);
    // Below max_connections: the slots above it are the pinned peers' own.
    c.max_handshakes = count("max_handshakes", 1, int64_t(c.max_connections) - 1,
                             std::min(c.max_handshakes, c.max_connections / 2));
    c.max_handshakes_per_network =
        count("max_handshakes_per_network", 1, 1 << 20, c.max_handshakes_per_network);
    c.max_handshakes_per_address = count("max_handshakes_per_address", 1, 1 << 20, c.max_handshakes_per_address);
    c.handovers.per_peer = count("handovers_per_peer", 1, 1 << 24, c.handovers.per_peer);
    c.handovers.total = count("max_handovers", 1, 1 << 26, c.handovers.total);
    c.handshake_timeout = millis("handshake_timeout_ms", 1, 600000, c.handshake_timeout);
    c.redial_min = millis("redial_min_ms", 1, 600000, c.redial_min);
    c.redial_max = millis("redial_max_ms", c.redial_min.count(), 3600000, c.redial_max);
    c.peer_inflight = count("peer_inflight", 2, 1 << 20, c.peer_inflight);
    c.decode.max_records = count("max_records", 1, 65535, c.decode.max_records);
    c.decode.max_expansions = count("max_expansions", 1, 65535, c.decode.max_expansions);
    c.decode.max_bytes = count("max_message_bytes", 1024, kMaxFrameBound * 4, c.decode.max_bytes);
    c.loops = count("loops", 1, kMaxLoops, c.loops);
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
        if (const json *u = pr.raw("uuid")) {
            if (!u->is_string() || !from_hex(u->get<std::string>(), raw) || raw.size() != 32)
                pr.fail("uuid", "expected the peer's node identity, 64 hex digits");
            peer.uuid.emplace();
            std::memcpy(peer.uuid->data(), raw.data(), 32);
        }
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
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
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

// The source network a handshake is counted against: an IPv4 /24 (also when mapped into
// IPv6), an IPv6 /64. One host rarely holds a whole network, so a flood from many addresses
// of one network is held to one bound.
std::string network_text(const sockaddr_storage &ss) {
    char buf[INET6_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET6) {
        in6_addr a = reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            in_addr v4{};
            std::memcpy(&v4, a.s6_addr + 12, 4);
            reinterpret_cast<uint8_t *>(&v4)[3] = 0;
            inet_ntop(AF_INET, &v4, buf, sizeof buf);
            return std::string(buf) + "/24";
        }
        std::memset(a.s6_addr + 8, 0, 8);
        inet_ntop(AF_INET6, &a, buf, sizeof buf);
        return std::string(buf) + "/64";
    }
    if (ss.ss_family == AF_INET) {
        in_addr v4 = reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr;
        reinterpret_cast<uint8_t *>(&v4)[3] = 0;
        inet_ntop(AF_INET, &v4, buf, sizeof buf);
        return std::string(buf) + "/24";
    }
    return buf;
}

std::string address_text(const sockaddr_storage &ss) {
    char buf[INET6_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

// Many held connections need many descriptors: take what the hard limit allows.
void raise_descriptor_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

constexpr size_t kReadChunk = 65536;
constexpr int kReadsPerTurn = 16;       // then other connections get their turn
constexpr size_t kFramesTakenAtOnce = 256;
constexpr int kAcceptsPerTurn = 16;     // then another loop may take the listener's next
// Where the steps after a route's step run (Network::back_here_).
constexpr uint8_t kBackHere = 1, kBackClient = 2, kBackTarget = 4;

// The rank of a server for this client: SM3 of both identities, so that each client has its
// own order of the servers of a role and many clients spread over them, the same on every start.
Uuid rank_key(const Uuid &self, const Uuid &peer) {
    uint8_t both[64];
    std::memcpy(both, self.data(), 32);
    std::memcpy(both + 32, peer.data(), 32);
    Uuid key{};
    sm3_digest(both, sizeof both, key.data());
    return key;
}

std::string handover_lost(const RouteTable &routes, const RouteCtx &rc, const std::string &peer) {
    return "message on route " + routes.at(rc.route).name + " continues what peer " + peer +
           " handed over, and its link is down";
}

}  // namespace

// ------------------------------------------------------------- lifecycle

Network::Network(NetworkNode &node, const NetworkConfig &config, const TlsIdentity &identity)
    : node_(node), config_(config), identity_(identity), unanswered_(std::make_unique<Unanswered>()) {
    raise_descriptor_limit();
    server_ctx_ = make_tls_context(identity_, true);
    client_ctx_ = make_tls_context(identity_, false);
    // A constructor that throws runs no destructor: what it made so far goes before it throws.
    auto refuse = [this](const std::string &why) {
        SSL_CTX_free(server_ctx_);
        SSL_CTX_free(client_ctx_);
        throw ConfigError(why);
    };
    std::vector<std::shared_ptr<const WakeDescriptor>> wakes;
    for (size_t i = 0; i < std::max<size_t>(config_.loops, 1); i++) {
        loops_.push_back(std::make_unique<Loop>(i));
        if (!loops_.back()->io.ok()) refuse(std::string("cannot make an event loop: ") + strerror(errno));
        wakes.push_back(std::make_shared<const WakeDescriptor>(loops_.back()->io.wake_fd()));
    }
    for (const auto &pc : config_.peers) {
        auto p = std::make_unique<PeerState>();
        size_t home = peers_.size() % loops_.size();  // peers spread evenly, in their order
        p->config = pc;
        p->identity = PeerIdentity{pc.name, pc.roles, pc.fingerprint, pc.uuid.value_or(pc.fingerprint)};
        p->home = loops_[home].get();
        p->load = std::make_shared<InboundLoad>(wakes[home], config_.peer_inflight);
        p->backoff = config_.redial_min;
        by_fingerprint_.emplace(pc.fingerprint, p.get());
        if (!pc.connect.empty()) p->home->dialers.push_back(p.get());
        peers_.push_back(std::move(p));
    }
    for (auto &p : peers_) by_name_.emplace(p->config.name, p.get());
    for (auto &p : peers_)
        for (const auto &role : p->config.roles) {
            auto &g = by_role_[role];
            if (!g) {
                g = std::make_unique<RoleGroup>();
                g->role = role;
            }
            g->ranked.push_back(p.get());
            p->groups.push_back(g.get());
        }
    for (auto &[role, g] : by_role_) {
        std::vector<std::pair<Uuid, PeerState *>> keyed;
        for (PeerState *p : g->ranked)
            keyed.emplace_back(rank_key(identity_.fingerprint, p->config.fingerprint), p);
        std::sort(keyed.begin(), keyed.end());
        for (size_t i = 0; i < keyed.size(); i++) g->ranked[i] = keyed[i].second;
    }
    if (!config_.listen.empty()) {
        std::string error;
        listen_fd_ = open_listener(config_.listen, listen_port_, error);
        if (listen_fd_ < 0) refuse(error);
    }
}

Network::~Network() {
    stop();
    for (auto &l : loops_) {
        for (auto &[raw, c] : l->conns) free_connection(*c);
        l->conns.clear();
        MutexLock lock(l->mu);
        for (auto &c : l->arrivals) free_connection(*c);
        l->arrivals.clear();
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    SSL_CTX_free(server_ctx_);
    SSL_CTX_free(client_ctx_);
}

void Network::start() {
    if (loops_.front()->thread.joinable()) return;
    if (listen_fd_ >= 0)
        for (auto &l : loops_) watch_listener(*l, true);
    for (auto &p : peers_)
        if (!p->config.connect.empty()) p->next_dial = Clock::now();
    const RouteTable &routes = node_.routes();
    back_here_.assign(routes.size(), {});
    for (size_t r = 0; r < routes.size(); r++) {
        const std::vector<RouteStep> &steps = routes.at(int(r)).steps;
        std::vector<uint8_t> &later = back_here_[r];
        later.assign(steps.size(), 0);
        uint8_t after = 0;  // where the steps after step i run; a copy never moves on
        for (size_t i = steps.size(); i-- > 0;) {
            const RouteStep &step = steps[i];
            if (step.copy) continue;
            later[i] = after;
            after |= step.node == "client"          ? kBackClient
                     : step.node == "target"        ? kBackTarget
                     : node_.answers_to(step.node) ? kBackHere
                                                    : 0;
        }
    }
    for (auto &l : loops_) {
        std::string name = l->index == 0 ? "network" : "network-" + std::to_string(l->index);
        l->thread = named_thread(name, [this, loop = l.get()] { run(*loop); });
    }
}

// The first loop, once it has drained, waits for the others and then closes everything.
void Network::stop() {
    if (stopped_) return;
    stopped_ = true;
    stop_.store(true, std::memory_order_release);
    for (auto &l : loops_) l->io.wake();
    if (loops_.front()->thread.joinable()) loops_.front()->thread.join();
}

void Network::free_connection(Connection &c) {
    if (c.ssl) SSL_free(c.ssl);
    if (c.fd >= 0) close(c.fd);
    c.ssl = nullptr;
    c.fd = -1;
}

void Network::release_slot(Connection &c) {
    if (!c.slot_released.exchange(true, std::memory_order_acq_rel)) connection_count_--;
}

size_t Network::connected() const { return connected_count_.load(std::memory_order_acquire); }

std::vector<Network::LinkState> Network::links() const {
    std::vector<LinkState> out;
    for (const auto &p : peers_) {
        size_t notes = node_.ingress().notes_of(p->config.fingerprint);
        MutexLock lock(p->mu);
        out.push_back({p->config.name, p->connected.load(std::memory_order_acquire), p->out.size(), notes});
    }
    return out;
}

std::vector<Network::RoleChoice> Network::role_choices() const {
    std::vector<RoleChoice> out;
    for (const auto &[role, g] : by_role_) {
        MutexLock lock(g->mu);
        PeerState *p = g->chosen;
        out.push_back(
            {role, p ? p->config.name : "", p && p->connected.load(std::memory_order_acquire)});
    }
    return out;
}

// ------------------------------------------------------------- the loop

void Network::run(Loop &l) {
    node_.attach_this_thread();
    while (!stop_.load(std::memory_order_acquire)) {
        // Connections holding decoded-but-unread TLS data get a turn without waiting.
        int timeout = -1;
        if (!l.buffered.empty()) {
            timeout = 0;
        } else if (auto deadline = next_deadline(l); deadline != Clock::time_point::max()) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = int(std::clamp<long long>(ms, 0, 60000));
        }
        l.io.wait(timeout, [this, &l](uint64_t tag, uint32_t events) {
            if (tag == EventLoop::kWoken) return on_wake(l);
            if (tag == EventLoop::tag_of(this)) return accept_all(l);
            if (Connection *c = connection_of(l, tag)) on_event(c, events);
        });
        std::vector<Connection *> pending(l.buffered.begin(), l.buffered.end());
        l.buffered.clear();
        for (Connection *c : pending)
            if (l.conns.count(c)) on_event(c, EPOLLIN);
        check_timers(l);
    }
    drain_for_shutdown(l);
    if (l.index != 0) return;
    for (size_t i = 1; i < loops_.size(); i++)
        if (loops_[i]->thread.joinable()) loops_[i]->thread.join();
    finish_stop();
}

Network::Connection *Network::connection_of(const Loop &l, uint64_t tag) const {
    auto it = l.conns.find(reinterpret_cast<Connection *>(uintptr_t(tag)));
    return it == l.conns.end() ? nullptr : it->first;
}

void Network::on_wake(Loop &l) {
    l.wake_pending.store(false, std::memory_order_release);
    std::vector<PeerState *> woken;
    std::vector<std::unique_ptr<Connection>> arrivals;
    std::vector<std::pair<Connection *, uint64_t>> evicted;
    {
        MutexLock lock(l.mu);
        woken.swap(l.woken);
        arrivals.swap(l.arrivals);
        evicted.swap(l.evictions);
    }
    for (PeerState *p : woken) p->woken.store(false, std::memory_order_release);
    close_evicted(l, evicted);
    for (auto &c : arrivals) adopt(l, std::move(c));
    // A paused peer whose modules took half of what waited is read again.
    std::vector<PeerState *> resumed;
    for (PeerState *p : l.paused)
        if (p->load->waiting.load(std::memory_order_acquire) <= p->load->bound / 2) resumed.push_back(p);
    for (PeerState *p : resumed) {
        l.paused.erase(p);
        p->load->paused.store(false, std::memory_order_release);
        if (Connection *c = p->live) {
            c->read_paused = false;
            if (!read_frames(c)) continue;  // closed
            woken.push_back(p);
        }
    }
    for (PeerState *p : woken) {
        Connection *c = p->live;
        if (!c) continue;
        take_queued(c);
        if (!c->out.empty() && !write_frames(c)) continue;
        update_interest(c);
    }
}

// Handshakes another loop closed to make room: each is closed here unless it went meanwhile.
void Network::close_evicted(Loop &l, const std::vector<std::pair<Connection *, uint64_t>> &evicted) {
    for (const auto &[c, id] : evicted)
        if (auto it = l.conns.find(c); it != l.conns.end() && c->id == id) close_connection(c, "");
}

void Network::accept_all(Loop &l) {
    // With several loops a burst is shared: the listener stays ready for the next loop.
    int left = loops_.size() > 1 ? kAcceptsPerTurn : std::numeric_limits<int>::max();
    for (; left > 0; left--) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            rlimit r{};
            getrlimit(RLIMIT_NOFILE, &r);
            node_.refusals().notice("descriptors", "cannot accept a connection: out of descriptors (" +
                                                       std::to_string(r.rlim_cur) + " allowed, " +
                                                       std::to_string(connection_count_.load()) +
                                                       " connections open); new connections wait");
            watch_listener(l, false);
            l.listen_resume = Clock::now() + std::chrono::milliseconds(100);
        }
        if (fd < 0) return;  // EAGAIN, or out of descriptors: the backlog waits
        auto c = std::make_unique<Connection>();
        c->loop = &l;
        c->id = next_connection_id_.fetch_add(1, std::memory_order_relaxed);
        c->accepted = true;
        c->fd = fd;
        c->address = address_text(ss);
        c->state = Connection::State::Handshaking;
        if (!take_slot(l, c.get(), network_text(ss))) {
            close(fd);
            continue;
        }
        c->deadline = Clock::now() + config_.handshake_timeout;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c->ssl = SSL_new(server_ctx_);
        SSL_set_fd(c->ssl, fd);
        SSL_set_accept_state(c->ssl);
        Connection *raw = c.get();
        l.conns.emplace(raw, std::move(c));
        l.opening.insert(raw);
        update_interest(raw);
    }
}

// Takes a connection slot for `c`, within the bounds over all loops: an accepted connection
// is held to its address's and its `network`'s handshake bounds and counted against them; a
// dial needs only a slot. With no slot free, the oldest handshake of the network holding the
// most gives way (evict_handshake). False when refused.
bool Network::take_slot(Loop &l, Connection *c, const std::string &network) {
    Connection *local = nullptr;  // a handshake of this loop that gives way
    bool taken;
    {
        MutexLock lock(handshakes_mu_);
        if (c->accepted) {
            taken = may_accept(l, c->address, network, local);
            if (taken) count_handshake(c, network);
        } else {
            taken = connection_count_.load() < config_.max_connections || evict_handshake(l, local);
        }
        if (taken) connection_count_++;
    }
    if (local) close_connection(local, "");
    return taken;
}

// Whether a connection from `addr` may begin its handshake: within the bounds of its address
// and its network, and with a slot free, or one an older handshake gives up (evict_handshake).
// A refusal is a counted line.
bool Network::may_accept(Loop &l, const std::string &addr, const std::string &network, Connection *&local) {
    if (auto it = handshakes_by_address_.find(addr);
        it != handshakes_by_address_.end() && it->second >= config_.max_handshakes_per_address) {
        node_.refusals().notice("handshake cap " + addr,
                                "connection from " + addr + " refused: " + std::to_string(it->second) +
                                    " handshakes from that address are pending, the bound");
        return false;
    }
    if (auto it = handshakes_by_network_.find(network);
        it != handshakes_by_network_.end() && it->second.size() >= config_.max_handshakes_per_network) {
        node_.refusals().notice("handshake network cap " + network,
                                "connection from " + addr + " refused: " + std::to_string(it->second.size()) +
                                    " handshakes from its network " + network + " are pending, the bound");
        return false;
    }
    bool full = handshakes_pending_ >= config_.max_handshakes ||
                connection_count_.load() >= config_.max_connections;
    if (full && !evict_handshake(l, local)) {
        node_.refusals().notice("connection cap", "connection from " + addr + " refused: " +
                                                      std::to_string(config_.max_connections) +
                                                      " connections are open, the bound");
        return false;
    }
    return true;
}

void Network::count_handshake(Connection *c, const std::string &network) {
    c->counted_handshake = true;
    c->network = network;
    handshakes_by_address_[c->address]++;
    auto &queue = handshakes_by_network_[network];
    if (!queue.empty()) networks_by_load_.erase({queue.size(), network});
    queue.push_back(c);
    networks_by_load_.insert({queue.size(), network});
    handshakes_pending_++;
}

// Takes `c`'s handshake out of the count. True when another loop (or this one) closed it to
// make room meanwhile: it is to be closed, never identified.
bool Network::uncount_handshake(Connection *c) {
    if (!c->accepted) return false;
    MutexLock lock(handshakes_mu_);
    uncount_locked(c);
    return c->evicted;
}

void Network::uncount_locked(Connection *c) {
    if (!c->counted_handshake) return;
    c->counted_handshake = false;
    if (--handshakes_by_address_[c->address] == 0) handshakes_by_address_.erase(c->address);
    auto it = handshakes_by_network_.find(c->network);
    auto &queue = it->second;
    networks_by_load_.erase({queue.size(), c->network});
    queue.erase(std::find(queue.begin(), queue.end(), c));
    if (queue.empty()) handshakes_by_network_.erase(it);
    else networks_by_load_.insert({queue.size(), c->network});
    handshakes_pending_--;
}

// Closes the oldest pending handshake of the source network holding the most, so that a
// newcomer from a network with fewer, a pinned peer reconnecting among them, gets its slot
// while a flood from one network only displaces itself. False when none is pending. Its slot
// and its count are free at once; the loop it is on closes it (`local` when that is `l`,
// which closes it once the lock is given up).
bool Network::evict_handshake(Loop &l, Connection *&local) {
    if (networks_by_load_.empty()) return false;
    const auto [load, network] = *networks_by_load_.rbegin();
    Connection *oldest = handshakes_by_network_.at(network).front();
    node_.refusals().notice("handshake evicted " + network,
                            "handshake with " + oldest->address + " closed to make room: " + std::to_string(load) +
                                " handshakes from its network " + network + " are pending, the most of any");
    uncount_locked(oldest);
    oldest->evicted = true;
    release_slot(*oldest);
    if (oldest->loop == &l) {
        local = oldest;
        return true;
    }
    Loop &owner = *oldest->loop;
    {
        MutexLock lock(owner.mu);
        owner.evictions.emplace_back(oldest, oldest->id);
    }
    owner.wake();
    return true;
}

void Network::dial(PeerState *peer) {
    peer->next_dial.reset();
    Loop &l = *peer->home;
    auto c = std::make_unique<Connection>();
    c->loop = &l;
    c->id = next_connection_id_.fetch_add(1, std::memory_order_relaxed);
    // A pinned peer's slot: a pending handshake gives way to it.
    if (!take_slot(l, c.get(), "")) return schedule_redial(peer);
    std::string host, port;
    split_address(peer->config.connect, host, port);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int fd = -1;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0 && res) {
        fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0 && errno != EINPROGRESS) {
            close(fd);
            fd = -1;
        }
        freeaddrinfo(res);
    }
    if (fd < 0) {
        release_slot(*c);
        node_.refusals().notice("dial " + peer->config.name, "cannot connect to peer " + peer->config.name +
                                                                  " at " + peer->config.connect + ": " + strerror(errno));
        return schedule_redial(peer);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->fd = fd;
    c->address = peer->config.connect;
    c->expected = peer;
    c->state = Connection::State::Connecting;
    c->deadline = Clock::now() + config_.handshake_timeout;
    c->ssl = SSL_new(client_ctx_);
    SSL_set_fd(c->ssl, fd);
    SSL_set_connect_state(c->ssl);
    peer->dialing = true;
    Connection *raw = c.get();
    l.conns.emplace(raw, std::move(c));
    l.opening.insert(raw);
    update_interest(raw);
}

void Network::on_event(Connection *c, uint32_t events) {
    if (c->state == Connection::State::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            node_.refusals().notice("dial " + c->expected->config.name,
                                    "cannot connect to peer " + c->expected->config.name + " at " + c->address +
                                        ": " + strerror(err));
            return close_connection(c, "");
        }
        c->state = Connection::State::Handshaking;
    }
    if (c->state == Connection::State::Handshaking) {
        if (!advance_handshake(c)) return;
        if (c->state != Connection::State::Open) return update_interest(c);
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR) || c->want_write) {
        if (!read_frames(c)) return;
    }
    take_queued(c);
    if (!write_frames(c)) return;
    update_interest(c);
}

bool Network::advance_handshake(Connection *c) {
    ERR_clear_error();
    int rc = SSL_do_handshake(c->ssl);
    if (rc == 1) return identify(c);
    int err = SSL_get_error(c->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        c->want_write = err == SSL_ERROR_WANT_WRITE;
        return true;
    }
    node_.refusals().notice("handshake " + c->address,
                            "TLS handshake with " + c->address + " failed: " + openssl_error());
    close_connection(c, "");
    return false;
}

bool Network::identify(Connection *c) {
    if (uncount_handshake(c)) {  // closed to make room while its handshake finished
        close_connection(c, "");
        return false;
    }
    c->want_write = false;
    Uuid fp{};
    PeerState *peer = nullptr;
    if (!peer_fingerprint(c->ssl, fp)) {
        node_.refusals().notice("no key", "peer at " + c->address + " presented no key: connection refused");
    } else {
        if (auto it = by_fingerprint_.find(fp); it != by_fingerprint_.end()) peer = it->second;
        if (!peer || (c->expected && peer != c->expected)) {
            node_.refusals().notice("unpinned " + (c->expected ? c->expected->config.name : c->address),
                                    "peer key with fingerprint " + to_hex(fp.data(), 32) + " is not pinned" +
                                        (c->expected ? " for " + c->expected->config.name : std::string()) +
                                        ": connection from " + c->address + " refused");
            peer = nullptr;
        }
    }
    if (!peer) {
        close_connection(c, "");
        return false;
    }
    if (peer->home != c->loop) {
        hand_over(c, peer);
        return false;
    }
    become_live(c, peer);
    return true;
}

// Moves an identified connection to its peer's loop, which takes it up at its next turn.
void Network::hand_over(Connection *c, PeerState *peer) {
    Loop &from = *c->loop;
    from.io.forget(c->fd);
    c->registered = false;
    from.opening.erase(c);
    from.buffered.erase(c);
    auto it = from.conns.find(c);
    std::unique_ptr<Connection> owned = std::move(it->second);
    from.conns.erase(it);
    c->arriving = peer;
    Loop &to = *peer->home;
    {
        MutexLock lock(to.mu);
        to.arrivals.push_back(std::move(owned));
    }
    to.wake();
}

// A connection identified on another loop, now on its peer's: it goes live, and what it and
// TLS already hold is read.
void Network::adopt(Loop &l, std::unique_ptr<Connection> owned) {
    Connection *c = owned.get();
    PeerState *peer = c->arriving;
    c->arriving = nullptr;
    c->loop = &l;
    l.conns.emplace(c, std::move(owned));
    become_live(c, peer);
    on_event(c, EPOLLIN);
}

void Network::become_live(Connection *c, PeerState *peer) {
    if (peer->live) close_connection(peer->live, "replaced by a new connection");  // a reconnecting peer
    c->peer = peer;
    c->state = Connection::State::Open;
    c->loop->opening.erase(c);
    peer->live = c;
    peer->dialing = false;
    peer->backoff = config_.redial_min;
    peer->connected.store(true, std::memory_order_release);
    connected_count_++;
    node_.refusals().notice("link up", "peer " + peer->config.name + " connected (" + c->address + ")", "notice");
    node_.link_changed(peer->config.name, true, c->address);
    regroup(peer);
}

// Hands on every whole frame at the front of `data` (until the peer's reads pause), and says
// in `used` how many bytes those took. False when the connection was closed.
bool Network::deliver_frames(Connection *c, std::string_view data, size_t &used) {
    PeerState *peer = c->peer;
    used = 0;
    while (!c->read_paused && data.size() - used >= kFrameHeader) {
        uint32_t len = frame_length(data.data() + used);
        if (len > config_.max_frame) {
            node_.refusals().notice("frame " + peer->config.name,
                                    "frame of " + std::to_string(len) + " bytes from peer " + peer->config.name +
                                        " exceeds the bound of " + std::to_string(config_.max_frame) +
                                        ": connection closed");
            close_connection(c, "");
            return false;
        }
        if (data.size() - used - kFrameHeader < len) break;
        std::string error;
        DecodeFault fault;
        auto m = decode_payload(data.substr(used + kFrameHeader, len), node_.formats(), node_.routes(), error, &fault,
                                config_.decode);
        used += kFrameHeader + len;
        if (!m && fault == DecodeFault::UnknownKind) {  // the frame is whole: skip it alone
            // Lines at the 1st, 2nd, 4th, 8th... refusal: a storm is counted, not repeated.
            c->unknown_kinds++;
            if ((c->unknown_kinds & (c->unknown_kinds - 1)) == 0)
                node_.log().host_notice("message from peer " + peer->config.name + " refused: " + error +
                                        " has no format on this node (" + std::to_string(c->unknown_kinds) +
                                        " refused on this connection)");
            continue;
        }
        if (!m) {
            node_.refusals().notice("malformed " + peer->config.name,
                                    "malformed frame from peer " + peer->config.name + ": " + error +
                                        ": connection closed");
            close_connection(c, "");
            return false;
        }
        m->sender = peer->config.fingerprint;  // never what the peer claims
        m->route.handed_by = peer->config.fingerprint;
        receive(peer, std::move(m));
    }
    return true;
}

// Hands on the whole frames the connection holds from earlier reads. False when it was closed.
bool Network::deliver_held(Connection *c) {
    size_t used;
    if (!deliver_frames(c, c->inbuf, used)) return false;
    c->inbuf.erase(0, used);
    return true;
}

// Reads what the socket holds, a bounded amount per turn, and hands every whole frame on. A
// read holding only whole frames is decoded where it was read; only a frame's part that must
// wait for the next read (or frames left while the peer's reads pause) is kept in inbuf, so
// that a frame's bytes are copied once, by TLS, on their way to their decoded record.
// False when the connection was closed.
bool Network::read_frames(Connection *c) {
    static thread_local char buf[kReadChunk];
    if (!deliver_held(c)) return false;
    for (int turn = 0; !c->read_paused && !c->peer_closed && turn < kReadsPerTurn; turn++) {
        // SSL_get_error reads the thread's error queue, which every connection on this loop
        // shares: each TLS call starts with it empty, or another link's failure closes this one.
        ERR_clear_error();
        int n = SSL_read(c->ssl, buf, sizeof buf);
        if (n > 0) {
            if (!c->inbuf.empty()) {
                c->inbuf.append(buf, size_t(n));
                if (!deliver_held(c)) return false;
                continue;
            }
            size_t used;
            if (!deliver_frames(c, std::string_view(buf, size_t(n)), used)) return false;
            c->inbuf.assign(buf + used, size_t(n) - used);
            continue;
        }
        int err = SSL_get_error(c->ssl, n);
        if (err == SSL_ERROR_WANT_READ) break;
        if (err == SSL_ERROR_WANT_WRITE) {
            c->want_write = true;
            break;
        }
        c->peer_closed = true;  // frames that came before the close are still delivered
        c->tls_failed = err != SSL_ERROR_ZERO_RETURN;
    }
    if (!c->read_paused && !c->peer_closed && SSL_pending(c->ssl) > 0) c->loop->buffered.insert(c);
    if (c->inbuf.capacity() > 2 * kReadChunk && c->inbuf.size() < kReadChunk) c->inbuf.shrink_to_fit();
    if (c->peer_closed && !c->read_paused) {
        close_connection(c, "closed by the peer");
        return false;
    }
    return true;
}

void Network::take_queued(Connection *c) {
    if (!c->peer || c->state != Connection::State::Open) return;
    MutexLock lock(c->peer->mu);
    while (!c->peer->out.empty() && c->out.size() < kFramesTakenAtOnce) {
        c->out.push_back(std::move(c->peer->out.front()));
        c->peer->out.pop_front();
    }
}

// False when the connection was closed.
bool Network::write_frames(Connection *c) {
    if (c->state != Connection::State::Open) return true;
    c->want_write = false;
    while (!c->out.empty()) {
        const std::string &f = c->out.front().bytes;
        ERR_clear_error();
        int n = SSL_write(c->ssl, f.data() + c->written, int(f.size() - c->written));
        if (n > 0) {
            c->written += size_t(n);
            if (c->written == f.size()) {
                if (comes_back(c->out.front().route)) {
                    MutexLock lock(unanswered_mu_);
                    unanswered_->written(c->peer, c->out.front().route, Clock::now());
                }
                c->out.pop_front();
                c->written = 0;
                if (c->out.empty()) take_queued(c);
            }
            continue;
        }
        int err = SSL_get_error(c->ssl, n);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
            c->want_write = err == SSL_ERROR_WANT_WRITE;
            return true;
        }
        c->tls_failed = true;
        close_connection(c, "write failed");
        return false;
    }
    return true;
}

void Network::update_interest(Connection *c) {
    uint32_t want = 0;
    if (c->state == Connection::State::Connecting) want = EPOLLOUT;
    else if (c->state == Connection::State::Handshaking) want = c->want_write ? EPOLLOUT : EPOLLIN;
    else want = (c->read_paused ? 0u : uint32_t(EPOLLIN)) | (c->want_write || !c->out.empty() ? uint32_t(EPOLLOUT) : 0u);
    if (c->registered && want == c->interest) return;
    if (c->registered) c->loop->io.change(c->fd, want, EventLoop::tag_of(c));
    else c->loop->io.watch(c->fd, want, EventLoop::tag_of(c));
    c->registered = true;
    c->interest = want;
}

void Network::close_connection(Connection *c, const std::string &why) {
    PeerState *peer = c->peer ? c->peer : c->expected;
    uncount_handshake(c);
    if (c->peer && c->peer->live == c) {
        c->peer->live = nullptr;
        connected_count_--;
        c->peer->load->paused.store(false, std::memory_order_release);
        c->loop->paused.erase(c->peer);
        // A frame partly written is never sent again (the peer cannot have run it); frames not
        // begun go back to the front of the queue, for the next connection or another peer of
        // their role. The link is marked down only once they are back, so that a sender
        // moving the queue elsewhere finds them there.
        std::optional<Frame> cut;
        if (c->written > 0 && !c->out.empty()) {
            cut = std::move(c->out.front());
            c->out.pop_front();
        }
        {
            MutexLock lock(c->peer->mu);
            while (!c->out.empty()) {
                c->peer->out.push_front(std::move(c->out.back()));
                c->out.pop_back();
            }
            c->peer->connected.store(false, std::memory_order_release);
        }
        if (!why.empty())
            node_.refusals().notice("link down", "peer " + c->peer->config.name + " disconnected: " + why, "warning");
        node_.link_changed(c->peer->config.name, false, why);
        if (cut) {
            node_.ingress().withdraw(c->peer->identity, cut->route);
            node_.router().drop_trace(
                cut->route,
                "message to peer " + c->peer->config.name + " was cut off when its link went down",
                "cut " + c->peer->config.name);
        }
        if (!stop_) regroup(c->peer);
    }
    if (peer && c->expected == peer) peer->dialing = false;
    Loop &l = *c->loop;
    if (c->registered) l.io.forget(c->fd);
    // No close_notify after a fatal error: OpenSSL forbids it, and what it leaves in the
    // thread's error queue would make the next connection's harmless "want read" look fatal.
    if (c->state == Connection::State::Open && !stop_ && !c->tls_failed) SSL_shutdown(c->ssl);
    ERR_clear_error();
    SSL_free(c->ssl);
    close(c->fd);
    release_slot(*c);
    l.opening.erase(c);
    l.buffered.erase(c);
    bool redial = peer && !peer->config.connect.empty() && !peer->live && !peer->dialing && !stop_;
    l.conns.erase(c);
    if (redial) schedule_redial(peer);
}

void Network::schedule_redial(PeerState *peer) {
    static thread_local std::minstd_rand jitter(std::random_device{}());
    // Exponential back-off with up to a fifth either way, so that many clients spread out.
    double factor = 0.8 + 0.4 * (double(jitter() % 1000) / 1000.0);
    auto wait = std::chrono::milliseconds(int64_t(double(peer->backoff.count()) * factor));
    peer->next_dial = Clock::now() + wait;
    peer->backoff = std::min(peer->backoff * 2, config_.redial_max);
}

Clock::time_point Network::next_deadline(const Loop &l) const {
    auto next = Clock::time_point::max();
    for (const PeerState *p : l.dialers)
        if (p->next_dial) next = std::min(next, *p->next_dial);
    for (const Connection *c : l.opening) next = std::min(next, c->deadline);
    if (l.listen_resume) next = std::min(next, *l.listen_resume);
    return next;
}

// Every loop watches the listener; the kernel wakes one of them for a new connection
// (EPOLLEXCLUSIVE), so that accepts and their handshakes spread over the loops.
void Network::watch_listener(Loop &l, bool on) {
    if (on) l.io.watch(listen_fd_, EPOLLIN | EPOLLEXCLUSIVE, EventLoop::tag_of(this));
    else l.io.forget(listen_fd_);
}

void Network::check_timers(Loop &l) {
    auto now = Clock::now();
    if (l.listen_resume && *l.listen_resume <= now) {
        l.listen_resume.reset();
        watch_listener(l, true);
    }
    std::vector<Connection *> late;
    for (Connection *c : l.opening)
        if (c->deadline <= now) late.push_back(c);
    for (Connection *c : late) {
        node_.refusals().notice("handshake timeout " + c->address,
                                "TLS handshake with " + c->address + " timed out after " +
                                    std::to_string(config_.handshake_timeout.count()) + " ms: connection closed");
        close_connection(c, "");
    }
    for (PeerState *p : l.dialers)
        if (p->next_dial && *p->next_dial <= now && !p->live && !p->dialing) dial(p);
}

// On stop: what is queued for connected peers goes out within the shutdown bound, and the
// socket's own buffer is given the same time to reach the peer (a peer that is stopped or too
// slow to read keeps it there); what cannot go is counted per peer, and so is what went to a
// peer on a route that comes back here and was not answered. A local waiter for either hears
// that the node stopped.
void Network::drain_for_shutdown(Loop &l) {
    auto until = Clock::now() + config_.shutdown_bound;
    for (;;) {
        bool pending = false;
        for (auto &p : peers_) {
            Connection *c = p->home == &l ? p->live : nullptr;
            if (!c) continue;
            take_queued(c);
            if (!write_frames(c)) continue;
            int unacknowledged = 0;
            if (!c->out.empty() || (ioctl(c->fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0))
                pending = true;
            update_interest(c);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (!pending || left <= 0) break;
        l.io.wait(int(std::min<long long>(left, 50)), [this, &l](uint64_t tag, uint32_t events) {
            if (tag == EventLoop::kWoken || tag == EventLoop::tag_of(this)) return;
            if (Connection *c = connection_of(l, tag)) on_event(c, events);
        });
    }
    for (auto &p : peers_)
        if (p->home == &l) report_unsent(*p);
}

// Once every loop has drained and stopped: what went unanswered, then every connection closes
// (those still on their way to another loop too).
void Network::finish_stop() {
    report_unanswered();
    for (auto &l : loops_) {
        std::vector<Connection *> all;
        for (auto &[raw, c] : l->conns) all.push_back(raw);
        for (Connection *c : all) close_connection(c, "");
        std::vector<std::unique_ptr<Connection>> arrivals;
        {
            MutexLock lock(l->mu);
            arrivals.swap(l->arrivals);
        }
        for (auto &c : arrivals) {
            free_connection(*c);
            release_slot(*c);
        }
    }
}

// Whether a frame leaving at its step is to come back: a later step of its route runs here.
bool Network::comes_back(const RouteCtx &rc) const {
    if (rc.direct || rc.route < 0 || size_t(rc.route) >= back_here_.size()) return false;
    const std::vector<uint8_t> &later = back_here_[size_t(rc.route)];
    if (rc.step < 0 || size_t(rc.step) >= later.size()) return false;
    uint8_t where = later[size_t(rc.step)];
    const Uuid &self = node_.address();
    return (where & kBackHere) || ((where & kBackClient) && rc.origin == self) ||
           ((where & kBackTarget) && rc.target == self);
}

// One line counting the frames still queued for `peer`; their local waiters hear of it.
void Network::report_unsent(PeerState &peer) {
    std::vector<RouteCtx> left;
    if (peer.live)
        for (const Frame &f : peer.live->out) left.push_back(f.route);
    {
        MutexLock lock(peer.mu);
        for (const Frame &f : peer.out) left.push_back(f.route);
    }
    if (left.empty()) return;
    node_.log().host_notice("stopping: " + std::to_string(left.size()) + " frame" + (left.size() == 1 ? "" : "s") +
                            " for peer " + peer.config.name + " could not be sent");
    for (const RouteCtx &rc : left)
        if (rc.trace && rc.origin == node_.address() && !rc.direct && rc.route >= 0)
            node_.router().tell_stopped(rc.trace, "its message was sent to peer " + peer.config.name + " (route " +
                                             node_.routes().at(rc.route).name + ")");
}

// One line per peer counting, by route, the frames written to it that were to come back and
// had not; their local waiters hear of it.
void Network::report_unanswered() {
    std::map<Unanswered::Key, std::deque<Unanswered::Sent>> awaiting;
    {
        MutexLock lock(unanswered_mu_);
        awaiting.swap(unanswered_->awaiting);
        unanswered_->order.clear();
    }
    std::map<PeerState *, std::map<int, size_t>> by_peer;
    for (const auto &[key, sent] : awaiting)
        for (const Unanswered::Sent &s : sent) {
            by_peer[s.peer][key.route]++;
            if (key.trace && key.origin == node_.address())
                node_.router().tell_stopped(key.trace, "peer " + s.peer->config.name + " answered (route " +
                                                  node_.routes().at(key.route).name + ")");
        }
    for (const auto &p : peers_) {  // in the configuration's order
        auto it = by_peer.find(p.get());
        if (it == by_peer.end()) continue;
        const PeerState *peer = it->first;
        size_t all = 0;
        std::string named;
        for (const auto &[route, n] : it->second) {
            all += n;
            named += (named.empty() ? "" : ", ") + std::string("route ") + node_.routes().at(route).name + ": " +
                     std::to_string(n);
        }
        node_.log().host_notice("stopping: " + std::to_string(all) + (all == 1 ? " frame" : " frames") +
                                " written to peer " + peer->config.name + (all == 1 ? " was" : " were") +
                                " not answered (" + named + ")");
    }
}

// ------------------------------------------------------------- messages

// What a peer sends passes the node's ingress (routing/ingress.h) before any module sees it.
// Each admitted message counts against the peer's bound until a module takes it.
void Network::receive(PeerState *peer, std::unique_ptr<Message> m) {
    if (!node_.ingress().admit(peer->identity, *m)) return;
    // Once the node stops, its modules take nothing more: an answer then comes too late.
    if (!node_.stopping()) {
        MutexLock lock(unanswered_mu_);
        unanswered_->answered(m->route);
    }
    m->load = peer->load;
    if (peer->load->add() && peer->live) {
        peer->live->read_paused = true;
        peer->load->paused.store(true, std::memory_order_release);
        peer->home->paused.insert(peer);
        // Its modules may have taken half already, before it was marked: look again soon.
        if (peer->load->waiting.load(std::memory_order_acquire) <= peer->load->bound / 2) {
            peer->home->io.wake();
        }
    }
    node_.router().arrive(std::move(m));
}

bool Network::enqueue(PeerState *peer, std::unique_ptr<Message> &m, const RoleGroup *group,
                      bool movable) {
    Frame frame{encode_frame(*m, node_.routes()), m->route, group, movable};
    // Noted before the frame can leave, so the answer never arrives before the note.
    node_.ingress().handed_over(peer->identity, *m);
    {
        MutexLock lock(peer->mu);
        if (peer->out.size() >= config_.queue_limit) {
            node_.refusals().notice("peer queue " + peer->config.name,
                                    "queue for peer " + peer->config.name + " is full (" +
                                        std::to_string(config_.queue_limit) + " messages): message dropped");
            node_.ingress().withdraw(peer->identity, m->route);  // it never leaves
            m.reset();
            return true;
        }
        peer->out.push_back(std::move(frame));
    }
    m.reset();
    wake(peer);
    return true;
}

// Tells the peer's loop that it has frames to write.
void Network::wake(PeerState *peer) {
    Loop &l = *peer->home;
    if (!peer->woken.exchange(true, std::memory_order_acq_rel)) {
        MutexLock lock(l.mu);
        l.woken.push_back(peer);
    }
    l.wake();
}

bool Network::send(const std::string &target, std::unique_ptr<Message> &m) {
    if (auto it = by_name_.find(target); it != by_name_.end()) return enqueue(it->second, m);
    auto it = by_role_.find(target);
    return it != by_role_.end() && send_to_role(*it->second, m);
}

// What this node began goes to the role's chosen peer. A continuation of what a peer of the
// role handed over goes back to that peer, chosen or not: only it noted the hand-over, and
// another would refuse it at ingress. While that peer is down and another is up, it is dropped.
bool Network::send_to_role(RoleGroup &g, std::unique_ptr<Message> &m) {
    MutexLock lock(g.mu);
    PeerState *chosen = choose(g);
    if (node_.ingress().begun_here(m->route)) {
        if (chosen->connected.load(std::memory_order_acquire)) g.settled = true;
        return enqueue(chosen, m, &g, true);
    }
    PeerState *giver = chosen;
    for (PeerState *p : g.ranked)
        if (p->config.fingerprint == m->route.handed_by) giver = p;
    if (giver != chosen && !giver->connected.load(std::memory_order_acquire) &&
        chosen->connected.load(std::memory_order_acquire)) {
        node_.router().drop(*m, handover_lost(node_.routes(), m->route, giver->config.name));
        m.reset();
        return true;
    }
    return enqueue(giver, m, &g, false);
}

// The peer a role's steps go to now. The chosen peer keeps its role's traffic while its link
// is up, so that one client's users stay on one server. When its link is down, the best-ranked
// peer of the role whose link is up takes over, with the frames waiting for the old one; with
// none up, frames wait for the chosen one, and go to whichever comes up first. Until traffic
// has gone out, the best-ranked peer up is taken, so that the first choice does not depend on
// which link happened to come up first.
Network::PeerState *Network::choose(RoleGroup &g) {
    PeerState *was = g.chosen;
    if (was && g.settled && was->connected.load(std::memory_order_acquire)) return was;
    PeerState *up = nullptr;
    for (PeerState *p : g.ranked)
        if (p->connected.load(std::memory_order_acquire)) {
            up = p;
            break;
        }
    if (!up) {
        if (!was) g.chosen = g.ranked.front();
        return g.chosen;
    }
    if (up != was) {
        // Frames for a chosen peer still up (traffic not settled yet) go out on its link.
        if (was && !was->connected.load(std::memory_order_acquire)) move_frames(g, *was, *up);
        g.chosen = up;
        node_.log().host_notice("steps on role '" + g.role + "' go to peer " + up->config.name +
                                (was ? " (was " + was->config.name + ")" : std::string()));
    }
    return up;
}

// Moves the frames sent to `g`'s role that wait for `from` to the back of `to`'s queue, in
// their order. A frame that continues a hand-over `from` made stays out: `to` would refuse it
// at its ingress, since only `from` knows what it handed over. It is dropped, with the usual
// notice, so that whoever waits for it hears so now.
void Network::move_frames(const RoleGroup &g, PeerState &from, PeerState &to) {
    std::vector<std::pair<Frame, std::string>> dropped;
    {
        MutexPairLock lock(from.mu, to.mu);
        std::deque<Frame> stay;
        for (Frame &f : from.out) {
            if (f.group != &g) {
                stay.push_back(std::move(f));
                continue;
            }
            node_.ingress().withdraw(from.identity, f.route);
            if (!f.movable) {
                dropped.emplace_back(std::move(f),
                                     handover_lost(node_.routes(), f.route, from.config.name));
            } else if (to.out.size() >= config_.queue_limit) {
                dropped.emplace_back(std::move(f),
                                     "queue for peer " + to.config.name + " is full (" +
                                         std::to_string(config_.queue_limit) +
                                         " messages): message moved from peer " + from.config.name);
            } else {
                node_.ingress().handed_over(to.identity, f.route);
                to.out.push_back(std::move(f));
            }
        }
        from.out.swap(stay);
    }
    for (auto &[f, why] : dropped)
        node_.router().drop_trace(f.route, why, "moved " + from.config.name);
    wake(&to);
}

// A link of `peer` came up or went down: each of its roles may go to another peer now. What
// waits for a peer that is down, chosen or not, leaves it while another peer of the role is up.
// A role nothing was sent to yet is chosen for at its first send, so that a server holding
// many client links does not weigh them at each connect.
void Network::regroup(PeerState *peer) {
    for (RoleGroup *g : peer->groups) {
        MutexLock lock(g->mu);
        if (!g->chosen) continue;
        PeerState *now = choose(*g);
        if (now != peer && now->connected.load(std::memory_order_acquire) &&
            !peer->connected.load(std::memory_order_acquire))
            move_frames(*g, *peer, *now);
    }
}

std::optional<Uuid> Network::address_of(const std::string &word) const {
    for (const auto &p : peers_) {
        const NetworkConfig::Peer &c = p->config;
        if (c.name == word || std::find(c.roles.begin(), c.roles.end(), word) != c.roles.end() ||
            word == to_hex(c.fingerprint.data(), 32) || (c.uuid && word == to_hex(c.uuid->data(), 32)))
            return c.fingerprint;
    }
    return std::nullopt;
}

bool Network::send_to(const Uuid &peer, std::unique_ptr<Message> &m) {
    auto it = by_fingerprint_.find(peer);
    return it != by_fingerprint_.end() && enqueue(it->second, m);
}

}  // namespace tb
