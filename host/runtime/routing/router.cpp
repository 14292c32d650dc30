// The router: moves a message along its route (start matching, the next step that takes its
// kind, copy steps, the hop limit), delivers it to a module here or hands it to the node that
// runs its next step, and drops what no route takes with a line (docs/routes.md).
#include <algorithm>
#include <cstring>

#include "routing/router.h"

namespace tb {

Router::Router(Parts parts, const Uuid &address) : parts_(std::move(parts)), address_(address) {}

void Router::resolve(const std::vector<std::unique_ptr<ModuleInstance>> &modules, RemoteLink *remote) {
    modules_ = &modules;
    remote_ = remote;
    const RouteTable &routes = parts_.routes;
    step_places_.assign(routes.size(), {});
    for (size_t r = 0; r < routes.size(); r++)
        for (const RouteStep &s : routes.at(int(r)).steps) {
            StepPlace place;
            if (s.node == "client") place.where = StepPlace::Client;
            else if (s.node == "target") place.where = StepPlace::Target;
            else if (parts_.names.answers_to(s.node)) place.where = StepPlace::Here;
            place.module = module(s.module);
            step_places_[r].push_back(place);
        }
}

ModuleInstance *Router::module(const std::string &name) const {
    if (!modules_) return nullptr;
    for (auto &m : *modules_)
        if (m->name == name) return m.get();
    return nullptr;
}

int Router::match_start(const Message &m, const std::string &from) const {
    return parts_.routes.match_start(
        from, m.type, m.subtype, [&m] { return command_word(m); },
        [this](const std::string &role) { return parts_.names.answers_to(role); });
}

int Router::send_from(ModuleInstance &from, std::unique_ptr<Message> m) {
    // Observers are added before the node starts, so reading them needs no lock.
    from.counters.sent.fetch_add(1, std::memory_order_relaxed);
    for (const auto &o : send_observers_)
        if (o.active()) o.call(from.name, *m);
    // A kind this node has no format description for cannot be copied, stored, shown or sent
    // to a peer (which would refuse it, and the caller would wait out its time): it stops here,
    // with the module, the kind and the road named, and whoever waits for the road is told.
    // A record added to a message proves its kind's format, so only a message without records
    // is looked up.
    if (m->records.empty() && !parts_.formats.find(m->type, m->subtype)) {
        drop(*m, "module " + from.name + " sent a message of kind (" + std::to_string(m->type) + " " +
                     std::to_string(m->subtype) + "), which has no format description on this node, " + road_of(*m),
             &from);
        return TB_EINVAL;
    }
    move_on(std::move(m), from.name);
    return 0;
}

std::string Router::road_of(const Message &m) const {
    if (m.route.route < 0 || size_t(m.route.route) >= parts_.routes.size()) return "on no route";
    return "on route '" + parts_.routes.at(m.route.route).name + "' at step " + std::to_string(m.route.step);
}

uint64_t Router::inject(std::unique_ptr<Message> m, const std::string &from, uint64_t reserved) {
    int r = match_start(*m, from);
    if (r < 0) {
        drop(*m, "no route takes message (" + std::to_string(m->type) + " " +
                      std::to_string(m->subtype) + ") from " + from);
        return 0;
    }
    m->route = RouteCtx{};
    m->route.route = r;
    m->route.step = -1;
    m->route.origin = address_;
    if (!take_target(*m)) return 0;
    uint64_t trace = m->route.trace = reserved ? reserved : reserve_trace();
    move_on(std::move(m), from);
    return trace;
}

bool Router::push_direct(const std::string &module_name, std::unique_ptr<Message> m) {
    ModuleInstance *target = module(module_name);
    if (!target) return false;
    // A message made with a reference stays on the road of the one it was made from, so that
    // a test can hand a module the answer to a question it asked earlier.
    Uuid origin = m->route.trace ? m->route.origin : address_;
    uint64_t trace = m->route.trace ? m->route.trace : reserve_trace();
    m->route = RouteCtx{};
    m->route.direct = true;
    m->route.origin = origin;
    m->route.trace = trace;
    return target->queue.push(std::move(m));
}

void Router::move_on(std::unique_ptr<Message> m, const std::string &from) {
    RouteCtx &rc = m->route;
    if (rc.direct) return end_of_route(from, std::move(m));
    if (rc.route < 0) {
        int r = match_start(*m, from);
        if (r < 0) {
            std::string cmd = command_word(*m);
            drop(*m,
                 "no route takes message (" + std::to_string(m->type) + " " +
                     std::to_string(m->subtype) + ")" + (cmd.empty() ? "" : " \"" + cmd + "\"") +
                     " from " + from,
                 module(from));
            return;
        }
        rc.route = r;
        rc.step = -1;
        rc.origin = address_;
        rc.target = Uuid{};
        if (!take_target(*m)) return;
    }
    const Route &route = parts_.routes.at(rc.route);
    // A copy ends after its step: only the message it was copied from moves on.
    if (rc.step >= 0 && size_t(rc.step) < route.steps.size() && route.steps[size_t(rc.step)].copy)
        return end_of_route(from, std::move(m));
    // Checked before counting, so that no count a peer sends can overflow.
    if (rc.hops < 0 || rc.hops >= parts_.hop_limit) {
        drop(*m,
             "message (" + std::to_string(m->type) + " " + std::to_string(m->subtype) +
                 ") on route " + route.name + " passed " + std::to_string(parts_.hop_limit) + " steps",
             module(from));
        return;
    }
    rc.hops++;
    int next = parts_.routes.next_step(rc.route, rc.step, m->type, m->subtype);
    for (int c : parts_.routes.copy_steps(rc.route, rc.step, next, m->type, m->subtype)) to_step(m->clone(), c);
    if (next < 0) {
        // The request is done here: what peers were handed for it cannot be wanted back.
        parts_.ingress.request_ended(rc);
        return end_of_route(from, std::move(m));
    }
    to_step(std::move(m), next);
}

// A route whose start takes its target from the command: the text after the command's last
// '@' names the node; it is cut off the text, so modules see the command as it was meant.
bool Router::take_target(Message &m) {
    RouteCtx &rc = m.route;
    const Route &route = parts_.routes.at(rc.route);
    if (!route.start.target_from_command) return true;
    char *text = command_text(m);
    char *at = text ? std::strrchr(text, '@') : nullptr;
    std::optional<Uuid> target = at ? parts_.names.address_of(at + 1) : std::nullopt;
    if (!target) {
        parts_.log.host_notice("route " + route.name + " needs its target node after '@' in the command text (\"" +
                         (text ? text : "") + "\"): no such node: dropped");
        return false;
    }
    *at = '\0';
    rc.target = *target;
    return true;
}

// Sends a message on to step `next` of its route: here, or to the node that runs it.
void Router::to_step(std::unique_ptr<Message> m, int next) {
    RouteCtx &rc = m->route;
    rc.step = next;
    switch (step_places_[size_t(rc.route)][size_t(next)].where) {
    case StepPlace::Here:
        return deliver(rc.route, next, std::move(m));
    case StepPlace::Client:
        if (rc.origin == address_) return deliver(rc.route, next, std::move(m));
        if (remote_ && remote_->send_to(rc.origin, m)) return;
        drop(*m, "the node route " + parts_.routes.at(rc.route).name + " began on (" +
                      to_hex(rc.origin.data(), 8) + "...) is not a peer");
        return;
    case StepPlace::Target:
        if (rc.target == address_) return deliver(rc.route, next, std::move(m));
        if (remote_ && remote_->send_to(rc.target, m)) return;
        parts_.log.host_notice("the target of route " + parts_.routes.at(rc.route).name + " (" + to_hex(rc.target.data(), 8) +
                         "...) is not a peer: dropped");
        return;
    case StepPlace::Elsewhere:
        break;
    }
    const RouteStep &step = parts_.routes.at(rc.route).steps[size_t(next)];
    if (remote_ && remote_->send(step.node, m)) return;
    drop(*m, "no node '" + step.node + "' for step " + std::to_string(next) + " (" + step.module +
                  ") of route " + parts_.routes.at(rc.route).name);
}

void Router::arrive(std::unique_ptr<Message> m) {
    RouteCtx &rc = m->route;
    if (rc.route < 0 || size_t(rc.route) >= parts_.routes.size() || rc.step < 0 ||
        size_t(rc.step) >= parts_.routes.at(rc.route).steps.size()) {
        drop(*m, "message from a peer names no step of a known route");
        return;
    }
    deliver(rc.route, rc.step, std::move(m));
}

void Router::deliver(int route, int step, std::unique_ptr<Message> m) {
    ModuleInstance *target = step_places_[size_t(route)][size_t(step)].module;
    if (!target) {
        const RouteStep &s = parts_.routes.at(route).steps[size_t(step)];
        drop(*m, "module '" + s.module + "' of route " + parts_.routes.at(route).name +
                      " is not loaded on node " + parts_.node_name);
        return;
    }
    // Run to completion: on the sending module's thread when the module is free, else in
    // its queue, which refuses without taking the message, so it is still here to report.
    Message *kept = m.get();
    if (run_inline(*target, m)) return;
    if (!target->queue.push_or_keep(m))
        drop(*kept, "queue of module '" + target->name + "' is full", target, "queue " + target->name);
}

void Router::drop(const Message &m, const std::string &reason, ModuleInstance *at,
                const std::string &repeat_key) {
    if (at) at->counters.dropped.fetch_add(1, std::memory_order_relaxed);
    drop_trace(m.route, reason, repeat_key);
}

void Router::drop_trace(const RouteCtx &route, const std::string &reason, const std::string &repeat_key) {
    if (repeat_key.empty()) parts_.log.host_notice(reason + ": dropped");
    else parts_.refusals.notice(repeat_key, reason + ": dropped");
    drops_.fetch_add(1, std::memory_order_relaxed);
    for (const auto &o : drop_observers_)
        if (o.active()) o.call(route.origin, route.trace, reason);
}

void Router::tell_dropped(const Message &m, const std::string &reason) {
    drops_.fetch_add(1, std::memory_order_relaxed);
    for (const auto &o : drop_observers_)
        if (o.active()) o.call(m.route.origin, m.route.trace, reason);
}

void Router::tell_stopped(uint64_t trace, const std::string &what) {
    std::string reason = kNodeStopped + what;
    for (const auto &o : drop_observers_)
        if (o.active()) o.call(address_, trace, reason);
}

void Router::end_of_route(const std::string &from, std::unique_ptr<Message> m) {
    for (const auto &o : end_observers_)
        if (o.active()) o.call(from, *m);
    if (end_taker_) end_taker_(from, std::move(m));
}

}  // namespace tb
