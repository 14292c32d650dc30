// A node: one host process's formats, store, process data, routes and loaded modules.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "formats/format.h"
#include "loading/config.h"
#include "loading/instance_lock.h"
#include "log/audit_trail.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "messages/message.h"
#include "modules/module_runtime.h"
#include "process/process_data.h"
#include "routing/ingress.h"
#include "routing/routes.h"
#include "store/record_store.h"

namespace tb {

class Node;
struct NetworkConfig;

// How the reason begins that the drop observers hear when the node stopped before a message's
// road could go on (its frame was not sent, or its peer had not answered): not a drop, the
// end of a wait.
inline constexpr const char *kNodeStopped = "the node stopped before ";
struct TlsIdentity;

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

class Node {
public:
    // Loads formats, logs, store, seeds, routes and modules, and calls every module's init.
    // Throws ConfigError (nothing is left running). Only one node runs per process. Tests may
    // give the store's backend; otherwise the configuration's store file is opened.
    static std::unique_ptr<Node> create(const NodeConfig &config,
                                        std::unique_ptr<StoreBackend> backend = nullptr);
    ~Node();

    void start();  // each module's start on a thread of its own
    void stop();   // ends the module threads and flushes the store; idempotent

    const std::string &name() const { return config_.name; }
    Uuid identity() const { return process_.identity(); }
    // How routes name this node: its key's fingerprint when it has a network, else its
    // identity. The role "client" resolves to the address a route began at.
    const Uuid &address() const { return address_; }
    const NodeConfig &config() const { return config_; }
    FormatRegistry &formats() { return *formats_; }
    RecordStore &store() { return *store_; }
    ProcessData &process() { return process_; }
    Logger &log() { return log_; }
    const RouteTable &routes() const { return routes_; }
    // The trust boundary for messages from peers.
    Ingress &ingress() { return *ingress_; }
    // The audit events and what they counted.
    AuditTrail &audit() { return *audit_; }
    const AuditTrail &audit() const { return *audit_; }
    // Repeated refusals, counted rather than repeated.
    RateLimitedLog &refusals() { return refusals_; }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    const std::atomic<bool> &stop_flag() const { return stopping_; }

    // ex_module_sendmsg: moves the message to the next step of its route.
    int send_from(ModuleInstance &from, std::unique_ptr<Message> m);
    // A message from outside the modules (control socket, tools): starts the route whose
    // start condition names `from`. Gives the trace number that the message and its replies
    // carry, or 0 when no route takes it.
    // `trace`: one taken with reserve_trace() (so a waiter can be set up before the message
    // can end), or 0 for a new one.
    uint64_t inject(std::unique_ptr<Message> m, const std::string &from, uint64_t trace = 0);
    // A trace number no message carries yet.
    uint64_t reserve_trace() { return next_trace(); }
    // A message that arrived from a peer, already positioned on its route.
    void arrive(std::unique_ptr<Message> m);
    // Straight into one module's queue; what it sends on ends there.
    bool push_direct(const std::string &module, std::unique_ptr<Message> m);

    // True when every queue is empty and no module is inside a handler.
    bool idle() const;
    ModuleInstance *module(const std::string &name);
    bool answers_to(const std::string &role) const;
    // The address of this node or of a peer that `word` names (a name, a role, an address or
    // "uuid" in hex), or none.
    std::optional<Uuid> address_of(const std::string &word) const;
    // The connectors, when the configuration has a network.
    class Network *network() { return network_; }
    // The same, as the rest of the node sees them; null without a network.
    const RemoteLink *remote() const { return remote_.get(); }

    // Observers, added before start(): an end observer sees every message that reaches the
    // end of its route (and keeps a copy if it wants one); a send observer sees every message a
    // module sends, before routing. Both run on the sending module's thread.
    // `wanted`, when given, says whether the observer has anyone to tell: it is read before
    // each call and zero skips the call, so an observer nobody listens to costs one load. It
    // must outlive the node's module threads.
    using Observer = std::function<void(const std::string &module, const Message &m)>;
    using Wanted = const std::atomic<size_t> *;
    void add_end_observer(Observer o, Wanted wanted = nullptr);
    void add_send_observer(Observer o, Wanted wanted = nullptr);
    // Takes every message that reached the end of its route, after the observers saw it.
    using Taker = std::function<void(const std::string &module, std::unique_ptr<Message> m)>;
    void set_end_taker(Taker t) {
        if (!started_) end_taker_ = std::move(t);
    }
    // A drop observer sees every message the host drops (no route, a module not loaded, a
    // full queue, the hop limit, a refusal at ingress), with the node its route began on, its
    // trace and the reason, on the thread that dropped it. A trace names a request only
    // together with its origin: each node numbers its own. Added before start().
    using DropObserver = std::function<void(const Uuid &origin, uint64_t trace, const std::string &reason)>;
    void add_drop_observer(DropObserver o, Wanted wanted = nullptr);
    // A link observer sees each peer connect (`up`) and disconnect, on the network's thread.
    using LinkObserver = std::function<void(const std::string &peer, bool up, const std::string &why)>;
    void add_link_observer(LinkObserver o);

    // Drops `m`: one error line "REASON: dropped" (counted instead of repeated under
    // `repeat_key` when given), the drop counted on `module`, and the drop observers told.
    void drop(const Message &m, const std::string &reason, ModuleInstance *module = nullptr,
              const std::string &repeat_key = "");
    // The same for a message that is only its encoded frame now (the network's queues): the
    // drop is known by the message's route (its origin and trace).
    void drop_trace(const RouteCtx &route, const std::string &reason, const std::string &repeat_key = "");
    // Tells the drop observers of a drop whose line was written already (ingress).
    void tell_dropped(const Message &m, const std::string &reason);
    // Tells the drop observers that the node stopped before `what` ("peer server answered"):
    // the reason kNodeStopped + what; no line (the stopping line counts them), no drop.
    void tell_stopped(uint64_t trace, const std::string &what);
    // The network reports each link change here. REQUIRES: the network's thread.
    void link_changed(const std::string &peer, bool up, const std::string &why);
    // Every module, in configuration order (counters, queue depths).
    const std::vector<std::unique_ptr<ModuleInstance>> &modules() const { return modules_; }
    // Messages the host dropped, in all.
    uint64_t drops() const { return drops_.load(std::memory_order_relaxed); }

private:
    explicit Node(const NodeConfig &c);
    bool take_frame(ModuleInstance &m) const;
    void find_entry_points(ModuleInstance &m) const;
    void load_modules();
    void resolve_routes(const NetworkConfig *network) const;
    void deliver(int route, int step, std::unique_ptr<Message> m);
    void to_step(std::unique_ptr<Message> m, int step);
    void move_on(std::unique_ptr<Message> m, const std::string &from);
    void end_of_route(const std::string &from, std::unique_ptr<Message> m);
    bool take_target(Message &m);
    // "on route 'NAME' at step N", or "on no route", for lines about a message.
    std::string road_of(const Message &m) const;
    uint64_t next_trace();

    InstanceLock lock_;  // first in, last out: held until everything else is undone
    NodeConfig config_;
    Logger log_;
    std::unique_ptr<FormatRegistry> formats_;
    std::unique_ptr<RecordStore> store_;
    ProcessData process_;
    RouteTable routes_;
    RateLimitedLog refusals_{log_};
    std::unique_ptr<Ingress> ingress_;
    std::unique_ptr<AuditTrail> audit_;
    std::vector<std::unique_ptr<ModuleInstance>> modules_;
    std::unique_ptr<RemoteLink> remote_;
    class Network *network_ = nullptr;
    Uuid address_{};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    bool stopped_ = false;
    template <typename F>
    struct Gated {
        F call;
        Wanted wanted;
        bool active() const { return !wanted || wanted->load(std::memory_order_acquire) != 0; }
    };
    std::vector<Gated<Observer>> end_observers_;
    std::vector<Gated<Observer>> send_observers_;
    std::vector<Gated<DropObserver>> drop_observers_;
    std::vector<LinkObserver> link_observers_;
    Taker end_taker_;
    // Where every route step runs, resolved once at load, so that moving a message on
    // compares no names.
    struct StepPlace {
        enum Where { Here, Client, Target, Elsewhere } where = Elsewhere;
        ModuleInstance *module = nullptr;  // on this node; null: not loaded here
    };
    void resolve_steps();
    std::vector<std::vector<StepPlace>> step_places_;
    // Written by every inject (and drop), so on a line of their own, last: every receive
    // reads stopping_ and every send the observers, and a counter beside them would take
    // their line from every module thread at each message that enters.
    alignas(64) std::atomic<uint64_t> trace_counter_{0};
    std::atomic<uint64_t> drops_{0};
};

// The node the calling thread acts for: its module's node on a module thread, else the node
// the thread attached to; when it attached to none and exactly one node lives in the process,
// that one. Null otherwise. Several nodes may live in one process (tests): threads outside
// their modules attach explicitly.
Node *current_node();
// Makes `node` (or none) the calling thread's node.
void attach_thread(Node *node);

// The folder one running node owns: its store file's, or its control socket's when it keeps
// no store; empty when it has neither.
std::string data_folder(const NodeConfig &config);

// The node's key; throws ConfigError saying to run `trustbusd keygen` when it has none.
TlsIdentity node_identity(const NodeConfig &config, const NetworkConfig &network);

// Every route step that cannot run on this node (see RouteTable::unresolved).
std::vector<std::string> route_problems(const NodeConfig &config, const RouteTable &routes,
                                        const NetworkConfig *network);

}  // namespace tb
