// The router: moves a message along its route (start matching, the next step that takes its
// kind, copy steps, the hop limit), delivers it to a module here or hands it to the node that
// runs its next step, and drops what no route takes with a line (docs/routes.md).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/vocabulary.h"
#include "formats/format.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "messages/message.h"
#include "modules/module_runtime.h"
#include "routing/ingress.h"
#include "routing/routes.h"

namespace tb {

// How the reason begins that the drop observers hear when the node stopped before a message's
// road could go on (its frame was not sent, or its peer had not answered): not a drop, the
// end of a wait.
inline constexpr const char *kNodeStopped = "the node stopped before ";

// Carries messages to steps on other nodes; the network layer implements it.
class RemoteLink {
public:
    virtual ~RemoteLink() = default;
    // Takes the message for the peer named `target` (its name or one of its roles), or for
    // the peer with identity `peer`. False, leaving `m` with the caller, when there is none.
    virtual bool send(const std::string &target, std::unique_ptr<Message> &m) = 0;
    virtual bool send_to(const Uuid &peer, std::unique_ptr<Message> &m) = 0;
    // The address of the peer a word names: its name, a role, or its address or "uuid" in hex.
    virtual std::optional<Uuid> address_of(const std::string &word) const = 0;
    virtual void stop() = 0;
    // Peers with a live connection. Thread-safe.
    virtual size_t connected() const = 0;
};

// Which node a word in a route or a command names; the node implements it.
class NodeNames {
public:
    // True when `role` is this node's name or one of its roles.
    virtual bool answers_to(const std::string &role) const = 0;
    // The address of this node or of a peer that `word` names (a name, a role, an address or
    // "uuid" in hex), or none.
    virtual std::optional<Uuid> address_of(const std::string &word) const = 0;

protected:
    ~NodeNames() = default;
};

class Router {
public:
    // What the router works with; every part outlives it.
    struct Parts {
        const RouteTable &routes;
        const FormatRegistry &formats;
        Ingress &ingress;
        Logger &log;
        RateLimitedLog &refusals;
        const NodeNames &names;
        std::string node_name;  // for lines about a module not loaded here
        int hop_limit;
    };
    // `address`: how routes name this node (the origin of the roads it begins).
    Router(Parts parts, const Uuid &address);

    // Where each step of each route runs, against the node's loaded modules; called once
    // they are loaded and before any message moves. `remote`, null without a network, carries
    // what runs elsewhere and must outlive the router's use.
    void resolve(const std::vector<std::unique_ptr<ModuleInstance>> &modules, RemoteLink *remote);

    // ex_module_sendmsg: moves the message to the next step of its route.
    int send_from(ModuleInstance &from, std::unique_ptr<Message> m);
    // A message from outside the modules: starts the route whose start condition names `from`.
    // Gives the trace the message and its replies carry, or 0 when no route takes it.
    // `trace`: one taken with reserve_trace(), or 0 for a new one.
    uint64_t inject(std::unique_ptr<Message> m, const std::string &from, uint64_t trace = 0);
    // A trace number no message carries yet.
    uint64_t reserve_trace() { return trace_counter_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // A message that arrived from a peer, already positioned on its route.
    void arrive(std::unique_ptr<Message> m);
    // Straight into one module's queue; what it sends on ends there.
    bool push_direct(const std::string &module, std::unique_ptr<Message> m);

    // Drops `m`: one error line "REASON: dropped" (counted instead of repeated under
    // `repeat_key` when given), the drop counted on `module`, and the drop observers told.
    void drop(const Message &m, const std::string &reason, ModuleInstance *module = nullptr,
              const std::string &repeat_key = "");
    // The same for a message that is only its encoded frame now: known by its route.
    void drop_trace(const RouteCtx &route, const std::string &reason, const std::string &repeat_key = "");
    // Tells the drop observers of a drop whose line was written already (ingress).
    void tell_dropped(const Message &m, const std::string &reason);
    // Tells the drop observers that the node stopped before `what`: the reason kNodeStopped +
    // what; no line, no drop.
    void tell_stopped(uint64_t trace, const std::string &what);
    // Messages dropped, in all.
    uint64_t drops() const { return drops_.load(std::memory_order_relaxed); }

    // Observers and the end taker, set before any message moves (Node documents them).
    using Observer = std::function<void(const std::string &module, const Message &m)>;
    using Wanted = const std::atomic<size_t> *;
    using Taker = std::function<void(const std::string &module, std::unique_ptr<Message> m)>;
    using DropObserver = std::function<void(const Uuid &origin, uint64_t trace, const std::string &reason)>;
    void add_end_observer(Observer o, Wanted wanted) { end_observers_.push_back({std::move(o), wanted}); }
    void add_send_observer(Observer o, Wanted wanted) { send_observers_.push_back({std::move(o), wanted}); }
    void add_drop_observer(DropObserver o, Wanted wanted) { drop_observers_.push_back({std::move(o), wanted}); }
    void set_end_taker(Taker t) { end_taker_ = std::move(t); }

private:
    void deliver(int route, int step, std::unique_ptr<Message> m);
    void to_step(std::unique_ptr<Message> m, int step);
    void move_on(std::unique_ptr<Message> m, const std::string &from);
    void end_of_route(const std::string &from, std::unique_ptr<Message> m);
    bool take_target(Message &m);
    int match_start(const Message &m, const std::string &from) const;
    ModuleInstance *module(const std::string &name) const;
    // "on route 'NAME' at step N", or "on no route", for lines about a message.
    std::string road_of(const Message &m) const;

    Parts parts_;
    const Uuid address_;
    RemoteLink *remote_ = nullptr;
    const std::vector<std::unique_ptr<ModuleInstance>> *modules_ = nullptr;
    template <typename F>
    struct Gated {
        F call;
        Wanted wanted;
        bool active() const { return !wanted || wanted->load(std::memory_order_acquire) != 0; }
    };
    std::vector<Gated<Observer>> end_observers_;
    std::vector<Gated<Observer>> send_observers_;
    std::vector<Gated<DropObserver>> drop_observers_;
    Taker end_taker_;
    // Where every route step runs, resolved once at load, so that moving a message on
    // compares no names.
    struct StepPlace {
        enum Where { Here, Client, Target, Elsewhere } where = Elsewhere;
        ModuleInstance *module = nullptr;  // on this node; null: not loaded here
    };
    std::vector<std::vector<StepPlace>> step_places_;
    // Written by every inject (and drop), so on a line of their own, last: every receive
    // reads the stop flag and every send the observers, and a counter beside them would take
    // their line from every module thread at each message that enters.
    alignas(64) std::atomic<uint64_t> trace_counter_{0};
    std::atomic<uint64_t> drops_{0};
};

}  // namespace tb
