#include "routing/ingress.h"

#include <algorithm>

#include "formats/walker.h"

namespace tb {

bool PeerIdentity::holds(const std::string &role) const {
    return role == name || std::find(roles.begin(), roles.end(), role) != roles.end();
}

Ingress::Ingress(const RouteTable &routes, Uuid self, std::function<bool(const std::string &)> answers_to,
                 int hop_limit, RateLimitedLog &refusals, Refused refused)
    : routes_(routes), self_(self), answers_to_(std::move(answers_to)), hop_limit_(hop_limit),
      refusals_(refusals), refused_(std::move(refused)) {}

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

void Ingress::handed_over(const PeerIdentity &peer, const RouteCtx &rc) {
    if (rc.direct || rc.route < 0 || size_t(rc.route) >= routes_.size() || rc.step < 0 ||
        size_t(rc.step) >= routes_.at(rc.route).steps.size() || routes_.at(rc.route).steps[size_t(rc.step)].copy)
        return;
    auto now = std::chrono::steady_clock::now();
    Key key{peer.fingerprint, rc.origin, rc.trace, rc.route};
    MutexLock lock(mu_);
    expire(now);
    if (order_.size() >= kMaxHandovers) expire(std::chrono::steady_clock::time_point::max());
    auto &notes = handovers_[key];
    // The oldest note's entry in order_ stays behind and finds nothing when it expires.
    if (notes.size() >= std::max(kMaxHandoversPerTrace, size_t(hop_limit_))) notes.erase(notes.begin());
    notes.push_back({rc.step, rc.target, now});
    order_.emplace_back(key, now);
}

// Drops the oldest hand-overs: those older than their lifetime, and while the table is full.
// `now` = max() drops just the oldest one. REQUIRES: mu_ held.
void Ingress::expire(std::chrono::steady_clock::time_point now) {
    bool one = now == std::chrono::steady_clock::time_point::max();
    while (!order_.empty() && (one || now - order_.front().second > kHandoverLifetime)) {
        // Named copies, not a structured binding: clang 14 cannot capture one in a lambda.
        Key key = order_.front().first;
        auto at = order_.front().second;
        order_.pop_front();
        auto it = handovers_.find(key);
        if (it != handovers_.end()) {
            auto &v = it->second;
            auto h = std::find_if(v.begin(), v.end(), [&](const Handover &x) { return x.at == at; });
            if (h != v.end()) v.erase(h);
            if (v.empty()) handovers_.erase(it);
        }
        if (one) return;
    }
}

void Ingress::withdraw(const PeerIdentity &peer, const RouteCtx &rc) {
    if (!rc.direct && rc.route >= 0) take_handover(peer, rc, rc.step, rc.step);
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
    Key key{peer.fingerprint, rc.origin, rc.trace, rc.route};
    MutexLock lock(mu_);
    expire(std::chrono::steady_clock::now());
    auto it = handovers_.find(key);
    if (it == handovers_.end()) return false;
    auto &v = it->second;
    // The target the message had when it left: a peer does not redirect the rest of the route.
    auto h = std::find_if(v.begin(), v.end(), [&](const Handover &x) {
        return x.step >= from && x.step <= to && x.target == rc.target;
    });
    if (h == v.end()) return false;
    // Its entry in order_ stays behind and finds nothing when it expires.
    v.erase(h);
    if (v.empty()) handovers_.erase(it);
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
    if (prev < 0) {  // the peer begins the route here, with what starts it
        if (!may_begin(peer, m, why)) return false;
        const RouteStart &st = r.start;
        bool kind_ok = !st.kind || (st.kind->first == m.type && st.kind->second == m.subtype);
        if (!kind_ok || (st.cmd && *st.cmd != command_word(m))) {
            why = "does not match the route's start";
            return false;
        }
        return true;
    }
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
    if (from_start && origin == peer.fingerprint) return may_begin(peer, m, why);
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
