// Connectors between nodes: TLS 1.3 with mutual authentication, peers pinned by the SM3
// fingerprint of their public key, all connections on one event loop (epoll, non-blocking
// sockets and TLS), bounded everywhere a peer could make the node spend: connections (the
// pinned peers' slots kept from unauthenticated ones), handshakes in all, per source network
// and per address and their time, frame sizes, what one frame decodes to, messages a peer has
// waiting, frames queued for a peer that is down (docs/network.md).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/event_loop.h"
#include "common/thread_annotations.h"
#include "formats/format.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "network/tls.h"
#include "network/wire.h"
#include "routing/ingress.h"
#include "routing/router.h"
#include "routing/routes.h"

namespace tb {

// What the network needs of the node it connects: the node's lower parts and its word on
// names and links, never the node itself. The node implements it.
class NetworkNode {
public:
    virtual const RouteTable &routes() const = 0;
    virtual const FormatRegistry &formats() const = 0;
    virtual Router &router() = 0;
    // The trust boundary for messages from peers.
    virtual Ingress &ingress() = 0;
    virtual Logger &log() = 0;
    virtual RateLimitedLog &refusals() = 0;
    virtual const Uuid &address() const = 0;
    virtual bool answers_to(const std::string &role) const = 0;
    virtual bool stopping() const = 0;
    // Makes the calling thread act for the node, as a module's does (its lines, its calls).
    virtual void attach_this_thread() = 0;
    // Each link change. REQUIRES: the network's thread.
    virtual void link_changed(const std::string &peer, bool up, const std::string &why) = 0;

protected:
    ~NetworkNode() = default;
};

struct NetworkConfig {
    std::string key_file, cert_file;
    std::string listen;  // "HOST:PORT"; empty: accept nothing
    size_t max_frame = 1 << 20;
    size_t queue_limit = 4096;          // frames waiting for a peer
    size_t max_connections = 16384;     // open and opening, both directions
    // Accepted connections whose handshake has not identified a pinned peer yet: at most
    // this many in all (below max_connections, so that pinned peers keep the other slots),
    // from one source network (an IPv4 /24, an IPv6 /64) and from one address.
    size_t max_handshakes = 1024;
    size_t max_handshakes_per_network = 256;
    size_t max_handshakes_per_address = 64;
    std::chrono::milliseconds handshake_timeout{5000};
    HandoverBounds handovers;           // notes of what was handed to peers (routing/ingress.h)
    std::chrono::milliseconds redial_min{50}, redial_max{5000};
    int peer_inflight = 1024;           // a peer's messages waiting for modules before it is not read
    std::chrono::milliseconds shutdown_bound{2000};
    DecodeLimits decode;
    static constexpr int64_t kMaxFrameBound = 256 << 20;
    struct Peer {
        std::string name;
        std::vector<std::string> roles;
        std::string connect;  // "HOST:PORT" to dial; empty: the peer dials us
        Uuid fingerprint{};
        std::optional<Uuid> uuid;  // the process "uuid" its records name; default: fingerprint
    };
    std::vector<Peer> peers;

    // Throws ConfigError naming the field. Paths relative to `base_dir`.
    static NetworkConfig parse(const nlohmann::json &j, const std::string &file,
                               const std::string &base_dir);
    // The key and certificate paths alone: what keygen needs, before any peer is known.
    static NetworkConfig parse_identity(const nlohmann::json &j, const std::string &file,
                                        const std::string &base_dir);
};

class Network : public RemoteLink {
public:
    // Loads or makes the node's key pair, opens the listener. Nothing runs before start().
    Network(NetworkNode &node, const NetworkConfig &config, const TlsIdentity &identity);
    ~Network() override;

    void start();  // the event loop: listens and dials
    // Sends what is queued to connected peers within the shutdown bound, reports what could
    // not go, closes everything. Idempotent.
    void stop() override;

    bool send(const std::string &target, std::unique_ptr<Message> &m) override;
    bool send_to(const Uuid &peer, std::unique_ptr<Message> &m) override;
    std::optional<Uuid> address_of(const std::string &word) const override;

    // The port actually listened on (for "HOST:0").
    int listen_port() const { return listen_port_; }
    // Peers with a live connection. Thread-safe.
    size_t connected() const override;
    // Each configured peer: whether its link is up, the frames queued for it, and the notes
    // its ingress keeps of what it was handed. Thread-safe.
    struct LinkState {
        std::string peer;
        bool up;
        size_t queued;
        size_t handovers;
    };
    std::vector<LinkState> links() const;
    // Each role some configured peer holds, and the peer its steps go to now (docs/network.md:
    // one peer of the role, kept while its link stays up). Thread-safe.
    struct RoleChoice {
        std::string role, peer;
        bool up;
    };
    std::vector<RoleChoice> role_choices() const;
    // Connections open or opening. Thread-safe.
    size_t connections() const { return connection_count_.load(std::memory_order_relaxed); }

    struct PeerState;
    struct Connection;
    struct Frame;
    // The peers holding one role, ranked for this node, and the one its steps go to now. Lock
    // order: a group's mu before any peer's mu.
    struct RoleGroup {
        std::string role;
        std::vector<PeerState *> ranked;  // best first; fixed after construction
        mutable Mutex mu;
        PeerState *chosen GUARDED_BY(mu) = nullptr;
        bool settled GUARDED_BY(mu) = false;  // traffic went to `chosen` over a live link
    };
    struct Unanswered;

private:
    void loop();
    void on_wake();
    // The live connection a tag names, or null (one closed meanwhile).
    Connection *connection_of(uint64_t tag) const;
    void accept_all();
    void dial(PeerState *peer);
    void on_event(Connection *c, uint32_t events);
    bool advance_handshake(Connection *c);
    bool identify(Connection *c);
    bool read_frames(Connection *c);
    bool deliver_frames(Connection *c, std::string_view data, size_t &used);
    bool deliver_held(Connection *c);
    bool write_frames(Connection *c);
    void take_queued(Connection *c);
    void update_interest(Connection *c);
    void close_connection(Connection *c, const std::string &why);
    void count_handshake(Connection *c, const std::string &network);
    void uncount_handshake(Connection *c);
    bool evict_handshake();
    bool may_accept(const std::string &addr, const std::string &network);
    void check_timers();
    void watch_listener(bool on);
    std::chrono::steady_clock::time_point next_deadline() const;
    void schedule_redial(PeerState *peer);
    void drain_for_shutdown();
    bool comes_back(const RouteCtx &rc) const;
    void report_unsent(PeerState &peer);
    void report_unanswered();
    bool enqueue(PeerState *peer, std::unique_ptr<Message> &m, const RoleGroup *group = nullptr,
                 bool movable = false);
    bool send_to_role(RoleGroup &g, std::unique_ptr<Message> &m);
    void wake(PeerState *peer);
    PeerState *choose(RoleGroup &g) REQUIRES(g.mu);
    void move_frames(const RoleGroup &g, PeerState &from, PeerState &to) REQUIRES(g.mu);
    void regroup(PeerState *peer);
    void receive(PeerState *peer, std::unique_ptr<Message> m);

    NetworkNode &node_;
    NetworkConfig config_;
    TlsIdentity identity_;
    SSL_CTX *server_ctx_ = nullptr;
    SSL_CTX *client_ctx_ = nullptr;
    std::vector<std::unique_ptr<PeerState>> peers_;
    std::map<Uuid, PeerState *> by_fingerprint_;
    std::map<std::string, PeerState *, std::less<>> by_name_;
    std::map<std::string, std::unique_ptr<RoleGroup>, std::less<>> by_role_;  // a name is looked up first
    int listen_fd_ = -1;
    int listen_port_ = 0;
    EventLoop io_;  // woken when frames are queued, a paused peer may be read again, or on stop
    std::atomic<bool> wake_pending_{false};
    std::atomic<bool> stop_{false};
    bool stopped_ = false;
    std::thread thread_;
    std::vector<PeerState *> dialers_;  // peers this node dials
    Mutex woken_mu_;
    std::vector<PeerState *> woken_ GUARDED_BY(woken_mu_);  // peers with frames newly queued
    // Loop thread only. Each loop turn touches only the connections that need it, so that a
    // server holding many idle connections pays nothing for them.
    std::map<Connection *, std::unique_ptr<Connection>> conns_;
    std::set<Connection *> opening_;     // connecting or handshaking: they have deadlines
    std::set<Connection *> buffered_;    // TLS data decoded but not yet read
    std::set<PeerState *> paused_;       // not read: too much of theirs waits for modules
    // Handshakes accepted and not yet identified: by address, and by source network with the
    // connections in the order they came, so that with every slot taken the oldest of the
    // network holding the most gives way to a newcomer.
    std::map<std::string, size_t> handshakes_by_address_;
    std::map<std::string, std::deque<Connection *>> handshakes_by_network_;
    std::set<std::pair<size_t, std::string>> networks_by_load_;
    size_t handshakes_pending_ = 0;
    // Out of descriptors, the listener is not watched until then, so that the backlog waits
    // without the loop spinning on it.
    std::optional<std::chrono::steady_clock::time_point> listen_resume_;
    std::atomic<size_t> connection_count_{0};
    std::atomic<size_t> connected_count_{0};
    // For each route and step: where the steps after it run (kBack* bits), so that a frame
    // written to a peer is known, without comparing names, to be one whose answer comes here.
    std::vector<std::vector<uint8_t>> back_here_;
    std::unique_ptr<Unanswered> unanswered_;  // loop thread only
};

}  // namespace tb
