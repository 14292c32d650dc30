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
#include "network/network.h"
#include "routing/router.h"
#include "routing/routes.h"
#include "store/clock_check.h"
#include "store/record_store.h"

namespace tb {

struct NetworkConfig;
struct TlsIdentity;

// The composition root: makes and owns the node's parts (formats, store, logs, routes, ingress,
// router, network, modules) and hands each lower part only the narrow view it needs.
class Node final : public ModuleHost, public NodeNames, public NetworkNode, public AuditedNode {
public:
    // Loads formats, logs, store, seeds, routes and modules, and calls every module's init.
    // Throws ConfigError (nothing is left running). Only one node runs per process. Tests may
    // give the store's backend; otherwise the configuration's store file is opened.
    static std::unique_ptr<Node> create(const NodeConfig &config,
                                        std::unique_ptr<StoreBackend> backend = nullptr);
    ~Node();

    void start();  // each module's start on a thread of its own
    void stop();   // ends the module threads and flushes the store; idempotent

    const std::string &name() const override { return config_.name; }
    Uuid identity() const { return process_.identity(); }
    // How routes name this node: its key's fingerprint when it has a network, else its
    // identity. The role "client" resolves to the address a route began at.
    const Uuid &address() const override { return address_; }
    const NodeConfig &config() const { return config_; }
    FormatRegistry &formats() { return *formats_; }
    const FormatRegistry &formats() const override { return *formats_; }
    RecordStore &store() { return *store_; }
    // Whether this node's clock is in step with its shared store's database (always, without
    // one); `offset_us` the database's clock minus this node's at the last comparison.
    bool clock_in_step(int64_t *offset_us = nullptr) const {
        if (offset_us) *offset_us = clock_ ? clock_->offset_us() : 0;
        return !clock_ || clock_->in_step();
    }
    ProcessData &process() { return process_; }
    Logger &log() override { return log_; }
    const RouteTable &routes() const override { return routes_; }
    // The trust boundary for messages from peers.
    Ingress &ingress() override { return *ingress_; }
    // The audit events and what they counted.
    AuditTrail &audit() { return *audit_; }
    const AuditTrail &audit() const { return *audit_; }
    // Repeated refusals, counted rather than repeated.
    RateLimitedLog &refusals() override { return refusals_; }
    bool stopping() const override { return stopping_.load(std::memory_order_acquire); }
    const std::atomic<bool> &stop_flag() const override { return stopping_; }
    const char *route_name(int route) const override {
        return route >= 0 && size_t(route) < routes_.size() ? routes_.at(route).name.c_str() : nullptr;
    }

    // ex_module_sendmsg: moves the message to the next step of its route.
    int send_from(ModuleInstance &from, std::unique_ptr<Message> m) override { return router_->send_from(from, std::move(m)); }
    // A message from outside the modules (control socket, tools): starts the route whose
    // start condition names `from`. Gives the trace number that the message and its replies
    // carry, or 0 when no route takes it.
    // `trace`: one taken with reserve_trace() (so a waiter can be set up before the message
    // can end), or 0 for a new one.
    uint64_t inject(std::unique_ptr<Message> m, const std::string &from, uint64_t trace = 0) {
        return router_->inject(std::move(m), from, trace);
    }
    // A trace number no message carries yet.
    uint64_t reserve_trace() { return router_->reserve_trace(); }
    // A message that arrived from a peer, already positioned on its route.
    void arrive(std::unique_ptr<Message> m) { router_->arrive(std::move(m)); }
    // Straight into one module's queue; what it sends on ends there.
    bool push_direct(const std::string &module, std::unique_ptr<Message> m) {
        return router_->push_direct(module, std::move(m));
    }

    // True when every queue is empty and no module is inside a handler.
    bool idle() const;
    ModuleInstance *module(const std::string &name);
    bool answers_to(const std::string &role) const override;
    // The address of this node or of a peer that `word` names (a name, a role, an address or
    // "uuid" in hex), or none.
    std::optional<Uuid> address_of(const std::string &word) const override;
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
    using Observer = Router::Observer;
    using Wanted = Router::Wanted;
    void add_end_observer(Observer o, Wanted wanted = nullptr);
    void add_send_observer(Observer o, Wanted wanted = nullptr);
    // Takes every message that reached the end of its route, after the observers saw it.
    using Taker = Router::Taker;
    void set_end_taker(Taker t) {
        if (!started_) router_->set_end_taker(std::move(t));
    }
    // A drop observer sees every message the host drops (no route, a module not loaded, a
    // full queue, the hop limit, a refusal at ingress), with the node its route began on, its
    // trace and the reason, on the thread that dropped it. A trace names a request only
    // together with its origin: each node numbers its own. Added before start().
    using DropObserver = Router::DropObserver;
    void add_drop_observer(DropObserver o, Wanted wanted = nullptr);
    // A link observer sees each peer connect (`up`) and disconnect, on the network's thread.
    using LinkObserver = std::function<void(const std::string &peer, bool up, const std::string &why)>;
    void add_link_observer(LinkObserver o) override;

    // Drops `m`: one error line "REASON: dropped" (counted instead of repeated under
    // `repeat_key` when given), the drop counted on `module`, and the drop observers told.
    void drop(const Message &m, const std::string &reason, ModuleInstance *module = nullptr,
              const std::string &repeat_key = "") {
        router_->drop(m, reason, module, repeat_key);
    }
    // The same for a message that is only its encoded frame now (the network's queues): the
    // drop is known by the message's route (its origin and trace).
    void drop_trace(const RouteCtx &route, const std::string &reason, const std::string &repeat_key = "") {
        router_->drop_trace(route, reason, repeat_key);
    }
    // Tells the drop observers of a drop whose line was written already (ingress).
    void tell_dropped(const Message &m, const std::string &reason) { router_->tell_dropped(m, reason); }
    // Tells the drop observers that the node stopped before `what` ("peer server answered"):
    // the reason kNodeStopped + what; no line (the stopping line counts them), no drop.
    void tell_stopped(uint64_t trace, const std::string &what) { router_->tell_stopped(trace, what); }
    // The network reports each link change here. REQUIRES: the network's thread.
    void link_changed(const std::string &peer, bool up, const std::string &why) override;
    void attach_this_thread() override;
    // Every module, in configuration order (counters, queue depths).
    const std::vector<std::unique_ptr<ModuleInstance>> &modules() const { return modules_; }
    // Messages the host dropped, in all.
    uint64_t drops() const { return router_->drops(); }
    // Moves the node's messages along their routes.
    Router &router() override { return *router_; }

private:
    explicit Node(const NodeConfig &c);
    bool take_frame(ModuleInstance &m) const;
    void find_entry_points(ModuleInstance &m) const;
    void load_modules();
    void resolve_routes(const NetworkConfig *network) const;
    InstanceLock lock_;  // first in, last out: held until everything else is undone
    NodeConfig config_;
    Logger log_;
    std::unique_ptr<FormatRegistry> formats_;
    std::unique_ptr<RecordStore> store_;
    std::unique_ptr<ClockCheck> clock_;  // a shared store's; goes before the store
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
    std::vector<LinkObserver> link_observers_;
    std::unique_ptr<Router> router_;
};

// The node the calling thread acts for: its module's node on a module thread, else the node
// the thread attached to; when it attached to none and exactly one node lives in the process,
// that one. Null otherwise. Several nodes may live in one process (tests): threads outside
// their modules attach explicitly.
Node *current_node();
// The node that runs `m`: every module's host is the node that loaded it.
inline Node &node_of(const ModuleInstance &m) { return *static_cast<Node *>(m.host); }
// Makes `node` (or none) the calling thread's node.
void attach_thread(Node *node);

// The store the configuration names: PostgreSQL, the SQLite file, or none (memory). Throws
// ConfigError when it cannot be opened.
std::unique_ptr<StoreBackend> open_configured_store(const NodeConfig &config);
// On a node whose store is PostgreSQL: the SQLite store file it left at default_store_file()
// when there is one that holds anything; else "".
std::string sqlite_store_left_behind(const NodeConfig &config);

// The folder one running node owns: its store file's, or its control socket's when it keeps
// no store; empty when it has neither.
std::string data_folder(const NodeConfig &config);

// The node's key; throws ConfigError saying to run `trustbusd keygen` when it has none.
TlsIdentity node_identity(const NodeConfig &config, const NetworkConfig &network);

// Every route step that cannot run on this node (see RouteTable::unresolved).
std::vector<std::string> route_problems(const NodeConfig &config, const RouteTable &routes,
                                        const NetworkConfig *network);

}  // namespace tb
