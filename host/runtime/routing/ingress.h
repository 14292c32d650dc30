// The trust boundary: what a message from a peer may do on this node (docs/network.md).
//
// A peer continues only what it was handed. A message from a peer is admitted only at the
// step that directly follows a step that ran on that peer, with a kind that step takes;
// where the route came to the peer from this node, only as the continuation of a hand-over
// this node made to that same peer. It begins a route only at the route's first step, with
// the route's start kind, and only where the route lets a node of the peer's role begin it.
// Expansions cross only where the step declares their kind; fields that name a node must
// name the peer. What fails is dropped with one counted line.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/vocabulary.h"
#include "common/thread_annotations.h"
#include "log/rate_limit.h"
#include "messages/message.h"
#include "routing/routes.h"

namespace tb {

// A peer as this node's configuration knows it; its fingerprint comes from the TLS session.
struct PeerIdentity {
    std::string name;
    std::vector<std::string> roles;
    Uuid fingerprint{};
    Uuid node_uuid{};  // what its records may name as their node: its process "uuid"
    bool holds(const std::string &role) const;
};

// How the reason of every refusal at ingress begins: such a drop is of a message a peer sent,
// which may be a duplicate or a forgery of a road that goes on.
inline constexpr const char *kRefusedAtIngress = "refused at ingress: ";

class Ingress {
public:
    // `self`: this node's address; `answers_to`: whether this node holds a role; `refused`
    // hears of every message refused, with the reason, after its line is written.
    using Refused = std::function<void(const Message &m, const std::string &why)>;
    Ingress(const RouteTable &routes, Uuid self, std::function<bool(const std::string &)> answers_to,
            int hop_limit, RateLimitedLog &refusals, Refused refused = nullptr);

    // Notes that `m`, at its step, is about to leave for `peer`: the peer may bring it back
    // (or a message created from it) once. Copies are not noted: they never come back.
    // Thread-safe.
    void handed_over(const PeerIdentity &peer, const Message &m);
    void handed_over(const PeerIdentity &peer, const RouteCtx &rc);
    // Takes back the note of a hand-over whose message never reached `peer` (its link went
    // down first), so that the peer cannot bring back what it never had. Thread-safe.
    void withdraw(const PeerIdentity &peer, const RouteCtx &rc);
    // Whether a message leaving at its step has run, since its route began on this node,
    // only on this node: any peer may take it as a route this node began, with no hand-over
    // of that peer's to continue. Such a message may go to any peer of its step's role.
    bool begun_here(const RouteCtx &rc) const;

    // Checks a message from `peer` before any module sees it, and removes the expansions its
    // step does not take from a peer. False: drop it (the line is written).
    bool admit(const PeerIdentity &peer, Message &m);

    // Hand-overs kept at most, and for how long, waiting for their continuation.
    static constexpr size_t kMaxHandovers = 65536;
    static constexpr std::chrono::minutes kHandoverLifetime{10};
    // Hand-overs kept at most for one message's trace on one route to one peer, or the hop
    // limit when that is higher: one message is handed to a peer at most once a hop, while a
    // peer that reuses one trace for many requests leaves their notes on one list, searched
    // on every hand-over, and this keeps it short.
    static constexpr size_t kMaxHandoversPerTrace = 64;

private:
    using Key = std::tuple<Uuid, Uuid, uint64_t, int>;  // peer, route origin, trace, route
    struct Handover {
        int step;
        Uuid target;
        std::chrono::steady_clock::time_point at;
    };

    bool runs_on(const RouteStep &s, const RouteCtx &rc, const PeerIdentity &peer) const;
    bool runs_here(const RouteStep &s, const RouteCtx &rc) const;
    bool check_position(const PeerIdentity &peer, const Message &m, std::string &why);
    bool may_begin(const PeerIdentity &peer, const Message &m, std::string &why) const;
    bool take_handover(const PeerIdentity &peer, const RouteCtx &rc, int from, int to);
    void strip_expansions(const PeerIdentity &peer, Message &m);
    bool check_identities(const PeerIdentity &peer, const Message &m, std::string &why) const;
    void expire(std::chrono::steady_clock::time_point now) REQUIRES(mu_);
    void refuse(const PeerIdentity &peer, const Message &m, const std::string &why);

    const RouteTable &routes_;
    Uuid self_;
    std::function<bool(const std::string &)> answers_to_;
    int hop_limit_;
    RateLimitedLog &refusals_;
    Refused refused_;
    Mutex mu_;
    std::map<Key, std::vector<Handover>> handovers_ GUARDED_BY(mu_);
    std::deque<std::pair<Key, std::chrono::steady_clock::time_point>> order_ GUARDED_BY(mu_);
};

}  // namespace tb
