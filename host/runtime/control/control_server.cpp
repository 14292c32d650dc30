#include "control/control_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/named_thread.h"
#include "control/metrics.h"
#include "modules/thread_ctx.h"
#include "memory/trim.h"
#include "network/network.h"
#include "routing/ingress.h"

namespace tb {

using nlohmann::json;

namespace {

constexpr size_t kMaxLine = 16u << 20;

json record_json(const Format &f, const void *rec) { return to_json(f, rec); }

// Texts from records need not be UTF-8: replaced, never a throw.
std::string text_of(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json error(const std::string &why) { return json{{"ok", false}, {"error", why}}; }

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

constexpr int64_t kMaxWaitMs = 3600 * 1000;

// The request's wait in milliseconds (0 when absent), or -1 when it is not one.
int64_t wait_ms_of(const json &req) {
    if (!req.contains("wait_ms")) return 0;
    const json &w = req["wait_ms"];
    if (!w.is_number_integer() || w.get<int64_t>() < 0 || w.get<int64_t>() > kMaxWaitMs) return -1;
    return w.get<int64_t>();
}

// A kind named "T,S", [T, S], or by its struct name with or without "record_".
const Format *kind_of(const FormatRegistry &formats, const json &req, std::string &why) {
    if (req.contains("type") && req.contains("subtype") && req["type"].is_number_integer() &&
        req["subtype"].is_number_integer()) {
        const Format *f = formats.find(req["type"].get<int>(), req["subtype"].get<int>());
        if (!f) why = "no format description for that kind";
        return f;
    }
    if (req.contains("kind") && req["kind"].is_string()) {
        std::string k = req["kind"].get<std::string>();
        int t = 0, s = 0;
        char sep = 0;
        if (sscanf(k.c_str(), "%d%c%d", &t, &sep, &s) == 3) {
            if (const Format *f = formats.find(t, s)) return f;
        }
        for (const Format *f : formats.kinds())
            if (f->struct_name == k || f->struct_name == "record_" + k) return f;
        why = "unknown kind '" + k + "' (give TYPE,SUBTYPE or a record name)";
        return nullptr;
    }
    why = "missing kind";
    return nullptr;
}

}  // namespace

namespace {
// What the road decided, read off the message that ended it (`j`, as JSON): the first record,
// else the first expansion that means something, each by its route's end rules first and by
// its kind's description then.
std::string road_outcome(const Message &m, const json &j, const Route *route) {
    auto meaning = [route](const Format &f, const json &record) {
        if (route)
            for (const EndOutcome &o : route->outcomes)
                if (o.kind == Kind{f.type, f.subtype}) return o.rule.applied_to(record);
        return f.outcome_of(record);
    };
    std::string outcome = m.records.empty() ? std::string() : meaning(*m.records[0]->fmt, j["records"][0]);
    for (size_t i = 0; outcome.empty() && i < m.expands.size(); i++)
        outcome = meaning(*m.expands[i]->box.fmt, j["expansions"][i]["record"]);
    return outcome;
}
}  // namespace

json message_to_json(const Message &m, const RouteTable &routes) {
    json j;
    j["type"] = m.type;
    j["subtype"] = m.subtype;
    j["route"] = m.route.route >= 0 ? json(routes.at(m.route.route).name) : json(nullptr);
    j["trace"] = m.route.trace;
    // A trace is the number the route's first node gave it: only with its origin does it
    // name one request.
    j["origin"] = to_hex(m.route.origin.data(), 32);
    j["sender"] = to_hex(m.sender.data(), 32);
    j["records"] = json::array();
    for (const auto &r : m.records) j["records"].push_back(record_json(*r->fmt, r->data));
    j["expansions"] = json::array();
    for (const auto &e : m.expands)
        j["expansions"].push_back(
            {{"type", e->head.type}, {"subtype", e->head.subtype}, {"record", record_json(*e->box.fmt, e->box.data)}});
    std::string outcome = road_outcome(m, j, m.route.route >= 0 ? &routes.at(m.route.route) : nullptr);
    if (!outcome.empty()) j["outcome"] = outcome;
    return j;
}

ControlServer::ControlServer(Node &node, const std::string &path) : node_(node), path_(path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) throw ConfigError(path + ": control socket path too long");
    // The node holds its folder's instance lock, so a socket here is a stale one of an earlier
    // run. Anything else at this path is the operator's and stays.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw ConfigError(
                path + ": the control path exists and is not a socket; not removed, not started");
        unlink(path.c_str());
    }
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    mode_t old = umask(077);
    int rc = bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(listen_fd_, 128) != 0 ||
        lstat(path.c_str(), &st) != 0) {
        close(listen_fd_);
        throw ConfigError(path + ": control socket cannot be made: " + strerror(errno));
    }
    socket_inode_ = st.st_ino;
    set_nonblocking(listen_fd_);
    if (!io_.ok()) {
        int error = errno;
        close(listen_fd_);
        unlink(path.c_str());
        throw ConfigError(path + ": control socket's event loop cannot be made: " + strerror(error));
    }
    io_.watch(listen_fd_, EPOLLIN, uint64_t(listen_fd_));
    // Ended messages matter to watchers and waiters, sends and drops to waiters only.
    node_.add_end_observer([this](const std::string &, const Message &m) { on_end(m); }, &listeners_);
    node_.add_send_observer([this](const std::string &module, const Message &m) { on_send(module, m); }, &waits_);
    node_.add_drop_observer(
        [this](const Uuid &origin, uint64_t trace, const std::string &reason) { on_drop(origin, trace, reason); },
        &waits_);
    thread_ = named_thread("control", [this] { loop(); });
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    stop_.store(true, std::memory_order_release);
    io_.wake();
    if (thread_.joinable()) thread_.join();
    // What the node told as it stopped, then every wait still open: it ends here, unanswered.
    deliver_events();
    expire_waits(true);
    for (auto &[fd, c] : clients_) close(fd);
    clients_.clear();
    close(listen_fd_);
    // Only our own socket goes: not a file someone put at the path since.
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == socket_inode_)
        unlink(path_.c_str());
}

struct ControlServer::Client {
    int fd = -1;
    std::string in, out;
    bool watching = false;
    bool closing = false;        // answered its last; close once the answer is out
    uint64_t waiting_for = 0;    // the trace of a waiting request, answered later
    std::chrono::steady_clock::time_point deadline{};
    std::chrono::steady_clock::time_point last_active{};  // connected, sent bytes, or was answered
    bool idle() const { return !watching && !waiting_for && !closing && out.empty(); }
    uint32_t interest = 0;
};

void ControlServer::count_watcher(int delta) {
    watchers_.fetch_add(size_t(delta), std::memory_order_acq_rel);
    listeners_.fetch_add(size_t(delta), std::memory_order_acq_rel);
}

void ControlServer::count_wait(int delta) {
    waits_.fetch_add(size_t(delta), std::memory_order_acq_rel);
    listeners_.fetch_add(size_t(delta), std::memory_order_acq_rel);
}

// On a module's thread, only while someone listens (the node reads listeners_ first).
// Nothing is built unless someone wants this message.
void ControlServer::on_end(const Message &m) {
    uint64_t trace = ours(m.route.origin) ? m.route.trace : 0;
    {
        MutexLock lock(mu_);
        if (watchers_.load() == 0 && !(trace && waiting_.count(trace))) return;
    }
    std::string line = text_of(message_to_json(m, node_.routes()));
    {
        MutexLock lock(mu_);
        events_bytes_ += line.size();
        events_.emplace_back(trace, std::move(line));
        while (events_bytes_ > kMaxQueuedBytes && events_.size() > 1) {
            events_bytes_ -= events_.front().second.size();
            events_.pop_front();
            events_dropped_++;
        }
    }
    io_.wake();
}

// On the thread that dropped it, only while a request waits. Only a waiter hears of a drop.
void ControlServer::on_drop(const Uuid &origin, uint64_t trace, const std::string &reason) {
    if (!trace || !ours(origin)) return;
    {
        MutexLock lock(mu_);
        if (!waiting_.count(trace)) return;
        if (reason.rfind(kRefusedAtIngress, 0) == 0) {
            refused_at_ingress_[trace] = reason;
            return;
        }
        drops_.emplace_back(trace, reason);
    }
    io_.wake();
}

// On the sending module's thread, only while a request waits.
void ControlServer::on_send(const std::string &module, const Message &m) {
    if (!m.route.trace || !ours(m.route.origin)) return;
    {
        MutexLock lock(mu_);
        if (!waiting_.count(m.route.trace)) return;
    }
    LastSent last{module, m.clone()};
    MutexLock lock(mu_);
    if (waiting_.count(m.route.trace)) last_sent_[m.route.trace] = std::move(last);
}

void ControlServer::loop() {
    attach_thread(&node_);
    while (!stop_.load(std::memory_order_acquire)) {
        io_.wait(next_timeout(), [this](uint64_t tag, uint32_t events) {
            if (tag == EventLoop::kWoken) return;  // the loop's turn below does what it was woken for
            int fd = int(tag);
            if (fd == listen_fd_) return accept_all();
            if (auto it = clients_.find(fd); it != clients_.end()) {
                Client &c = *it->second;
                if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
                if (clients_.count(fd) && (events & EPOLLOUT) && flush(c)) update_interest(c);
            }
        });
        deliver_events();
        expire_waits();
        close_idle();
    }
}

// Milliseconds until the next wait runs out or an idle client's time is up; -1: none.
int ControlServer::next_timeout() const {
    auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto &[fd, c] : clients_) {
        if (c->waiting_for) next = std::min(next, c->deadline);
        else if (c->idle()) next = std::min(next, c->last_active + kIdleTimeout);
    }
    if (next == std::chrono::steady_clock::time_point::max()) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return int(std::clamp<long long>(ms, 0, 3600 * 1000));
}

void ControlServer::close_idle() {
    auto now = std::chrono::steady_clock::now();
    std::vector<int> late;
    for (const auto &[fd, c] : clients_)
        if (c->idle() && now - c->last_active >= kIdleTimeout) late.push_back(fd);
    for (int fd : late) close_client(fd);
}

// At the bound on clients: closes the one idle longest, so a new one can be served. False
// when every client is busy (waiting, watching or being answered).
bool ControlServer::make_room() {
    Client *oldest = nullptr;
    for (const auto &[fd, c] : clients_)
        if (c->idle() && (!oldest || c->last_active < oldest->last_active)) oldest = c.get();
    if (!oldest) return false;
    node_.refusals().notice("control idle", "control socket: " + std::to_string(kMaxClients) +
                                                " clients are connected, the bound: the one idle longest was let go");
    close_client(oldest->fd);
    return true;
}

void ControlServer::accept_all() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != geteuid() && cred.uid != 0)) {
            node_.refusals().notice("control uid", "control socket: refused a client of uid " + std::to_string(cred.uid));
            close(fd);
            continue;
        }
        if (clients_.size() >= kMaxClients && !make_room()) {
            node_.refusals().notice("control clients", "control socket: refused a client: " +
                                                           std::to_string(kMaxClients) +
                                                           " are connected, the bound, and none is idle");
            close(fd);
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->last_active = std::chrono::steady_clock::now();
        Client &ref = *c;
        clients_.emplace(fd, std::move(c));
        update_interest(ref);
    }
}

void ControlServer::update_interest(Client &c) {
    uint32_t want = (c.closing ? 0u : uint32_t(EPOLLIN)) | (c.out.empty() ? 0u : uint32_t(EPOLLOUT));
    if (want == c.interest && want != 0) return;
    if (c.interest == 0) io_.watch(c.fd, want, uint64_t(c.fd));
    else io_.change(c.fd, want, uint64_t(c.fd));
    c.interest = want ? want : EPOLLHUP;
}

void ControlServer::on_readable(Client &c) {
    char chunk[65536];
    for (;;) {
        ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            c.last_active = std::chrono::steady_clock::now();
            // A watcher sends nothing more; what it does send is not kept.
            if (!c.watching) c.in.append(chunk, size_t(n));
            if (c.in.size() > kMaxLine) {  // a line that long, or that much sent unasked for
                send_line(c, text_of(error(c.in.find('\n') == std::string::npos
                                               ? "request line longer than " + std::to_string(kMaxLine) + " bytes"
                                               : "more than " + std::to_string(kMaxLine) +
                                                     " bytes of requests sent ahead of their answers")));
                c.closing = true;
                c.in.clear();
                break;
            }
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // Hung up: what it asked before goes unanswered.
            return close_client(c.fd);
        }
        break;
    }
    process_lines(c);
    if (clients_.count(c.fd) && flush(c)) update_interest(c);
}

// Answers the complete lines in turn; a waiting request holds back the ones after it.
void ControlServer::process_lines(Client &c) {
    size_t nl;
    while (!c.closing && !c.watching && !c.waiting_for && (nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        json req;
        std::string why = parse_request(line, req);
        if (!why.empty()) {
            send_line(c, text_of(error(why)));
            continue;
        }
        if (req["op"] == "watch") {
            c.watching = true;
            count_watcher(1);
            c.in.clear();
            break;
        }
        std::optional<json> resp = answer(req, c);
        thread_ctx().reclaim();
        if (resp) send_line(c, text_of(*resp));
    }
}

void ControlServer::send_line(Client &c, std::string line) {
    if (c.out.size() + line.size() > kMaxClientOutput) {
        // A reader this slow is let go rather than kept at any cost.
        node_.refusals().notice("control slow", "control socket: a client that does not read was let go");
        c.out.clear();
        c.closing = true;
        return;
    }
    c.out += line;
    c.out += '\n';
    c.last_active = std::chrono::steady_clock::now();
}

// Writes what it can. False when the client was closed.
bool ControlServer::flush(Client &c) {
    if (!c.out.empty()) node_.log().settle();
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        close_client(c.fd);
        return false;
    }
    if (c.out.empty() && c.closing) {
        close_client(c.fd);
        return false;
    }
    if (c.out.capacity() > (1u << 20) && c.out.size() < 4096) {
        memory_freed(c.out.capacity());
        c.out.shrink_to_fit();
    }
    return true;
}

void ControlServer::close_client(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client &c = *it->second;
    if (c.watching) count_watcher(-1);
    if (c.waiting_for) {
        MutexLock lock(mu_);
        waiting_.erase(c.waiting_for);
        last_sent_.erase(c.waiting_for);
        refused_at_ingress_.erase(c.waiting_for);
        count_wait(-1);
    }
    io_.forget(fd);
    close(fd);
    memory_freed(c.in.capacity() + c.out.capacity());
    clients_.erase(it);
}

// Answers the client waiting for `trace`, if one still is, and reads on what it asked next.
void ControlServer::answer_waiter(uint64_t trace, const std::string &answer, std::vector<int> &touched) {
    int waiter = -1;
    {
        MutexLock lock(mu_);
        auto it = waiting_.find(trace);
        if (it == waiting_.end()) return;
        waiter = it->second;
        waiting_.erase(it);
        last_sent_.erase(trace);
        refused_at_ingress_.erase(trace);
        count_wait(-1);
    }
    auto it = clients_.find(waiter);
    if (it == clients_.end()) return;
    Client &c = *it->second;
    send_line(c, answer);
    c.waiting_for = 0;
    process_lines(c);
    touched.push_back(c.fd);
}

// Hands what ended (or was dropped) to whoever waits for it, and what ended to every watcher.
void ControlServer::deliver_events() {
    std::deque<std::pair<uint64_t, std::string>> events, drops;
    uint64_t dropped;
    {
        MutexLock lock(mu_);
        events.swap(events_);
        drops.swap(drops_);
        events_bytes_ = 0;
        dropped = std::exchange(events_dropped_, 0);
    }
    if (dropped)
        node_.refusals().notice("control events", "control socket: " + std::to_string(dropped) +
                                                      " ended message(s) not shown: watchers fell behind");
    std::vector<int> touched;
    for (auto &[trace, reason] : drops) {
        const char *outcome = reason.rfind(kNodeStopped, 0) == 0 ? "stopped" : "dropped";
        answer_waiter(trace, text_of(json{{"ok", true}, {"trace", trace}, {outcome, reason}}), touched);
    }
    for (auto &[trace, line] : events) {
        if (trace)
            answer_waiter(trace, "{\"ok\":true,\"trace\":" + std::to_string(trace) + ",\"ended\":" + line + "}",
                          touched);
        for (auto &[fd, c] : clients_)
            if (c->watching && !c->closing) {
                send_line(*c, line);
                touched.push_back(fd);
            }
    }
    for (int fd : touched)
        if (auto it = clients_.find(fd); it != clients_.end() && flush(*it->second)) update_interest(*it->second);
}

void ControlServer::expire_waits(bool node_stopped) {
    auto now = std::chrono::steady_clock::now();
    std::vector<int> late;
    for (auto &[fd, c] : clients_)
        if (c->waiting_for && (node_stopped || c->deadline <= now)) late.push_back(fd);
    for (int fd : late) {
        Client &c = *clients_.at(fd);
        json resp{{"ok", true}, {"trace", c.waiting_for}};
        {
            MutexLock lock(mu_);
            waiting_.erase(c.waiting_for);
            if (node_stopped) {
                resp["stopped"] = std::string(kNodeStopped) + "its route ended";
                refused_at_ingress_.erase(c.waiting_for);
            } else if (auto it = refused_at_ingress_.find(c.waiting_for); it != refused_at_ingress_.end()) {
                resp["dropped"] = it->second;
                refused_at_ingress_.erase(it);
            } else {
                resp["timeout"] = true;
            }
            // Where it got to: the last message a module here sent for it.
            if (auto it = last_sent_.find(c.waiting_for); it != last_sent_.end()) {
                resp["last_sent"] = {{"module", it->second.module},
                                     {"message", message_to_json(*it->second.message, node_.routes())}};
                last_sent_.erase(it);
            }
            count_wait(-1);
        }
        c.waiting_for = 0;
        send_line(c, text_of(resp));
        if (!node_stopped) process_lines(c);
        if (clients_.count(fd) && flush(c)) update_interest(c);
    }
}

// A request is a JSON object with a text "op"; anything else is answered with why not.
std::string ControlServer::parse_request(const std::string &line, json &req) {
    try {
        req = json::parse(line);
    } catch (const json::exception &e) {
        return std::string("not JSON: ") + e.what();
    }
    if (!req.is_object())
        return "expected a JSON object {\"op\": ...}, got " + std::string(req.type_name());
    if (!req.contains("op")) return "missing op";
    if (!req["op"].is_string())
        return "op: expected a text, got " + std::string(req["op"].type_name());
    return "";
}

std::optional<json> ControlServer::answer(const json &req, Client &c) {
    try {
        return handle(req, c);
    } catch (const std::bad_alloc &) {
        return error("out of memory");
    } catch (const json::type_error &e) {
        // A field of the wrong type, met where the handler reads it.
        return error(std::string("a field has the wrong type: ") + e.what());
    } catch (const std::exception &e) {
        return error(e.what());
    } catch (...) {
        return error("the request failed");
    }
}

std::optional<json> ControlServer::handle(const json &req, Client &c) {
    std::string op = req["op"];
    if (op == "cmd" || op == "send") return inject(req, c);
    if (op == "store_backup") return store_backup(req);
    if (op.rfind("store_", 0) == 0) return store_op(req);
    if (op == "status") {
        // Which peer each role's steps go to now (one server of several, kept while it is up).
        json roles = json::object();
        if (Network *net = node_.network())
            for (const Network::RoleChoice &r : net->role_choices())
                roles[r.role] = {{"peer", r.peer}, {"up", r.up}};
        return json{{"ok", true},
                    {"node", node_.name()},
                    {"uuid", to_hex(node_.identity().data(), 32)},
                    {"address", to_hex(node_.address().data(), 32)},
                    {"connected", node_.remote() ? node_.remote()->connected() : 0},
                    {"peers", configured_peers(node_.config().network)},
                    {"roles", roles}};
    }
    if (op == "metrics") return json{{"ok", true}, {"metrics", node_metrics(node_)}};
    if (op == "logs") {
        json j{{"ok", true}};
        j["events"] = node_.log().captured_events();
        j["audit"] = node_.log().captured(LogStream::Audit);
        j["error"] = node_.log().captured(LogStream::Error);
        return j;
    }
    return error("unknown op '" + op + "'");
}

// The peers the configuration names, as tools show them: name, address and "uuid".
json ControlServer::configured_peers(const json &network) {
    json out = json::array();
    if (!network.is_object() || !network.contains("peers") || !network["peers"].is_array()) return out;
    for (const json &p : network["peers"]) {
        if (!p.is_object()) continue;
        std::string address = p.value("fingerprint", std::string());
        out.push_back({{"name", p.value("name", std::string())}, {"address", address},
                       {"uuid", p.value("uuid", address)}});
    }
    return out;
}

std::optional<json> ControlServer::inject(const json &req, Client &c) {
    // Its modules take nothing more: a message now would wait for nobody.
    if (node_.stopping()) return error("the node is stopping");
    if (wait_ms_of(req) < 0)
        return error("wait_ms: expected milliseconds from 0 to " + std::to_string(kMaxWaitMs));
    if (req.contains("from") && !req["from"].is_string()) return error("from: expected a text");
    const FormatRegistry &formats = node_.formats();
    std::unique_ptr<Message> m;
    if (req["op"] == "cmd") {
        if (!req.contains("name") || !req["name"].is_string()) return error("cmd needs a name");
        const Format *f = formats.command_kind();
        if (!f) return error("cmd: no format description declares a command kind");
        m = std::make_unique<Message>(f->type, f->subtype);
        auto box = std::make_unique<RecordBox>(f, size_t(256));
        json record{{f->fields[size_t(f->command_word_field)].name, req["name"]},
                    {f->fields[size_t(f->command_text_field)].name, req.value("value", json(""))}};
        box->data = from_json(*f, record, box->arena, "cmd");
        m->records.push_back(std::move(box));
    } else {
        std::string why;
        const Format *f = kind_of(formats, req, why);
        if (!f) return error(why);
        m = std::make_unique<Message>(f->type, f->subtype);
        if (req.contains("record")) {
            auto box = std::make_unique<RecordBox>(f, size_t(256));
            box->data = from_json(*f, req["record"], box->arena, "record");
            m->records.push_back(std::move(box));
        }
        for (const auto &e : req.value("expansions", json::array())) {
            const Format *ef = kind_of(formats, e, why);
            if (!ef) return error("expansion: " + why);
            auto box = std::make_unique<ExpandBox>(ef, size_t(256));
            box->box.data = from_json(*ef, e.value("record", json::object()), box->box.arena, "expansion");
            box->fill_head();
            m->expands.push_back(std::move(box));
        }
    }
    m->sender = node_.identity();
    int64_t wait_ms = wait_ms_of(req);
    // The waiter is in place before the message can end.
    uint64_t trace = node_.reserve_trace();
    if (wait_ms > 0) {
        MutexLock lock(mu_);
        waiting_[trace] = c.fd;
        count_wait(1);
    }
    std::string from = req.value("from", std::string("ctl"));
    if (!node_.inject(std::move(m), from, trace)) {
        if (wait_ms > 0) {
            MutexLock lock(mu_);
            waiting_.erase(trace);
            count_wait(-1);
        }
        return error("no route takes this message from " + from);
    }
    if (wait_ms <= 0) return json{{"ok", true}, {"trace", trace}};
    c.waiting_for = trace;
    c.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    return std::nullopt;
}

namespace {

// The record a store_get or store_delete names: by `uuid`, or by `field` and `value`. Null,
// with `why`, when the request names none.
EntryRef named_record(RecordStore &store, const Format &f, const json &req, std::string &why) {
    std::string raw;
    if (req.contains("uuid")) {
        if (!from_hex(req["uuid"].get<std::string>(), raw) || raw.size() != 32) {
            why = "uuid: expected 64 hex digits";
            return nullptr;
        }
        EntryRef e = store.find(reinterpret_cast<const uint8_t *>(raw.data()), f.type, f.subtype);
        if (!e) why = "no such record";
        return e;
    }
    if (!req.contains("field") || !req.contains("value")) {
        why = req["op"].get<std::string>() + " needs a uuid, or a field and a value";
        return nullptr;
    }
    std::string field = req["field"], value = req["value"];
    int idx = f.field_index(field);
    if (idx < 0) {
        why = f.struct_name + " has no field '" + field + "'";
        return nullptr;
    }
    const Field &fl = f.fields[size_t(idx)];
    int number = 0;
    const void *v = value.c_str();
    if (fl.kind == FieldKind::Bytes) {
        if (!from_hex(value, raw) || raw.size() != fl.size) {
            why = field + ": expected hex bytes";
            return nullptr;
        }
        v = raw.data();
    } else if (fl.kind == FieldKind::Int) {
        size_t used = 0;
        try {
            number = std::stoi(value, &used);
        } catch (const std::exception &) {
            used = 0;
        }
        if (used == 0 || used != value.size()) {
            why = field + ": expected an integer";
            return nullptr;
        }
        v = &number;
    }
    EntryRef e = store.find_first(f.type, f.subtype, field.c_str(), v);
    if (!e) why = "no such record";
    return e;
}

}  // namespace

// The copy is written by the node, as its own user, where the request says: an absolute path
// (trustbusctl makes one of what it is given), a file that does not exist yet.
json ControlServer::store_backup(const json &req) {
    if (!req.contains("file") || !req["file"].is_string() || req["file"].get<std::string>().empty() ||
        req["file"].get<std::string>()[0] != '/')
        return error("store_backup needs a file: an absolute path");
    std::string file = req["file"], why;
    long long records = 0;
    if (!node_.store().backup(file, records, why)) return error("no backup: " + why);
    node_.log().host_line("notice", "store: backed up to " + file + " (" + std::to_string(records) + " records)");
    return json{{"ok", true}, {"file", file}, {"records", records}};
}

json ControlServer::store_op(const json &req) {
    std::string why;
    const Format *f = kind_of(node_.formats(), req, why);
    if (!f) return error(why);
    RecordStore &store = node_.store();
    std::string op = req["op"];
    // Entries are shared versions: holding one keeps it alive however often it is replaced.
    if (op == "store_list") {
        json list = json::array();
        for (const EntryRef &e : store.list(f->type, f->subtype))
            list.push_back({{"uuid", to_hex(e->uuid().data(), 32)}, {"record", to_json(*f, e->record())}});
        return json{{"ok", true}, {"kind", f->struct_name}, {"records", list}};
    }
    if (op == "store_get") {
        EntryRef e = named_record(store, *f, req, why);
        if (!e) return error(why);
        return json{{"ok", true}, {"uuid", to_hex(e->uuid().data(), 32)}, {"record", to_json(*f, e->record())}};
    }
    if (op == "store_put") {
        if (!req.contains("record")) return error("store_put needs a record");
        Arena scratch;
        void *rec = from_json(*f, req["record"], scratch, "record");
        EntryRef e = store.store(rec, f->type, f->subtype, nullptr);
        if (!e) return error("the record was not stored (the node's error log says why)");
        return json{{"ok", true}, {"uuid", to_hex(e->uuid().data(), 32)}};
    }
    if (op == "store_delete") {
        EntryRef e = named_record(store, *f, req, why);
        if (!e) return error(why);
        Uuid id = e->uuid();
        if (!store.remove(f->type, f->subtype, id, why)) return error("not deleted: " + why);
        return json{{"ok", true}, {"uuid", to_hex(id.data(), 32)}};
    }
    return error("unknown op '" + op + "'");
}

}  // namespace tb
