#include "control/control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "control/metrics.h"
#include "memory/thread_ctx.h"
#include "network/network.h"

namespace tb {

using nlohmann::json;

namespace {

constexpr size_t kEndedKept = 1024;
constexpr size_t kMaxLine = 16u << 20;

json record_json(const Format &f, const void *rec) { return to_json(f, rec); }

bool write_line(int fd, const json &j) {
    // Texts from records need not be UTF-8: replaced, never a throw.
    std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    size_t at = 0;
    while (at < s.size()) {
        ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

json error(const std::string &why) { return json{{"ok", false}, {"error", why}}; }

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

json message_to_json(const Message &m, const RouteTable &routes) {
    json j;
    j["type"] = m.type;
    j["subtype"] = m.subtype;
    j["route"] = m.route.route >= 0 ? json(routes.at(m.route.route).name) : json(nullptr);
    j["trace"] = m.route.trace;
    j["sender"] = to_hex(m.sender.data(), 32);
    j["records"] = json::array();
    for (const auto &r : m.records) j["records"].push_back(record_json(*r->fmt, r->data));
    j["expansions"] = json::array();
    for (const auto &e : m.expands)
        j["expansions"].push_back(
            {{"type", e->head.type}, {"subtype", e->head.subtype}, {"record", record_json(*e->box.fmt, e->box.data)}});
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
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(listen_fd_, 16) != 0 ||
        lstat(path.c_str(), &st) != 0) {
        close(listen_fd_);
        throw ConfigError(path + ": control socket cannot be made: " + strerror(errno));
    }
    socket_inode_ = st.st_ino;
    node_.add_end_observer([this](const std::string &, const Message &m) { on_end(m); });
    node_.add_send_observer([this](const std::string &module, const Message &m) { on_send(module, m); });
    node_.add_drop_observer([this](uint64_t trace, const std::string &reason) { on_drop(trace, reason); });
    acceptor_ = std::thread([this] { accept_loop(); });
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
    if (stop_.exchange(true)) return;
    shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : client_fds_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    for (auto &t : clients_)
        if (t.joinable()) t.join();
    close(listen_fd_);
    // Only our own socket goes: not a file someone put at the path since.
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == socket_inode_)
        unlink(path_.c_str());
}

void ControlServer::on_end(const Message &m) {
    json j = message_to_json(m, node_.routes());
    {
        std::lock_guard<std::mutex> lock(mu_);
        ended_.emplace_back(++ended_seq_, std::move(j));
        if (ended_.size() > kEndedKept) ended_.pop_front();
    }
    cv_.notify_all();
}

void ControlServer::on_drop(uint64_t trace, const std::string &reason) {
    if (!trace) return;  // a message no route took, answered as such by inject
    {
        std::lock_guard<std::mutex> lock(mu_);
        dropped_.emplace_back(++dropped_seq_, std::make_pair(trace, reason));
        if (dropped_.size() > kEndedKept) dropped_.pop_front();
    }
    cv_.notify_all();
}

void ControlServer::on_send(const std::string &module, const Message &m) {
    if (!m.route.trace) return;
    json j{{"module", module}, {"message", message_to_json(m, node_.routes())}};
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, fresh] = last_sent_.insert_or_assign(m.route.trace, std::move(j));
    (void)it;
    if (fresh) last_sent_order_.push_back(m.route.trace);
    if (last_sent_order_.size() > kEndedKept) {
        last_sent_.erase(last_sent_order_.front());
        last_sent_order_.pop_front();
    }
}

void ControlServer::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != geteuid() && cred.uid != 0)) {
            node_.log().host_notice("control socket: refused a client of uid " + std::to_string(cred.uid));
            close(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(mu_);
        client_fds_.push_back(fd);
        clients_.emplace_back([this, fd] { serve(fd); });
    }
}

void ControlServer::serve(int fd) {
    std::string buf;
    char chunk[4096];
    while (!stop_) {
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            json req;
            std::string why = parse_request(line, req);
            if (!why.empty()) {
                if (!write_line(fd, error(why))) goto done;
                continue;
            }
            if (req["op"] == "watch") {
                watch(fd);
                goto done;
            }
            json resp = answer(req, fd);
            thread_ctx().reclaim();
            if (!write_line(fd, resp)) goto done;
        }
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, size_t(n));
        if (buf.size() > kMaxLine) {  // a line that long is no request; say so and hang up
            write_line(fd,
                       error("request line longer than " + std::to_string(kMaxLine) + " bytes"));
            break;
        }
    }
done:
    std::lock_guard<std::mutex> lock(mu_);
    client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
    close(fd);
}

void ControlServer::watch(int fd) {
    uint64_t seen;
    {
        std::lock_guard<std::mutex> lock(mu_);
        seen = ended_seq_;
    }
    while (!stop_) {
        std::vector<json> out;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop_ || ended_seq_ > seen; });
            for (const auto &[seq, j] : ended_)
                if (seq > seen) out.push_back(j);
            seen = ended_seq_;
        }
        for (const auto &j : out)
            if (!write_line(fd, j)) return;
        // A watcher that hung up is noticed on the next write; poll for it meanwhile.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            char c;
            if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) return;
        }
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

json ControlServer::answer(const json &req, int fd) {
    try {
        return handle(req, fd);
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

json ControlServer::handle(const json &req, int) {
    std::string op = req["op"];
    if (op == "cmd" || op == "send") return inject(req);
    if (op.rfind("store_", 0) == 0) return store_op(req);
    if (op == "status") {
        return json{{"ok", true},
                    {"node", node_.name()},
                    {"uuid", to_hex(node_.identity().data(), 32)},
                    {"address", to_hex(node_.address().data(), 32)},
                    {"connected", node_.network() ? node_.network()->connected() : 0}};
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

json ControlServer::inject(const json &req) {
    if (wait_ms_of(req) < 0)
        return error("wait_ms: expected milliseconds from 0 to " + std::to_string(kMaxWaitMs));
    if (req.contains("from") && !req["from"].is_string()) return error("from: expected a text");
    const FormatRegistry &formats = node_.formats();
    std::unique_ptr<Message> m;
    if (req["op"] == "cmd") {
        if (!req.contains("name") || !req["name"].is_string()) return error("cmd needs a name");
        const Format *f = formats.find(576, 4);
        m = std::make_unique<Message>(576, 4);
        auto box = std::make_unique<RecordBox>(f, size_t(256));
        box->data = from_json(*f, json{{"name", req["name"]}, {"return_value", req.value("value", json(""))}},
                              box->arena, "cmd");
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
    uint64_t since, since_dropped;
    {
        std::lock_guard<std::mutex> lock(mu_);
        since = ended_seq_;
        since_dropped = dropped_seq_;
    }
    uint64_t trace = node_.inject(std::move(m), req.value("from", std::string("ctl")));
    if (!trace) return error("no route takes this message from " + req.value("from", std::string("ctl")));
    json resp{{"ok", true}, {"trace", trace}};
    int wait_ms = int(wait_ms_of(req));
    if (wait_ms <= 0) return resp;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::unique_lock<std::mutex> lock(mu_);
    std::string refused_at_ingress;
    for (;;) {
        for (const auto &[seq, j] : ended_)
            if (seq > since && j["trace"] == trace) {
                resp["ended"] = j;
                return resp;
            }
        // A drop here ends the road. A refusal at ingress may be of a peer's duplicate or
        // forgery while the road goes on: it answers only in place of a time-out.
        for (const auto &[seq, drop] : dropped_)
            if (seq > since_dropped && drop.first == trace) {
                if (drop.second.rfind(kRefusedAtIngress, 0) != 0) {
                    resp["dropped"] = drop.second;
                    return resp;
                }
                refused_at_ingress = drop.second;
            }
        if (stop_ || cv_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    if (!refused_at_ingress.empty()) {
        resp["dropped"] = refused_at_ingress;
        return resp;
    }
    resp["timeout"] = true;
    // Where it got to: the last message a module here sent for it.
    auto last = last_sent_.find(trace);
    if (last != last_sent_.end()) resp["last_sent"] = last->second;
    return resp;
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
            list.push_back({{"uuid", to_hex(e->head.uuid, 32)}, {"record", to_json(*f, e->record)}});
        return json{{"ok", true}, {"kind", f->struct_name}, {"records", list}};
    }
    if (op == "store_get") {
        EntryRef e = named_record(store, *f, req, why);
        if (!e) return error(why);
        return json{{"ok", true}, {"uuid", to_hex(e->head.uuid, 32)}, {"record", to_json(*f, e->record)}};
    }
    if (op == "store_put") {
        if (!req.contains("record")) return error("store_put needs a record");
        Arena scratch;
        void *rec = from_json(*f, req["record"], scratch, "record");
        EntryRef e = store.store(rec, f->type, f->subtype, nullptr);
        if (!e) return error("the record was not stored (the node's error log says why)");
        return json{{"ok", true}, {"uuid", to_hex(e->head.uuid, 32)}};
    }
    if (op == "store_delete") {
        EntryRef e = named_record(store, *f, req, why);
        if (!e) return error(why);
        Uuid id;
        std::memcpy(id.data(), e->head.uuid, 32);
        if (!store.remove(f->type, f->subtype, id, why)) return error("not deleted: " + why);
        return json{{"ok", true}, {"uuid", to_hex(id.data(), 32)}};
    }
    return error("unknown op '" + op + "'");
}

}  // namespace tb
