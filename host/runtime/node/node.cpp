/*
 * Builds, runs and takes down a node. create() makes the parts in the order they depend on each
 * other, from the folder lock and logs through store, identity, network and router to the module
 * libraries, whose inits it calls; when a step throws, the half-built node is destroyed and the
 * error passed on. start() gives the modules their threads, each running module_main, and stop()
 * joins them before it finishes the connectors, the counted refusals and the store. A list of live
 * nodes, shared by the whole process, lets current_node() serve threads that belong to no module
 * and attached to no node.
 */
#include "node/node.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <module_frame.h>

#include "common/named_thread.h"
#include "crypto/sm3.h"
#include "node/check.h"
#include "log/crash_context.h"
#include "modules/thread_ctx.h"
#include "network/network.h"

namespace tb {

namespace {

// The nodes alive in the process: the fallback for threads that attached to none.
std::mutex g_nodes_mu;
// Plain pointers, not owned: create() adds a node before its parts are built and the destructor
// takes it out, both under g_nodes_mu.
std::vector<Node *> g_nodes;
}  // namespace

// PostgreSQL wins when both kinds of store are configured; with neither, the records live in
// memory.
std::unique_ptr<StoreBackend> open_configured_store(const NodeConfig &config) {
    if (!config.store_postgresql.empty()) {
        std::string password;
        if (!config.store_password_file.empty()) {
            if (auto why = private_file_problem(config.store_password_file, "store.password_file", config.file))
                throw ConfigError(*why);
            std::ifstream in(config.store_password_file);
            // A missing password file passes the check above and is refused here. Only the first
            // line is read as the password, and an empty one is refused too.
            if (!in || !std::getline(in, password) || password.empty())
                throw ConfigError(config.file + ": field 'store.password_file': " + config.store_password_file +
                                  " cannot be read or holds no password");
        }
        return open_postgres_backend(config.store_postgresql, password);
    }
    return config.store_file.empty() ? memory_backend()
                                     : open_sqlite_backend(config.store_file, 5000, config.store_synchronous);
}

std::string sqlite_store_left_behind(const NodeConfig &config) {
    if (config.store_postgresql.empty()) return "";
    std::string file = config.default_store_file();
    std::error_code ec;
    // On an error file_size returns the largest unsigned value, which is above 0, so ec has to be
    // looked at as well: without it a missing file would be reported as left behind.
    return std::filesystem::file_size(file, ec) > 0 && !ec ? file : "";
}

// The module's node comes before an attached one, so attach_thread does not change which node a
// module thread acts for. With two nodes alive, a thread that has neither gets null rather than a
// guess.
Node *current_node() {
    if (ThreadCtx *ctx = thread_ctx_if_alive()) {
        if (ctx->module) return &node_of(*ctx->module);
        if (ctx->node) return ctx->node;
    }
    std::lock_guard<std::mutex> lock(g_nodes_mu);
    return g_nodes.size() == 1 ? g_nodes.front() : nullptr;
}

void attach_thread(Node *node) {
    if (ThreadCtx *ctx = thread_ctx_if_alive()) ctx->node = node;
}

// ------------------------------------------------------------------ node

Node::Node(const NodeConfig &c) : config_(c), routes_() {}

std::unique_ptr<Node> Node::create(const NodeConfig &config, std::unique_ptr<StoreBackend> backend) {
    std::unique_ptr<Node> node(new Node(config));
    bool first_node;
    {
        // The look and the registration share one lock, so of two nodes created at the same moment
        // only one counts as the first.
        std::lock_guard<std::mutex> lock(g_nodes_mu);
        first_node = g_nodes.empty();
        g_nodes.push_back(node.get());
    }
    attach_thread(node.get());  // the creating thread acts for it from here on
    try {
        // The folder is claimed before the logs and the store are opened. A node with neither a
        // store file nor a control socket has no folder and takes no lock.
        if (std::string folder = data_folder(config); !folder.empty())
            node->lock_.acquire(folder, config.name);
        node->log_.set_format(config.log_format == "json" ? LogFormat::Json : LogFormat::Text);
        node->log_.open(LogStream::Audit, config.audit_log);
        node->log_.open(LogStream::Error, config.error_log);
        node->log_.start_writer();
        node->formats_ = FormatRegistry::load_dirs(config.formats_dirs);
        node->routes_ = RouteTable::load(config.routes_file);
        // A backend handed in by the caller is used as it is, and the store that the configuration
        // names is then not opened.
        if (!backend) backend = open_configured_store(config);
        Logger &log = node->log_;
        node->store_ = std::make_unique<RecordStore>(*node->formats_, std::move(backend),
                                                     [&log](const std::string &line) { log.write(LogStream::Error, line); });
        node->store_->set_retention(config.store_retention);
        for (const auto &seed : config.seeds) node->store_->load_seed_file(seed);
        node->store_->load_persisted(config.store_load_damaged);
        // Only a shared store has a clock of its own to compare with. Otherwise clock_ stays null
        // and clock_in_step() answers true.
        if (node->store_->shared()) {
            RecordStore *store = node->store_.get();
            node->clock_ = std::make_unique<ClockCheck>(
                [store](int64_t &offset_us, std::string &why) { return store->clock_offset(offset_us, why); },
                config.store_max_clock_offset_s, [&log](const char *level, const std::string &text) { log.host_line(level, text); });
            node->clock_->start();
        }
        if (std::string left = sqlite_store_left_behind(config); !left.empty())
            node->log_.host_line("warning", left + " is an SQLite store file this node kept before its store "
                                   "moved to PostgreSQL; its records are not read. Move them with `trustbusd migrate "
                                   "--config " + config.file + "` (the node stopped), or remove the file");

        // Two values are settled here: id, the node's identity, and address_, its name in routes.
        // Without a network both are the configured uuid or, for a node named alpha, the SM3
        // digest of "trustbus-node:alpha", the same at every start. With a network the address is
        // the key's fingerprint, and so is the identity unless a uuid is configured.
        Uuid id;
        if (config.uuid) {
            id = *config.uuid;
        } else {
            std::string basis = "trustbus-node:" + config.name;
            sm3_digest(reinterpret_cast<const uint8_t *>(basis.data()), basis.size(), id.data());
        }
        node->address_ = id;
        std::optional<NetworkConfig> nc;
        if (!config.network.is_null())
            nc = NetworkConfig::parse(config.network, config.file, config.base_dir);
        if (nc)
            for (const std::string &w : peer_name_warnings(config, *nc, node->routes_))
                node->log_.host_line("warning", w);
        // Routes that cannot run end the start here, before the node key is read or a module
        // library is loaded.
        node->resolve_routes(nc ? &*nc : nullptr);
        if (nc) {
            TlsIdentity tls = node_identity(config, *nc);
            if (!config.uuid) id = tls.fingerprint;
            node->address_ = tls.fingerprint;
            auto net = std::make_unique<Network>(*node, *nc, tls);
            // remote_ owns the connectors; network_ points to the same object with its full type,
            // which start() and network() need.
            node->network_ = net.get();
            node->remote_ = std::move(net);
        }
        Node *raw = node.get();
        // The router is given a reference to the ingress, so the ingress is made first. Both are
        // given address_, which must have its final value by now.
        node->ingress_ = std::make_unique<Ingress>(
            node->routes_, node->address_, [raw](const std::string &role) { return raw->answers_to(role); },
            config.hop_limit, node->refusals_,
            [raw](const Message &m, const std::string &why) { raw->tell_dropped(m, why); },
            nc ? nc->handovers : HandoverBounds{});
        node->router_ = std::make_unique<Router>(
            Router::Parts{node->routes_, *node->formats_, *node->ingress_, node->log_, node->refusals_, *node,
                          config.name, config.hop_limit},
            node->address_);
        node->audit_ = std::make_unique<AuditTrail>(*node);
        node->process_.set_identity(id);
        node->process_.set("proc_name", config.proc_name.c_str());
        // The receive loop's pause is one exported variable for the process: the first node sets
        // it, while no module thread reads it yet.
        if (first_node) {
            time_val.tv_sec = 0;
            time_val.tv_usec = config.time_val_usec;
        } else if (time_val.tv_usec != config.time_val_usec) {
            node->log_.host_notice("the receive loop's pause is set for the whole process: this node keeps " +
                                   std::to_string(time_val.tv_usec) + " us");
        }
        // The inits run inside this call, with the store, router and identity already in place.
        // The router's resolve comes after it because it works on the loaded modules.
        node->load_modules();
        node->router_->resolve(node->modules_, node->remote_.get());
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
    // A module may return this code itself, so callers tell a throw by a filled `failure`, not by
    // the result.
    return TB_EINVAL;
}
}  // namespace

std::string data_folder(const NodeConfig &config) {
    // The store file decides when there is one: with /var/lib/node/store.db the folder is
    // /var/lib/node, wherever the control socket is.
    const std::string &anchor =
        !config.store_file.empty() ? config.store_file : config.control_socket;
    return anchor.empty() ? std::string() : std::filesystem::path(anchor).parent_path().string();
}

// The key file's owner and mode are checked before it is read. Only a missing key gets the keygen
// advice; other errors from load_identity pass through unchanged.
TlsIdentity node_identity(const NodeConfig &config, const NetworkConfig &nc) {
    if (auto why = private_file_problem(nc.key_file, "network.key", config.file)) throw ConfigError(*why);
    try {
        return load_identity(nc.key_file, nc.cert_file);
    } catch (const MissingKey &) {
        throw ConfigError(config.file + ": field 'network.key': no node key at " + nc.key_file +
                          "; run `trustbusd keygen --config " + config.file + "` to make it");
    }
}

// Gathers the words a route step can name: this node's name and roles, those of each peer, and the
// configured modules. It works from the configuration alone, so no library has to be loaded first.
// A null network simply adds no peers.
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

// Throws one error that lists all the problems, one to a line, instead of ending at the first.
void Node::resolve_routes(const NetworkConfig *network) const {
    std::vector<std::string> problems = route_problems(config_, routes_, network);
    if (problems.empty()) return;
    std::string all =
        config_.routes_file + ": routes that cannot run on node " + config_.name + ":";
    for (const std::string &p : problems) all += "\n  " + p;
    throw ConfigError(all);
}

// A module that hands the host its table runs on the host's loop; its init is the
// descriptor's. False when the library has no such entry.
bool Node::take_frame(ModuleInstance &m) const {
    dlerror();
    auto entry = reinterpret_cast<frame_entry>(dlsym(m.handle, FRAME_ENTRY_SYMBOL));
    if (!entry) return false;
    const frame_descriptor *d = entry();
    // The version is checked before the table is looked at, and a null descriptor ends the test
    // before it is followed. A table with no rules may leave its rules pointer null; one that
    // counts rules may not.
    bool known = d && (d->version == FRAME_DESCRIPTOR_VERSION || d->version == FRAME_DESCRIPTOR_VERSION_FLAGS);
    if (!known || !d->table || (d->table->rule_count > 0 && !d->table->rules))
        throw ConfigError(config_.file + ": module '" + m.name + "': " + m.library + ": " +
                          FRAME_ENTRY_SYMBOL + " gave no table of version " +
                          std::to_string(FRAME_DESCRIPTOR_VERSION));
    // Only init is taken from the descriptor. module_main sees that frame is set and runs the
    // host's loop, so start is not called.
    m.frame = d;
    m.init = d->init;
    // A descriptor of the first version ends before its flags: its handlers may block.
    m.never_blocks = d->version >= FRAME_DESCRIPTOR_VERSION_FLAGS && (d->flags & FRAME_NEVER_BLOCKS);
    return true;
}

// NAME_init and NAME_start, as every module exports them.
void Node::find_entry_points(ModuleInstance &m) const {
    // For a module named echo this looks up echo_init and echo_start, and either one missing
    // refuses the configuration. The dlerror() before each lookup clears an older error, so the
    // text in the message belongs to this symbol.
    for (auto [suffix, slot] : {std::pair{"_init", &m.init}, std::pair{"_start", &m.start}}) {
        std::string symbol = m.name + suffix;
        dlerror();
        void *sym = dlsym(m.handle, symbol.c_str());
        if (!sym) {
            const char *err = dlerror();
            throw ConfigError(config_.file + ": module '" + m.name + "': " + m.library +
                              " has no symbol " + symbol + ": " + (err ? err : "null"));
        }
        *slot = reinterpret_cast<int (*)(void *, void *)>(sym);
    }
}

// Works in two passes: every library is loaded and its entry points found before the first init
// runs, so a library that cannot be used is reported before any module is initialised. The inits
// then run in configuration order, and the first failure ends the start.
void Node::load_modules() {
    for (const ModuleConfig &mc : config_.modules) {
        auto m = std::make_unique<ModuleInstance>(this, mc, config_.queue_limit);
        // RTLD_NOW makes an unresolved function fail here rather than at its first call;
        // RTLD_LOCAL keeps one module's symbols from being used to resolve another's.
        m->handle = dlopen(mc.library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m->handle) {
            const char *err = dlerror();
            throw ConfigError(config_.file + ": module '" + mc.name + "': cannot load " +
                              mc.library + ": " + (err ? err : "unknown error"));
        }
        ModuleInstance *raw = m.get();
        // Stored before the entry points are looked up: if that throws, the node's destructor
        // finds the handle here and closes the library.
        modules_.push_back(std::move(m));
        // With host_loop off the frame entry is not even looked for, and the module must export
        // its own init and start.
        if (!(config_.host_loop && take_frame(*raw))) find_entry_points(*raw);
    }
    for (auto &m : modules_) {
        std::string failure;
        crash_context_enter_module(m->name, false);  // a crash in init names the module
        // A missing init, which only a frame descriptor can leave, counts as success. An empty
        // para reaches the module as null, not as a pointer to an empty string.
        int rc = !m->init ? 0 : call_module(
            m->name + "_init",
            [&] { return m->init(m.get(), m->para.empty() ? nullptr : m->para.data()); }, failure);
        crash_context_enter_module("", false);
        // The error text is copied out while the library that threw it is still loaded:
        // an exception object whose type lives in an unloaded library cannot be touched.
        if (!failure.empty())
            throw ConfigError(config_.file + ": module '" + m->name + "': " + failure);
        if (rc != 0)
            throw ConfigError(config_.file + ": module '" + m->name + "': " + m->name +
                              "_init returned " + std::to_string(rc));
    }
}

namespace {
// The body of each module thread. The context gets its module first, so that current_node()
// answers for this thread from then on. An exception that leaves the module, or a plain return,
// ends this thread only; the node and its other threads go on.
void *module_main(void *arg) {
    auto *m = static_cast<ModuleInstance *>(arg);
    thread_ctx().module = m;
    name_writing_thread(&m->name);
    name_this_thread(m->name);
    crash_context_enter_module(m->name, true);
    // A stopping node ends the thread with pthread_exit inside the receive call: the alternate
    // stack goes with the thread's cleanup.
    pthread_cleanup_push([](void *) { crash_context_leave_module(); }, nullptr);
    std::string failure;
    if (m->frame)
        call_module(m->name + "'s handlers", [&] {
            run_frame_loop(*m);
            return 0;
        }, failure);
    else
        call_module(
            m->name + "_start", [&] { return m->start(m, m->para.empty() ? nullptr : m->para.data()); },
            failure);
    // Only an exception is logged; the value that the module's start returns is not looked at.
    if (!failure.empty())
        node_of(*m).log().host_notice("module '" + m->name + "': " + failure + "; its thread ended");
    // The 1 runs the cleanup on the ordinary way out as well, so the crash context is left exactly
    // once either way.
    pthread_cleanup_pop(1);
    return nullptr;
}
}  // namespace

void Node::start() {
    if (started_) return;
    // Set before any thread exists: from here on the add_..._observer calls and set_end_taker
    // change nothing.
    started_ = true;
    if (network_) network_->start();
    // A parallel module's start runs once per thread: each runs the receive loop on the one
    // queue, with a thread context (scratch memory, held messages, store copies) of its own.
    for (auto &m : modules_)
        for (unsigned i = 0; i < m->parallel; i++) {
            pthread_t thread;
            // With parallel at 4 and the third creation failing, the module keeps its first two
            // threads and the node runs on. Only threads that were created enter m->threads, which
            // is the list stop() joins.
            if (pthread_create(&thread, nullptr, module_main, m.get()) != 0) {
                log_.host_notice("cannot start a thread for module " + m->name);
                break;
            }
            m->threads.push_back(thread);
        }
}

// The order matters. The stop flag is set before the queues are woken, so that a woken thread can
// see it. The threads are joined before the connectors stop, so the last messages still have a way
// out, and the store is flushed at the end, after the module threads are gone. The null checks
// serve a node whose create() failed half way.
void Node::stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true, std::memory_order_release);
    log_.journal().close();  // threads the modules started, following the journal, let go
    for (auto &m : modules_) m->queue.wake();
    for (auto &m : modules_)
        for (pthread_t thread : m->threads) pthread_join(thread, nullptr);
    // The modules have sent their last; the connectors send on what they hold, within their bound.
    if (remote_) remote_->stop();
    refusals_.flush();
    if (store_) store_->flush();
}

// stop() comes first because it joins the module threads: dlclose must not unmap code that a
// thread is still running. A node that failed in create() ends here too, possibly with no modules
// and no connectors.
Node::~Node() {
    stop();
    remote_.reset();
    for (auto &m : modules_)
        if (m->handle) dlclose(m->handle);
    modules_.clear();
    Node *self = this;
    {
        std::lock_guard<std::mutex> lock(g_nodes_mu);
        g_nodes.erase(std::remove(g_nodes.begin(), g_nodes.end(), self), g_nodes.end());
    }
    // Only the calling thread's context can be reached from here. It is cleared only when it names
    // this node, since the thread may have attached to another one since.
    if (ThreadCtx *ctx = thread_ctx_if_alive(); ctx && ctx->node == self) ctx->node = nullptr;
}

// Searches in configuration order and gives null when no module has that name.
ModuleInstance *Node::module(const std::string &name) {
    for (auto &m : modules_)
        if (m->name == name) return m.get();
    return nullptr;
}

// The node's own name counts as a role, so a node without configured roles still answers to one
// word.
bool Node::answers_to(const std::string &role) const {
    if (role == config_.name) return true;
    return std::find(config_.roles.begin(), config_.roles.end(), role) != config_.roles.end();
}

// A passing view: the modules are looked at one after another, not all at one moment, and work may
// arrive right after. EmbeddedNode::wait_idle therefore counts on two such answers in a row.
bool Node::idle() const {
    for (const auto &m : modules_)
        if (m->queue.size() || m->busy.load(std::memory_order_seq_cst))
            return false;
    return true;
}

// An observer that comes after start() is ignored without an error, so callers must register
// before it; the same holds for the send, drop and link observers below.
void Node::add_end_observer(Observer o, Wanted wanted) {
    if (!started_) router_->add_end_observer(std::move(o), wanted);
}

void Node::add_send_observer(Observer o, Wanted wanted) {
    if (!started_) router_->add_send_observer(std::move(o), wanted);
}

void Node::add_drop_observer(DropObserver o, Wanted wanted) {
    if (!started_) router_->add_drop_observer(std::move(o), wanted);
}

// link_changed() walks this list without a lock on the network's thread, which works because the
// list no longer grows once start() was called.
void Node::add_link_observer(LinkObserver o) {
    if (!started_) link_observers_.push_back(std::move(o));
}

void Node::attach_this_thread() { attach_thread(this); }

void Node::link_changed(const std::string &peer, bool up, const std::string &why) {
    for (const auto &o : link_observers_) o(peer, up, why);
}

// This node's own words are tried before the peers', so a role that both hold gives this node.
// Each of them gives address_, even the identity in hex, which differs from the address when a
// uuid is configured beside a network. Without a network, other words give none.
std::optional<Uuid> Node::address_of(const std::string &word) const {
    if (answers_to(word) || word == to_hex(address_.data(), 32) || word == to_hex(identity().data(), 32))
        return address_;
    if (remote_) return remote_->address_of(word);
    return std::nullopt;
}

}  // namespace tb
