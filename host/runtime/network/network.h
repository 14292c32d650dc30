// Connectors between nodes: TLS 1.3 with mutual authentication, peers pinned by the SM3
// fingerprint of their public key, on a few event loops (epoll, non-blocking sockets and TLS;
// each peer's connections on its own loop for its life, so its frames keep their order),
// bounded in total over the loops everywhere a peer could make the node spend: connections (the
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
#include <string_view>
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
    // Each link change; a peer's changes come from one network loop's thread, in their order.
    // Thread-safe.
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
    // Event loops, each on its thread: a peer's connections stay on one, accepts spread over all.
    size_t loops = default_loops();
    static size_t default_loops();
    static constexpr int64_t kMaxLoops = 64;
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

    struct Loop;

private:
    void run(Loop &l);
    void on_wake(Loop &l);
    // The live connection a tag names on `l`, or null (one closed meanwhile).
    Connection *connection_of(const Loop &l, uint64_t tag) const;
    void accept_all(Loop &l);
    void dial(PeerState *peer);
    void on_event(Connection *c, uint32_t events);
    bool advance_handshake(Connection *c);
    bool identify(Connection *c);
    void hand_over(Connection *c, PeerState *peer);
    void adopt(Loop &l, std::unique_ptr<Connection> c);
    void become_live(Connection *c, PeerState *peer);
    void close_evicted(Loop &l, const std::vector<std::pair<Connection *, uint64_t>> &evicted);
    bool read_frames(Connection *c);
    bool deliver_frames(Connection *c, std::string_view data, size_t &used);
    bool deliver_held(Connection *c);
    bool write_frames(Connection *c);
    void take_queued(Connection *c);
    void update_interest(Connection *c);
    void close_connection(Connection *c, const std::string &why);
    void free_connection(Connection &c);
    void release_slot(Connection &c);
    bool take_slot(Loop &l, Connection *c, const std::string &network) EXCLUDES(handshakes_mu_);
    void count_handshake(Connection *c, const std::string &network) REQUIRES(handshakes_mu_);
    bool uncount_handshake(Connection *c) EXCLUDES(handshakes_mu_);
    void uncount_locked(Connection *c) REQUIRES(handshakes_mu_);
    bool evict_handshake(Loop &l, Connection *&local) REQUIRES(handshakes_mu_);
    bool may_accept(Loop &l, const std::string &addr, const std::string &network, Connection *&local)
        REQUIRES(handshakes_mu_);
    void check_timers(Loop &l);
    void watch_listener(Loop &l, bool on);
    std::chrono::steady_clock::time_point next_deadline(const Loop &l) const;
    void schedule_redial(PeerState *peer);
    void drain_for_shutdown(Loop &l);
    void finish_stop();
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
    // The loops; the first also finishes the stop once the others have drained.
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<bool> stop_{false};
    bool stopped_ = false;
    std::atomic<uint64_t> next_connection_id_{1};
    // The bounds on connections and handshakes hold over all loops together: a loop takes a
    // slot, and counts a handshake, under this lock, and may close another loop's oldest
    // handshake to make room (that loop is told to close it; its slot is free at once).
    // Handshakes accepted and not yet identified: by address, and by source network with the
    // connections in the order they came, so that with every slot taken the oldest of the
    // network holding the most gives way to a newcomer. Lock order: before a loop's mu.
    Mutex handshakes_mu_;
    std::map<std::string, size_t> handshakes_by_address_ GUARDED_BY(handshakes_mu_);
    std::map<std::string, std::deque<Connection *>> handshakes_by_network_ GUARDED_BY(handshakes_mu_);
    std::set<std::pair<size_t, std::string>> networks_by_load_ GUARDED_BY(handshakes_mu_);
    size_t handshakes_pending_ GUARDED_BY(handshakes_mu_) = 0;
    std::atomic<size_t> connection_count_{0};  // taken under handshakes_mu_, given back anywhere
    std::atomic<size_t> connected_count_{0};
    // For each route and step: where the steps after it run (kBack* bits), so that a frame
    // written to a peer is known, without comparing names, to be one whose answer comes here.
    // Fixed once the loops run.
    std::vector<std::vector<uint8_t>> back_here_;
    Mutex unanswered_mu_;  // after any other lock the network holds
    std::unique_ptr<Unanswered> unanswered_ GUARDED_BY(unanswered_mu_);
};

}  // namespace tb
