/*
 * Builds a node from its config, runs one thread per module and moves messages between modules
 * along routes. Node::create prepares log, routes, store and network, then loads the modules;
 * start() launches their threads and stop() ends them. A module receives with ex_module_recvmsg
 * and passes on with ex_module_sendmsg, which leads through send_from, move_on and to_step to a
 * local queue or a peer; messages from peers enter at arrive(). Queues are shared between threads,
 * but a batch taken from one belongs to its module's thread. Observers have to be added before
 * start().
 */
#include "loading/node.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "api/boundary.h"
#include "crypto/sm3.h"
#include "memory/thread_ctx.h"
#include "network/network.h"

extern "C" {
// Has C linkage and is set from config.time_val_usec in Node::create before the modules are
// loaded, so their _init functions already find the configured value.
TB_API struct timeval time_val = {0, 0};
}

namespace tb {

namespace {
// Holds the process's one node. It is set before the node is built, so a reader can meet a node
// that is still being set up.
std::atomic<Node *> g_node{nullptr};
// An idle receive sleeps at most this long before it returns 0 to the module.
constexpr auto kIdleWait = std::chrono::milliseconds(50);
// A receive polls its queue before sleeping only if the last message taken from the queue is more
// recent than this.
constexpr auto kSpinAfterTraffic = std::chrono::milliseconds(5);
constexpr auto kSpinFor = std::chrono::microseconds(1000);
}  // namespace

Node *current_node() { return g_node.load(std::memory_order_acquire); }

// ------------------------------------------------------------------ queue

bool MessageQueue::push(std::unique_ptr<Message> m) { return push_or_keep(m); }

// Takes the pointer by reference and moves from it only on success, so a caller refused by a full
// queue still owns the message. push() takes it by value, so there a refused message is freed.
bool MessageQueue::push_or_keep(std::unique_ptr<Message> &m) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (items_.size() >= limit_) return false;
        items_.push_back(std::move(m));
        count_.fetch_add(1, std::memory_order_release);
        // Read under the lock: a consumer raises waiting_ under the same lock before it sleeps, so
        // it either sees the new item or is counted here. With nobody asleep the notify is saved.
        wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    return true;
}

// Empties the whole queue under one lock. The first message is returned and the others go to
// `rest`, which the consumer then reads without locking. With three queued, one is returned, two
// land in `rest`, rest_count grows by 2 and count_ becomes 0. Returns null when nothing came
// within `wait` or `stop` ended the wait.
std::unique_ptr<Message> MessageQueue::pop_all(std::chrono::microseconds wait, const std::atomic<bool> &stop,
                                               std::atomic<bool> &busy, std::deque<std::unique_ptr<Message>> &rest,
                                               std::atomic<size_t> &rest_count) {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty() && wait.count() > 0) {
        waiting_++;
        cv_.wait_for(lock, wait, [&] { return !items_.empty() || stop.load(); });
        waiting_--;
    }
    if (items_.empty()) return nullptr;
    // busy and rest_count are raised before count_ is cleared. In the opposite order idle() could
    // see an empty queue, an empty batch and a module at rest while messages are in transit
    // between them.
    busy.store(true, std::memory_order_release);
    std::unique_ptr<Message> first = std::move(items_.front());
    items_.pop_front();
    size_t n = items_.size();
    rest_count.fetch_add(n, std::memory_order_release);
    for (auto &m : items_) rest.push_back(std::move(m));
    items_.clear();
    count_.store(0, std::memory_order_release);
    return first;
}

// The stop flag is set without mu_, so a consumer may have just tested it and not yet be asleep.
// Taking the lock once waits until that consumer sleeps; without it the notify could be lost and
// the consumer would sleep out its full wait.
void MessageQueue::wake() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
}

// ------------------------------------------------------------------ node

Node::Node(const NodeConfig &c) : config_(c), routes_() {}

// Builds the node in dependency order and returns it loaded but not started. A failure at any step
// throws, after the half-built node has been torn down.
std::unique_ptr<Node> Node::create(const NodeConfig &config, std::unique_ptr<StoreBackend> backend) {
    Node *expected = nullptr;
    std::unique_ptr<Node> node(new Node(config));
    // Claims the process slot before any file or library is touched. If it is taken, the new node
    // is destroyed, and its destructor leaves the running node's pointer alone.
    if (!g_node.compare_exchange_strong(expected, node.get()))
        throw ConfigError(config.file + ": another node already runs in this process");
    try {
        // The folder is locked before the logs and the store in this function are opened, so a
        // second process on the same folder is refused before it gets to them.
        if (std::string folder = data_folder(config); !folder.empty())
            node->lock_.acquire(folder, config.name);
        node->log_.set_format(config.log_format == "json" ? LogFormat::Json : LogFormat::Text);
        node->log_.open(LogStream::Audit, config.audit_log);
        node->log_.open(LogStream::Error, config.error_log);
        node->formats_ = FormatRegistry::load_dirs(config.formats_dirs);
        node->routes_ = RouteTable::load(config.routes_file);
        if (!backend)
            backend = config.store_file.empty() ? memory_backend() : open_sqlite_backend(config.store_file);
        Logger &log = node->log_;
        node->store_ = std::make_unique<RecordStore>(*node->formats_, std::move(backend),
                                                     [&log](const std::string &line) { log.write(LogStream::Error, line); });
        // Seeds are loaded before the persisted records, and both need the formats loaded above.
        for (const auto &seed : config.seeds) node->store_->load_seed_file(seed);
        node->store_->load_persisted(config.store_load_damaged);

        Uuid id;
        if (config.uuid) {
            id = *config.uuid;
        } else {
            // Without a configured uuid the identity is a digest of the name, so it stays the same
            // across restarts. With a network, the certificate fingerprint replaces it below.
            std::string basis = "trustbus-node:" + config.name;
            sm3_digest(reinterpret_cast<const uint8_t *>(basis.data()), basis.size(), id.data());
        }
        node->address_ = id;
        std::optional<NetworkConfig> nc;
        if (!config.network.is_null())
            nc = NetworkConfig::parse(config.network, config.file, config.base_dir);
        // Checked before any key is read or module loaded, so a route that cannot run stops the
        // start early.
        node->resolve_routes(nc ? &*nc : nullptr);
        if (nc) {
            TlsIdentity tls = node_identity(config, *nc);
            // A configured uuid stays the process identity, but the address is the fingerprint in
            // either case. Routing compares addresses, so the address must be settled before
            // ingress_ is built from it.
            if (!config.uuid) id = tls.fingerprint;
            node->address_ = tls.fingerprint;
            auto net = std::make_unique<Network>(*node, *nc, tls);
            // A plain pointer to the object that remote_ owns; it is good only until remote_ is
            // reset.
            node->network_ = net.get();
            node->remote_ = std::move(net);
        }
        Node *raw = node.get();
        // These callbacks hold the raw node pointer, so they must not be called once the node is
        // gone.
        node->ingress_ = std::make_unique<Ingress>(
            node->routes_, node->address_, [raw](const std::string &role) { return raw->answers_to(role); },
            config.hop_limit, node->refusals_,
            [raw](const Message &m, const std::string &why) { raw->tell_dropped(m, why); });
        node->audit_ = std::make_unique<AuditTrail>(*node);
        node->process_.set_identity(id);
        node->process_.set("proc_name", config.proc_name.c_str());
        time_val.tv_sec = 0;
        time_val.tv_usec = config.time_val_usec;
        // Comes last because each module's _init runs here and may use whatever was set up above.
        node->load_modules();
    } catch (...) {
        node.reset();  // the destructor undoes everything and clears the current node
        throw;
    }
    return node;
}

namespace {
// Calls into a module, turning an exception that leaves it into `failure` (what it said).
// The thread's own end (pthread_exit, when the node stops) passes through untouched.
template <typename Call>
int call_module(const std::string &what, Call &&call, std::string &failure) {
    try {
        return call();
    } catch (const std::exception &e) {
        failure = what + " threw: " + e.what();
    } catch (...) {
        // pthread_exit unwinds with a foreign exception, which has no exception_ptr: it passes on.
        if (!std::current_exception()) throw;
        failure = what + " threw an exception";
    }
    return TB_EINVAL;
}
}  // namespace

// The store file decides the folder, and the control socket does so only when there is no store
// file. A store at "/data/n1/store.db" gives "/data/n1". With neither set the result is empty and
// create() takes no lock.
std::string data_folder(const NodeConfig &config) {
    const std::string &anchor =
        !config.store_file.empty() ? config.store_file : config.control_socket;
    return anchor.empty() ? std::string() : std::filesystem::path(anchor).parent_path().string();
}

TlsIdentity node_identity(const NodeConfig &config, const NetworkConfig &nc) {
    try {
        return load_identity(nc.key_file, nc.cert_file);
    } catch (const MissingKey &) {
        throw ConfigError(config.file + ": field 'network.key': no node key at " + nc.key_file +
                          "; run `trustbusd keygen --config " + config.file + "` to make it");
    }
}

// Collects the names that steps can refer to, namely this node's name and roles, its peers' names
// and roles, and its modules, and asks the route table what stays unresolved. A null network adds
// no peer names.
std::vector<std::string> route_problems(const NodeConfig &config, const RouteTable &routes,
                                        const NetworkConfig *network) {
    RouteTable::NodeView view;
    view.own_names = config.roles;
    view.own_names.push_back(config.name);
    if (network)
        for (const auto &p : network->peers) {
            view.peer_names.push_back(p.name);
            view.peer_names.insert(view.peer_names.end(), p.roles.begin(), p.roles.end());
        }
    for (const ModuleConfig &m : config.modules) view.modules.push_back(m.name);
    return routes.unresolved(view);
}

void Node::resolve_routes(const NetworkConfig *network) const {
    std::vector<std::string> problems = route_problems(config_, routes_, network);
    if (problems.empty()) return;
    std::string all =
        config_.routes_file + ": routes that cannot run on node " + config_.name + ":";
    for (const std::string &p : problems) all += "\n  " + p;
    throw ConfigError(all);
}

// Works in two passes: all libraries are opened and their symbols found before the first _init
// runs, so a bad library late in the list fails before any module has been initialised.
void Node::load_modules() {
    for (const ModuleConfig &mc : config_.modules) {
        auto m = std::make_unique<ModuleInstance>(this, mc, config_.queue_limit);
        // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
        // keeps one module's symbols from satisfying another's.
        m->handle = dlopen(mc.library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m->handle) {
            const char *err = dlerror();
            throw ConfigError(config_.file + ": module '" + mc.name + "': cannot load " +
                              mc.library + ": " + (err ? err : "unknown error"));
        }
        ModuleInstance *raw = m.get();
        // Stored before the symbols are looked up, so that a throw below leaves the handle where
        // the destructor closes it.
        modules_.push_back(std::move(m));
        for (auto [suffix, slot] : {std::pair{"_init", &raw->init}, std::pair{"_start", &raw->start}}) {
            std::string symbol = mc.name + suffix;
            // Clears an older error, so that the text read after a failed dlsym belongs to this
            // lookup. A module named "auth" needs "auth_init" and "auth_start".
            dlerror();
            void *sym = dlsym(raw->handle, symbol.c_str());
            if (!sym) {
                const char *err = dlerror();
                throw ConfigError(config_.file + ": module '" + mc.name + "': " + mc.library +
                                  " has no symbol " + symbol + ": " + (err ? err : "null"));
            }
            *slot = reinterpret_cast<int (*)(void *, void *)>(sym);
        }
    }
    for (auto &m : modules_) {
        std::string failure;
        int rc = call_module(
            m->name + "_init",
            [&] { return m->init(m.get(), m->para.empty() ? nullptr : m->para.data()); }, failure);
        // The error text is copied out while the library that threw it is still loaded:
        // an exception object whose type lives in an unloaded library cannot be touched.
        if (!failure.empty())
            throw ConfigError(config_.file + ": module '" + m->name + "': " + failure);
        // Tested after `failure`, because call_module also returns a non-zero code for an
        // exception and its text says more.
        if (rc != 0)
            throw ConfigError(config_.file + ": module '" + m->name + "': " + m->name +
                              "_init returned " + std::to_string(rc));
    }
}

namespace {
// Body of a module's thread. The module is put in the thread context before its _start runs. A
// _start that returns or throws ends just this thread: its return code is not used, and stop()
// still joins the thread.
void *module_main(void *arg) {
    auto *m = static_cast<ModuleInstance *>(arg);
    thread_ctx().module = m;
    std::string failure;
    call_module(
        m->name + "_start", [&] { return m->start(m, m->para.empty() ? nullptr : m->para.data()); },
        failure);
    if (!failure.empty())
        m->node->log().host_notice("module '" + m->name + "': " + failure + "; its thread ended");
    return nullptr;
}
}  // namespace

void Node::start() {
    if (started_) return;
    started_ = true;
    // Looks up each step's module once, so that deliver() can index the table instead of comparing
    // names per message. It is filled before the network and the threads start, since from then on
    // messages arrive. A step whose module is not loaded here gets null.
    step_modules_.resize(routes_.size());
    for (size_t r = 0; r < routes_.size(); r++)
        for (const RouteStep &s : routes_.at(int(r)).steps) step_modules_[r].push_back(module(s.module));
    if (network_) network_->start();
    for (auto &m : modules_) {
        if (pthread_create(&m->thread, nullptr, module_main, m.get()) != 0) {
            log_.host_notice("cannot start a thread for module " + m->name);
            // The node goes on without this module's thread; `running` is not set, so stop() does
            // not join it.
            continue;
        }
        m->running = true;
    }
}

// Also runs from the destructor, on a node that may be half built, hence the null checks. The flag
// is set before the queues are woken, so that a woken thread sees it. The join waits until each
// module returns from its _start or makes its next receive call, where the thread is ended.
void Node::stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true, std::memory_order_release);
    for (auto &m : modules_) m->queue.wake();
    for (auto &m : modules_)
        if (m->running) pthread_join(m->thread, nullptr);
    // The modules have sent their last; the connectors send on what they hold, within their bound.
    if (remote_) remote_->stop();
    refusals_.flush();
    if (store_) store_->flush();
}

Node::~Node() {
    stop();
    // The network goes before the libraries are closed, and stop() has already joined the threads
    // that ran their code.
    remote_.reset();
    for (auto &m : modules_)
        if (m->handle) dlclose(m->handle);
    modules_.clear();
    Node *self = this;
    // Clears the slot only if it names this node. A second node that create() refused also ends
    // here, and must leave the first in place.
    g_node.compare_exchange_strong(self, nullptr);
}

uint64_t Node::next_trace() {
    // Relaxed order is enough, since trace numbers need only be distinct and order no other data.
    return trace_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ModuleInstance *Node::module(const std::string &name) {
    for (auto &m : modules_)
        if (m->name == name) return m.get();
    return nullptr;
}

bool Node::answers_to(const std::string &role) const {
    if (role == config_.name) return true;
    return std::find(config_.roles.begin(), config_.roles.end(), role) != config_.roles.end();
}

// The places are read in the order a message passes through them: queue, batch, module. Each
// hand-over raises the next mark before it lowers the last, so a message moving along within one
// module is not missed.
bool Node::idle() const {
    for (const auto &m : modules_)
        if (m->queue.size() || m->batch_count.load(std::memory_order_acquire) ||
            m->busy.load(std::memory_order_acquire))
            return false;
    return true;
}

// Once the node has started this does nothing, and the caller is not told. The same holds for the
// three functions below.
void Node::add_end_observer(Observer o) {
    if (!started_) end_observers_.push_back(std::move(o));
}

void Node::add_send_observer(Observer o) {
    if (!started_) send_observers_.push_back(std::move(o));
}

void Node::add_drop_observer(DropObserver o) {
    if (!started_) drop_observers_.push_back(std::move(o));
}

void Node::add_link_observer(LinkObserver o) {
    if (!started_) link_observers_.push_back(std::move(o));
}

// ---------------------------------------------------------------- routing

int Node::send_from(ModuleInstance &from, std::unique_ptr<Message> m) {
    // Observers are added before the node starts, so reading them needs no lock.
    from.counters.sent.fetch_add(1, std::memory_order_relaxed);
    for (const auto &o : send_observers_) o(from.name, *m);
    move_on(std::move(m), from.name);
    // The sender gets 0 even if the message was dropped on the way; drops show in the log, the
    // counters and the drop observers.
    return 0;
}

// Starts a message from outside the modules on the route that matches it. Returns its trace
// number, or 0 when no route takes it. A number does not promise delivery, as a later step can
// still drop the message.
uint64_t Node::inject(std::unique_ptr<Message> m, const std::string &from) {
    std::string cmd = command_word(*m);
    int r = routes_.match_start(from, m->type, m->subtype, cmd, [this](const std::string &role) { return answers_to(role); });
    if (r < 0) {
        drop(*m, "no route takes message (" + std::to_string(m->type) + " " +
                      std::to_string(m->subtype) + ") from " + from);
        return 0;
    }
    m->route = RouteCtx{};
    m->route.route = r;
    m->route.step = -1;
    m->route.origin = address();
    // Copied out now, because move_on takes the message and may free it.
    uint64_t trace = m->route.trace = next_trace();
    move_on(std::move(m), from);
    return trace;
}

// Puts a message straight into one module's queue without a route. The direct mark makes move_on
// end it when that module sends it on. Returns false for an unknown module or a full queue; the
// message is then freed without a drop report.
bool Node::push_direct(const std::string &module_name, std::unique_ptr<Message> m) {
    ModuleInstance *target = module(module_name);
    if (!target) return false;
    m->route = RouteCtx{};
    m->route.direct = true;
    m->route.origin = address();
    m->route.trace = next_trace();
    return target->queue.push(std::move(m));
}

// Decides what follows the step a message has just left. A direct message ends, one without a
// route is matched to one as if at step -1, and the others go to their next step, with copies to
// the side steps.
void Node::move_on(std::unique_ptr<Message> m, const std::string &from) {
    RouteCtx &rc = m->route;
    if (rc.direct) return end_of_route(from, std::move(m));
    if (rc.route < 0) {
        int r = routes_.match_start(from, m->type, m->subtype, command_word(*m),
                                    [this](const std::string &role) { return answers_to(role); });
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
        rc.origin = address();
    }
    const Route &route = routes_.at(rc.route);
    // A copy ends after its step: only the message it was copied from moves on.
    if (rc.step >= 0 && size_t(rc.step) < route.steps.size() && route.steps[size_t(rc.step)].copy)
        return end_of_route(from, std::move(m));
    // Checked before counting, so that no count a peer sends can overflow.
    if (rc.hops < 0 || rc.hops >= config_.hop_limit) {
        drop(*m,
             "message (" + std::to_string(m->type) + " " + std::to_string(m->subtype) +
                 ") on route " + route.name + " passed " + std::to_string(config_.hop_limit) + " steps",
             module(from));
        return;
    }
    // With a hop_limit of 3, messages arriving here with 0, 1 or 2 hops go on, and one with 3 is
    // dropped.
    rc.hops++;
    int next = routes_.next_step(rc.route, rc.step, m->type, m->subtype);
    // Copies are made while the original is still owned here and its step is unchanged. They go
    // out even when no next step follows and the original ends.
    for (int c : routes_.copy_steps(rc.route, rc.step, next, m->type, m->subtype)) to_step(m->clone(), c);
    if (next < 0) return end_of_route(from, std::move(m));
    to_step(std::move(m), next);
}

// Sends a message on to step `next` of its route: here, or to the node that runs it.
void Node::to_step(std::unique_ptr<Message> m, int next) {
    RouteCtx &rc = m->route;
    // Recorded in the message itself, because a peer's arrive() reads the step from there.
    rc.step = next;
    const RouteStep &step = routes_.at(rc.route).steps[size_t(next)];
    // "client" stands for the node where the route began, so the answer goes by the origin's
    // address and not by a node name.
    if (step.node == "client") {
        if (rc.origin == address()) return deliver(rc.route, next, std::move(m));
        // The message is passed by reference and read again below, so a false result must leave it
        // in place.
        if (remote_ && remote_->send_to(rc.origin, m)) return;
        drop(*m, "the node route " + routes_.at(rc.route).name + " began on (" +
                      to_hex(rc.origin.data(), 8) + "...) is not a peer");
        return;
    }
    // Asked before the peers, so a role this node has itself is served here even if a peer has it
    // too.
    if (answers_to(step.node)) return deliver(rc.route, next, std::move(m));
    if (remote_ && remote_->send(step.node, m)) return;
    drop(*m, "no node '" + step.node + "' for step " + std::to_string(next) + " (" + step.module +
                  ") of route " + routes_.at(rc.route).name);
}

void Node::arrive(std::unique_ptr<Message> m) {
    RouteCtx &rc = m->route;
    // Both numbers come from another node and are checked before deliver() uses them as indexes. A
    // route of three steps accepts steps 0 to 2.
    if (rc.route < 0 || size_t(rc.route) >= routes_.size() || rc.step < 0 ||
        size_t(rc.step) >= routes_.at(rc.route).steps.size()) {
        drop(*m, "message from a peer names no step of a known route");
        return;
    }
    deliver(rc.route, rc.step, std::move(m));
}

void Node::deliver(int route, int step, std::unique_ptr<Message> m) {
    const RouteStep &s = routes_.at(route).steps[size_t(step)];
    ModuleInstance *target = started_ ? step_modules_[size_t(route)][size_t(step)] : module(s.module);
    if (!target) {
        drop(*m, "module '" + s.module + "' of route " + routes_.at(route).name +
                      " is not loaded on node " + config_.name);
        return;
    }
    // The queue refuses without taking the message, so it is still here to report.
    Message *kept = m.get();
    // After a successful push another thread may already have freed the message, so `kept` is read
    // only when the push was refused.
    if (!target->queue.push_or_keep(m))
        drop(*kept, "queue of module '" + s.module + "' is full", target, "queue " + s.module);
}

// Reports and counts a drop but frees nothing: the caller owns the message and lets it go on
// return. With a repeat_key the notice goes through refusals_, which stop() flushes, instead of
// straight to the log.
void Node::drop(const Message &m, const std::string &reason, ModuleInstance *at,
                const std::string &repeat_key) {
    if (repeat_key.empty()) log_.host_notice(reason + ": dropped");
    else refusals_.notice(repeat_key, reason + ": dropped");
    if (at) at->counters.dropped.fetch_add(1, std::memory_order_relaxed);
    tell_dropped(m, reason);
}

// The part of a drop that Ingress uses as well, through its callback: it counts and tells the
// observers without logging.
void Node::tell_dropped(const Message &m, const std::string &reason) {
    drops_.fetch_add(1, std::memory_order_relaxed);
    for (const auto &o : drop_observers_) o(m.route.trace, reason);
}

void Node::link_changed(const std::string &peer, bool up, const std::string &why) {
    for (const auto &o : link_observers_) o(peer, up, why);
}

void Node::end_of_route(const std::string &from, std::unique_ptr<Message> m) {
    for (const auto &o : end_observers_) o(from, *m);
    // The observers have seen the message by now, as the taker gets ownership. Without a taker it
    // is freed on return.
    if (end_taker_) end_taker_(from, std::move(m));
}

}  // namespace tb

// ------------------------------------------------------------- C API

using namespace tb;

namespace {
// Passes a message to the module as a plain pointer while the thread context keeps ownership;
// ex_module_sendmsg gets it back through release().
int hand_over(ModuleInstance *m, ThreadCtx &ctx, std::unique_ptr<Message> got, void **msg) {
    m->counters.received.fetch_add(1, std::memory_order_relaxed);
    ctx.current_trace = got->route.trace;
    if (got->load) {  // taken: its peer may send more
        got->load->release();
        got->load.reset();
    }
    *msg = ctx.hold(std::move(got));
    return 0;
}
}  // namespace

namespace {

// What a receive found: a message or none (0), a wrong call (negative), or the node stopping.
constexpr int kNodeStopping = 1;

int receive_next(ModuleInstance *m, void **msg) {
    if (!m || !msg) return TB_EINVAL;
    *msg = nullptr;
    ThreadCtx &ctx = thread_ctx();
    ctx.reclaim();
    Node *node = m->node;
    // Asking for another message means the module is done with the last one, so it counts as at
    // rest until it gets the next.
    m->busy.store(false, std::memory_order_release);
    if (node->stopping()) return kNodeStopping;

    std::unique_ptr<Message> got;
    if (!m->batch.empty()) {  // taken with an earlier batch: no lock needed
        // Raised before batch_count goes down, so that idle() finds no gap between the two.
        m->busy.store(true, std::memory_order_release);
        got = std::move(m->batch.front());
        m->batch.pop_front();
        m->batch_count.fetch_sub(1, std::memory_order_release);
        return hand_over(m, ctx, std::move(got), msg);
    }
    auto now = std::chrono::steady_clock::now();
    // Polling avoids the cost of sleeping and waking while traffic is dense. After a message 3 ms
    // ago the queue is polled for about 1 ms; after one 8 ms ago the thread goes straight to the
    // sleeping wait.
    if (now - m->last_message < kSpinAfterTraffic) {
        auto until = now + kSpinFor;
        // Reading the clock costs more than a look at the queue: look often, read it rarely.
        for (unsigned i = 1; m->queue.size() == 0; i++) {
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        }
    }
    got = m->queue.pop_all(std::chrono::duration_cast<std::chrono::microseconds>(kIdleWait),
                           node->stop_flag(), m->busy, m->batch, m->batch_count);
    // A stopping node wins over a message just taken: `got` is freed here, and the rest of the
    // batch is not handed out.
    if (node->stopping()) return kNodeStopping;
    if (!got) return 0;
    m->last_message = std::chrono::steady_clock::now();
    return hand_over(m, ctx, std::move(got), msg);
}

}  // namespace

extern "C" int ex_module_recvmsg(void *sub_proc, void **msg) {
    int rc =
        c_boundary("ex_module_recvmsg", [&] { return receive_next(as_module(sub_proc), msg); });
    // The module's loop never returns on its own: a stopping node ends its thread here, outside
    // the boundary, whose noexcept would turn the thread's unwinding into an abort.
    if (rc == kNodeStopping) pthread_exit(nullptr);
    return rc;
}

extern "C" int ex_module_sendmsg(void *sub_proc, void *msg) {
    return c_boundary("ex_module_sendmsg", [&] {
        ModuleInstance *m = as_module(sub_proc);
        Message *message = as_message(msg);
        if (!m || !message) return TB_EINVAL;
        // Succeeds only for a message the calling thread's context holds. From here on the node
        // owns it, and the module must not touch the pointer again.
        std::unique_ptr<Message> owned = thread_ctx().release(message);
        if (!owned) return TB_EINVAL;
        return m->node->send_from(*m, std::move(owned));
    });
}

extern "C" void ex_module_handler_result(void *sub_proc, int rc) {
    c_boundary("ex_module_handler_result", [&] {
        ModuleInstance *m = as_module(sub_proc);
        // Only negative results count as handler errors; zero and positive ones are ignored.
        if (m && rc < 0) m->counters.handler_errors.fetch_add(1, std::memory_order_relaxed);
    });
}
