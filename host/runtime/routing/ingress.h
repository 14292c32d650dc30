// The trust boundary: what a message from a peer may do on this node (docs/network.md).
//
// A peer continues only what it was handed. A message from a peer is admitted only at the
// step that directly follows a step that ran on that peer, with a kind that step takes;
// where the route came to the peer from this node, only as the continuation of a hand-over
// this node made to that same peer. A peer that begins a route brings what starts it (the
// start kind and command word, at the first step or after steps of its own), and only where
// the route lets a node of the peer's role begin it.
// Expansions cross only where the step declares their kind; fields that name a node must
// name the peer. What fails is dropped with one counted line.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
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

// How many hand-over notes the ingress keeps (docs/network.md, "Hand-over notes").
struct HandoverBounds {
    size_t per_peer = 4096;   // one peer's notes: its own traffic drops its own oldest
    size_t total = 262144;    // all peers' together: the peer holding the most loses its oldest
};

class Ingress {
public:
    // `self`: this node's address; `answers_to`: whether this node holds a role; `refused`
    // hears of every message refused, with the reason, after its line is written.
    using Refused = std::function<void(const Message &m, const std::string &why)>;
    Ingress(const RouteTable &routes, Uuid self, std::function<bool(const std::string &)> answers_to,
            int hop_limit, RateLimitedLog &refusals, Refused refused = nullptr, HandoverBounds bounds = {});

    // Notes that `m`, at its step, is about to leave for `peer`: the peer may bring it back
    // (or a message created from it) once. A hand-over that cannot come back leaves no note:
    // a copy, or one after which no step of the route runs on this node. Thread-safe.
    void handed_over(const PeerIdentity &peer, const Message &m);
    void handed_over(const PeerIdentity &peer, const RouteCtx &rc);
    // Takes back the note of a hand-over whose message never reached `peer` (its link went
    // down first, or its queue was full), so that the peer cannot bring back what it never
    // had. Thread-safe.
    void withdraw(const PeerIdentity &peer, const RouteCtx &rc);
    // The request `rc` belongs to (its origin and trace) reached the end of its route on this
    // node: every peer's notes of it go. Thread-safe.
    void request_ended(const RouteCtx &rc);
    // The notes kept for `peer` now, those past their lifetime dropped. Thread-safe.
    size_t notes_of(const Uuid &peer);
    // Whether a message leaving at its step has run, since its route began on this node,
    // only on this node: any peer may take it as a route this node began, with no hand-over
    // of that peer's to continue. Such a message may go to any peer of its step's role.
    bool begun_here(const RouteCtx &rc) const;

    // Checks a message from `peer` before any module sees it, and removes the expansions its
    // step does not take from a peer. False: drop it (the line is written).
    bool admit(const PeerIdentity &peer, Message &m);

    // How long a note waits for its continuation.
    static constexpr std::chrono::minutes kHandoverLifetime{10};
    // Notes kept at most for one request (origin and trace) with one peer, or the hop limit
    // when that is higher: one message is handed to a peer at most once a hop, while a peer
    // that reuses one trace for many requests leaves their notes on one list, searched on
    // every hand-over, and this keeps it short.
    static constexpr size_t kMaxHandoversPerTrace = 64;

private:
    using Request = std::pair<Uuid, uint64_t>;  // the node the route began on, and its trace
    using Clock = std::chrono::steady_clock;
    struct Note {
        int route;
        int step;
        Uuid target;
        uint64_t seq;  // its place in the peer's age order
    };
    // One peer's notes, by request, and the same notes oldest first.
    struct PeerNotes {
        std::map<Request, std::vector<Note>> by_request;
        std::map<uint64_t, std::pair<Request, Clock::time_point>> by_age;
    };

    bool runs_on(const RouteStep &s, const RouteCtx &rc, const PeerIdentity &peer) const;
    bool runs_here(const RouteStep &s, const RouteCtx &rc) const;
    bool comes_back(const RouteCtx &rc) const;
    bool check_position(const PeerIdentity &peer, const Message &m, std::string &why);
    bool may_begin(const PeerIdentity &peer, const Message &m, std::string &why) const;
    bool matches_start(const Message &m, bool past_peer_steps, std::string &why) const;
    bool take_handover(const PeerIdentity &peer, const RouteCtx &rc, int from, int to);
    void strip_expansions(const PeerIdentity &peer, Message &m);
    bool check_identities(const PeerIdentity &peer, const Message &m, std::string &why) const;
    void refuse(const PeerIdentity &peer, const Message &m, const std::string &why);
    // The note bookkeeping. REQUIRES: mu_ held.
    void expire(const Uuid &peer, Clock::time_point now) REQUIRES(mu_);
    void drop_oldest(Uuid peer) REQUIRES(mu_);
    void erase_note(Uuid peer, std::map<Request, std::vector<Note>>::iterator it, size_t index) REQUIRES(mu_);
    void recount(const Uuid &peer, size_t before, size_t after) REQUIRES(mu_);

    const RouteTable &routes_;
    Uuid self_;
    std::function<bool(const std::string &)> answers_to_;
    int hop_limit_;
    RateLimitedLog &refusals_;
    Refused refused_;
    HandoverBounds bounds_;
    Mutex mu_;
    std::map<Uuid, PeerNotes> notes_ GUARDED_BY(mu_);          // peers holding notes, by fingerprint
    std::map<Request, std::vector<Uuid>> holders_ GUARDED_BY(mu_);  // the peers holding notes of a request
    std::set<std::pair<size_t, Uuid>> by_count_ GUARDED_BY(mu_);    // peers by how many notes they hold
    size_t total_ GUARDED_BY(mu_) = 0;
    uint64_t next_seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace tb
