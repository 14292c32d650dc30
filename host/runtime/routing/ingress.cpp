#include "routing/ingress.h"

#include <algorithm>

#include "formats/walker.h"

namespace tb {

bool PeerIdentity::holds(const std::string &role) const {
    return role == name || std::find(roles.begin(), roles.end(), role) != roles.end();
}

Ingress::Ingress(const RouteTable &routes, Uuid self, std::function<bool(const std::string &)> answers_to,
                 int hop_limit, RateLimitedLog &refusals, Refused refused, HandoverBounds bounds)
    : routes_(routes), self_(self), answers_to_(std::move(answers_to)), hop_limit_(hop_limit),
      refusals_(refusals), refused_(std::move(refused)), bounds_(bounds) {}

namespace {
std::string kind_text(int type, int subtype) {
    return "(" + std::to_string(type) + " " + std::to_string(subtype) + ")";
}
}  // namespace

bool Ingress::runs_on(const RouteStep &s, const RouteCtx &rc, const PeerIdentity &peer) const {
    if (s.node == "client") return rc.origin == peer.fingerprint;
    if (s.node == "target") return rc.target == peer.fingerprint;
    return peer.holds(s.node);
}

bool Ingress::runs_here(const RouteStep &s, const RouteCtx &rc) const {
    if (s.node == "client") return rc.origin == self_;
    if (s.node == "target") return rc.target == self_;
    return answers_to_(s.node);
}

void Ingress::handed_over(const PeerIdentity &peer, const Message &m) {
    handed_over(peer, m.route);
}

// Whether a message leaving at its step can come back: some later step of its route, not a
// copy, runs on this node. A note of one that cannot would only wait for its lifetime.
bool Ingress::comes_back(const RouteCtx &rc) const {
    const Route &r = routes_.at(rc.route);
    for (size_t p = size_t(rc.step) + 1; p < r.steps.size(); p++)
        if (!r.steps[p].copy && runs_here(r.steps[p], rc)) return true;
    return false;
}

void Ingress::handed_over(const PeerIdentity &peer, const RouteCtx &rc) {
    if (rc.direct || rc.route < 0 || size_t(rc.route) >= routes_.size() || rc.step < 0 ||
        size_t(rc.step) >= routes_.at(rc.route).steps.size() || routes_.at(rc.route).steps[size_t(rc.step)].copy ||
        !comes_back(rc))
        return;
    auto now = Clock::now();
    const Uuid &fp = peer.fingerprint;
    Request req{rc.origin, rc.trace};
    MutexLock lock(mu_);
    expire(fp, now);
    // Room first: the request's own list, then the peer's notes, then all peers' together.
    if (auto p = notes_.find(fp); p != notes_.end()) {
        auto r = p->second.by_request.find(req);
        if (r != p->second.by_request.end() && r->second.size() >= std::max(kMaxHandoversPerTrace, size_t(hop_limit_)))
            erase_note(fp, r, 0);
    }
    if (auto p = notes_.find(fp); p != notes_.end() && p->second.by_age.size() >= bounds_.per_peer) drop_oldest(fp);
    if (total_ >= bounds_.total && !by_count_.empty()) drop_oldest(by_count_.rbegin()->second);
    PeerNotes &pn = notes_[fp];
    size_t before = pn.by_age.size();
    std::vector<Note> &list = pn.by_request[req];
    if (list.empty()) holders_[req].push_back(fp);
    uint64_t seq = next_seq_++;
    list.push_back({rc.route, rc.step, rc.target, seq});
    pn.by_age.emplace(seq, std::make_pair(req, now));
    total_++;
    recount(fp, before, before + 1);
}

// Keeps by_count_ in step with one peer's count. REQUIRES: mu_ held.
void Ingress::recount(const Uuid &peer, size_t before, size_t after) {
    if (before) by_count_.erase({before, peer});
    if (after) by_count_.insert({after, peer});
}

// Removes note `index` of the request `it` points at from `peer`'s notes and every index.
// `peer` is taken by value: callers may name it by an index entry this removes.
// REQUIRES: mu_ held.
void Ingress::erase_note(Uuid peer, std::map<Request, std::vector<Note>>::iterator it, size_t index) {
    auto p = notes_.find(peer);
    PeerNotes &pn = p->second;
    size_t before = pn.by_age.size();
    std::vector<Note> &list = it->second;
    pn.by_age.erase(list[index].seq);
    list.erase(list.begin() + std::ptrdiff_t(index));
    total_--;
    if (list.empty()) {
        auto h = holders_.find(it->first);
        if (h != holders_.end()) {
            std::erase(h->second, peer);
            if (h->second.empty()) holders_.erase(h);
        }
        pn.by_request.erase(it);
    }
    recount(peer, before, pn.by_age.size());
    if (pn.by_age.empty()) notes_.erase(p);
}

// Drops `peer`'s oldest note. REQUIRES: mu_ held, the peer holds a note.
void Ingress::drop_oldest(Uuid peer) {
    PeerNotes &pn = notes_.at(peer);
    auto oldest = pn.by_age.begin();
    uint64_t seq = oldest->first;
    auto r = pn.by_request.find(oldest->second.first);
    auto n = std::find_if(r->second.begin(), r->second.end(), [&](const Note &x) { return x.seq == seq; });
    erase_note(peer, r, size_t(n - r->second.begin()));
}

// Drops `peer`'s notes older than their lifetime. REQUIRES: mu_ held.
void Ingress::expire(const Uuid &peer, Clock::time_point now) {
    for (;;) {
        auto p = notes_.find(peer);
        if (p == notes_.end() || now - p->second.by_age.begin()->second.second <= kHandoverLifetime) return;
        drop_oldest(peer);
    }
}

void Ingress::withdraw(const PeerIdentity &peer, const RouteCtx &rc) {
    if (!rc.direct && rc.route >= 0) take_handover(peer, rc, rc.step, rc.step);
}

void Ingress::request_ended(const RouteCtx &rc) {
    if (rc.direct) return;
    Request req{rc.origin, rc.trace};
    MutexLock lock(mu_);
    auto h = holders_.find(req);
    if (h == holders_.end()) return;
    std::vector<Uuid> peers = h->second;
    for (const Uuid &peer : peers)
        for (;;) {
            auto p = notes_.find(peer);
            if (p == notes_.end()) break;
            auto r = p->second.by_request.find(req);
            if (r == p->second.by_request.end()) break;
            erase_note(peer, r, r->second.size() - 1);
        }
}

size_t Ingress::notes_of(const Uuid &peer) {
    MutexLock lock(mu_);
    expire(peer, Clock::now());
    auto p = notes_.find(peer);
    return p == notes_.end() ? 0 : p->second.by_age.size();
}

bool Ingress::begun_here(const RouteCtx &rc) const {
    if (rc.direct || rc.route < 0 || size_t(rc.route) >= routes_.size() || rc.origin != self_)
        return false;
    const Route &r = routes_.at(rc.route);
    for (int p = routes_.last_moving_step(rc.route, rc.step - 1); p >= 0;
         p = routes_.last_moving_step(rc.route, p - 1))
        if (!runs_here(r.steps[size_t(p)], rc)) return false;
    return true;
}

bool Ingress::take_handover(const PeerIdentity &peer, const RouteCtx &rc, int from, int to) {
    MutexLock lock(mu_);
    expire(peer.fingerprint, Clock::now());
    auto p = notes_.find(peer.fingerprint);
    if (p == notes_.end()) return false;
    auto r = p->second.by_request.find(Request{rc.origin, rc.trace});
    if (r == p->second.by_request.end()) return false;
    // The target the message had when it left: a peer does not redirect the rest of the route.
    auto n = std::find_if(r->second.begin(), r->second.end(), [&](const Note &x) {
        return x.route == rc.route && x.step >= from && x.step <= to && x.target == rc.target;
    });
    if (n == r->second.end()) return false;
    erase_note(peer.fingerprint, r, size_t(n - r->second.begin()));
    return true;
}

bool Ingress::may_begin(const PeerIdentity &peer, const Message &m, std::string &why) const {
    const Route &r = routes_.at(m.route.route);
    if (m.route.origin != peer.fingerprint) {
        why = "claims a route begun on another node";
        return false;
    }
    if (r.start.node != "client" && !peer.holds(r.start.node)) {
        why = "the route may begin only on a node of role '" + r.start.node + "'";
        return false;
    }
    return true;
}

// Whether a message a peer began its route with is what starts the route: of the start's
// kind with its command word. Past steps that ran on the peer, it may instead be a message
// those steps made of the first (a sign-on request made of the command), of another kind,
// which the step's kinds judge; one of the start's kind still carries the start's word, so
// that a peer cannot run one route's steps on another route's command.
bool Ingress::matches_start(const Message &m, bool past_peer_steps, std::string &why) const {
    const RouteStart &st = routes_.at(m.route.route).start;
    bool of_start_kind = st.kind ? st.kind->first == m.type && st.kind->second == m.subtype
                                 : !st.cmd || !command_word(m).empty();
    if (of_start_kind ? !st.cmd || *st.cmd == command_word(m) : past_peer_steps) return true;
    why = "does not match the route's start";
    return false;
}

bool Ingress::check_position(const PeerIdentity &peer, const Message &m, std::string &why) {
    const Route &r = routes_.at(m.route.route);
    const Uuid &origin = m.route.origin;
    int s = m.route.step;
    if (s < 0 || size_t(s) >= r.steps.size()) {
        why = "names no step of the route";
        return false;
    }
    const RouteStep &step = r.steps[size_t(s)];
    if (!runs_here(step, m.route)) {
        why = "names a step of another node";
        return false;
    }
    if (!step.takes(m.type, m.subtype)) {
        why = "the step does not take the kind";
        return false;
    }
    int prev = routes_.last_moving_step(m.route.route, s - 1);
    if (prev < 0)  // the peer begins the route here, with what starts it
        return may_begin(peer, m, why) && matches_start(m, false, why);
    if (!runs_on(r.steps[size_t(prev)], m.route, peer)) {
        why = "does not follow a step that ran on the peer";
        return false;
    }
    // The run of steps on the peer that ends at `prev`: it began at the route's start (the
    // peer's own route) or where this node handed the message over.
    int first = prev;
    for (int p = routes_.last_moving_step(m.route.route, first - 1); p >= 0 && runs_on(r.steps[size_t(p)], m.route, peer);
         p = routes_.last_moving_step(m.route.route, first - 1))
        first = p;
    bool from_start = routes_.last_moving_step(m.route.route, first - 1) < 0;
    if (from_start && origin == peer.fingerprint) return may_begin(peer, m, why) && matches_start(m, true, why);
    if (!take_handover(peer, m.route, first, prev)) {
        why = "continues no hand-over this node made to the peer";
        return false;
    }
    return true;
}

void Ingress::strip_expansions(const PeerIdentity &peer, Message &m) {
    const RouteStep &step = routes_.at(m.route.route).steps[size_t(m.route.step)];
    std::string removed;
    auto keep = std::stable_partition(m.expands.begin(), m.expands.end(), [&](const auto &e) {
        return step.keeps_from_peer(e->head.type, e->head.subtype);
    });
    for (auto it = keep; it != m.expands.end(); ++it)
        removed += (removed.empty() ? "" : ", ") + kind_text((*it)->head.type, (*it)->head.subtype);
    if (removed.empty()) return;
    m.expands.erase(keep, m.expands.end());
    refusals_.notice("expansions " + peer.name + " " + std::to_string(m.route.route) + " " + std::to_string(m.route.step),
                     "expansions " + removed + " from peer " + peer.name + " removed before step " +
                         std::to_string(m.route.step) + " (" + step.module + ") of route " +
                         routes_.at(m.route.route).name + ": the step does not take them from a peer");
}

bool Ingress::check_identities(const PeerIdentity &peer, const Message &m, std::string &why) const {
    auto check = [&](const Format &f, const void *rec, const char *what) {
        std::string field = foreign_node_field(f, rec, peer.node_uuid);
        if (field.empty()) return true;
        why = std::string(what) + " " + kind_text(f.type, f.subtype) + " field '" + field +
              "' names another node than the peer";
        return false;
    };
    for (const auto &r : m.records)
        if (!check(*r->fmt, r->data, "record")) return false;
    for (const auto &e : m.expands)
        if (!check(*e->box.fmt, e->box.data, "expansion")) return false;
    return true;
}

void Ingress::refuse(const PeerIdentity &peer, const Message &m, const std::string &why) {
    std::string where;
    if (m.route.route >= 0 && size_t(m.route.route) < routes_.size()) {
        const Route &r = routes_.at(m.route.route);
        where = " on route " + r.name + " step " + std::to_string(m.route.step);
        if (m.route.step >= 0 && size_t(m.route.step) < r.steps.size())
            where += " (" + r.steps[size_t(m.route.step)].module + ")";
    }
    refusals_.notice("ingress " + peer.name + where + " " + why,
                     "message " + kind_text(m.type, m.subtype) + " from peer " + peer.name + where + ": " +
                         why + ": dropped");
    if (refused_) refused_(m, kRefusedAtIngress + why);
}

bool Ingress::admit(const PeerIdentity &peer, Message &m) {
    std::string why;
    if (m.route.hops < 0 || m.route.hops >= hop_limit_) {
        why = "hop count " + std::to_string(m.route.hops) + " at or past the limit of " + std::to_string(hop_limit_);
    } else if (m.route.direct || m.route.route < 0 || size_t(m.route.route) >= routes_.size()) {
        why = "names no route";
    } else if (check_position(peer, m, why)) {
        strip_expansions(peer, m);
        if (check_identities(peer, m, why)) return true;
    }
    refuse(peer, m, why);
    return false;
}

}  // namespace tb
