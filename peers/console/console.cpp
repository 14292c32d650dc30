// console: the operator's console on the server (docs/console.md). An HTTP API and a web page,
// served by the node's HTTP server on threads of its own (host/http): the fleet's standing from the attestation
// records, nodes' histories and evidence, pending enrollments, the audit journal as pages and
// as a live stream, the node's metrics; operators approve pending keys and revoke enrolled ones,
// which this module does with the registry's own commands ("node_approve", "node_revoke"), each
// on a route that starts from it and comes back to it.
// para: {"listen": "127.0.0.1:8443", "tls": {"cert": "console.crt", "key": "console.key"} | false,
//        "tokens_file": "console_tokens", "clients": [{"name", "role", "fingerprint"}],
//        "threads": 2, "max_connections": 64, "max_body_bytes": 16384, "max_header_bytes": 8192,
//        "max_stream_clients": 8, "max_stream_backlog": 1048576, "request_timeout_ms": 10000,
//        "heartbeat_s": 25, "approve_timeout_ms": 5000, "max_approvals": 16}
#include <algorithm>
#include <array>
#include <climits>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <module_frame.h>
#include <record_kinds.h>

#include "access.h"
#include "fleet_api.h"
#include "http_server.h"
#include "peer_support.h"

namespace {

using nlohmann::json;
using Road = std::array<BYTE, 32>;

// Operators' commands in flight (approvals, revocations): the road each went out on, and who
// waits for its answer.
class NodeCommands {
public:
    void configure(int timeout_ms, size_t max) {
        timeout_ms_ = timeout_ms;
        max_ = max;
    }

    // On a server thread: sends `command` about the node `uuid` and arms its time-out.
    void start(void *sub_proc, tb::http::Server &server, const char *command, const std::string &uuid,
               std::function<void(std::string)> done) {
        auto cmd = static_cast<record_GENERAL_RETURN_STRING *>(Talloc0(sizeof(record_GENERAL_RETURN_STRING)));
        void *msg = cmd ? message_create(DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, nullptr) : nullptr;
        if (!msg) return done("refused: out of memory");
        cmd->name = dup_str(command, 0);
        cmd->return_value = dup_str(uuid.c_str(), 0);
        Road road{};
        if (message_add_record(msg, cmd) < 0 || message_get_road(msg, road.data()) != 0)
            return done("refused: the command could not be made");
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (waiting_.size() >= max_)
                return done("refused: " + std::to_string(max_) + " operators' commands are in flight already");
            waiting_[road] = std::move(done);
        }
        if (ex_module_sendmsg(sub_proc, msg) < 0) return finish(road, "refused: the command could not be sent");
        server.after(timeout_ms_, [this, road] { finish(road, ""); });
    }

    // The answer (or, empty, the time-out) for the command on `road`; the first one counts.
    void finish(const Road &road, const std::string &outcome) {
        std::function<void(std::string)> done;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = waiting_.find(road);
            if (it == waiting_.end()) return;
            done = std::move(it->second);
            waiting_.erase(it);
        }
        done(outcome);
    }

private:
    std::mutex mu_;
    std::map<Road, std::function<void(std::string)>> waiting_;
    int timeout_ms_ = 5000;
    size_t max_ = 16;
};

struct Console {
    console::Access access;
    console::FleetApi api;
    tb::http::Settings settings;
    NodeCommands commands;
    std::unique_ptr<tb::http::Server> server;
    std::thread follower;
    void *sub_proc = nullptr;

    ~Console() {
        // The node has stopped by now (its journal closed), so the follower has returned.
        if (follower.joinable()) follower.join();
        server.reset();
    }
};
Console *the_console = nullptr;
std::unique_ptr<Console> owned_console;

// Entries of the audit journal (tb_audit_read's text) as a stream gives them: number, JSON.
tb::http::Entries journal_entries(const char *text) {
    tb::http::Entries entries;
    if (text)
        for (const json &e : json::parse(text, nullptr, false)) entries.emplace_back(e.value("seq", 0ull), e.dump());
    return entries;
}

// Entries from before its start a stream client may ask for.
constexpr unsigned long long kStreamBacklog = 1000;

// What a new stream client gets first: at most kStreamBacklog entries from before, so that a
// client that asks for older ones starts there and what it gets fits its bound. The read goes
// up to the newest entry, so that what is published from here on follows it without a gap.
tb::http::Entries stream_backlog(unsigned long long &after) {
    unsigned long long last = 0;
    tb_audit_read(ULLONG_MAX, 0, &last);
    if (last > kStreamBacklog && after < last - kStreamBacklog) after = last - kStreamBacklog;
    return journal_entries(tb_audit_read(after, int(kStreamBacklog), nullptr));
}

// Follows the audit journal and hands what comes to the stream clients.
void follow_journal(Console &c) {
    tb_thread_attach(c.sub_proc);
    unsigned long long last = 0;
    tb_audit_read(ULLONG_MAX, 0, &last);
    while (tb_audit_wait(last, -1) == 1) {
        unsigned long long newest = 0;  // more may have come than one read takes: go on from the last one read
        // With no stream client, what came is passed over unread: a client that starts counts
        // itself before it reads its backlog, which so reaches at least the newest read here.
        tb_audit_read(ULLONG_MAX, 0, &newest);
        if (c.server->stream_clients() == 0) {
            tb_thread_reclaim();
            last = newest;
            continue;
        }
        tb::http::Entries entries = journal_entries(tb_audit_read(last, 1000, &newest));
        tb_thread_reclaim();
        if (entries.empty()) {
            last = newest;  // what was numbered is no longer kept
        } else {
            last = entries.back().first;
            c.server->publish(entries);
        }
    }
}

std::string printable(const std::string &text, size_t max) {
    std::string out = text.substr(0, max);
    for (char &c : out)
        if (c < ' ' || c > '~') c = '?';
    return text.size() > max ? out + "..." : out;
}

// Every request, once answered, with its caller, into the audit journal.
void audit_request(const tb::http::Request &r, int status) {
    std::string who = r.who ? r.who->name + " (" + r.who->role + ", " + r.who->via + ")" : "nobody";
    if (!r.who && !r.refusal.empty()) who += " (" + r.refusal + ")";
    print_velkaudit("console: %s %s %d for %s from %s", printable(r.method, 16).c_str(),
                    printable(r.target, 200).c_str(), status, who.c_str(), r.remote.c_str());
}

// A pinned certificate names the caller; otherwise its bearer token does.
void identify(const console::Access &access, tb::http::Request &r, SSL *tls, const std::string &authorization) {
    auto caller = [](const console::Identity &i) { return tb::http::Caller{i.name, console::role_name(i.role), i.via}; };
    std::string fingerprint;
    if (auto who = access.by_certificate(tls, fingerprint)) {
        r.who = caller(*who);
        return;
    }
    if (!authorization.empty()) {
        if (auto who = access.by_token(authorization)) r.who = caller(*who);
        else r.refusal = "a token this console does not know";
    }
    if (!r.who && !fingerprint.empty())
        r.refusal = "a client certificate whose key is not pinned: " + fingerprint.substr(0, 16) + "...";
}

// What the server asks of the console: the node's threads, the callers, the audit journal.
tb::http::Hooks server_hooks(Console &c) {
    tb::http::Hooks h;
    h.thread_start = [&c] { tb_thread_attach(c.sub_proc); };
    h.work_done = [] { tb_thread_reclaim(); };  // nothing the host gave a handler outlives it
    h.identify = [&c](tb::http::Request &r, SSL *tls, const std::string &authorization) {
        identify(c.access, r, tls, authorization);
    };
    h.answered = audit_request;
    h.notice = [](const std::string &line) { print_velkaudit("console: %s", line.c_str()); };
    h.backlog = stream_backlog;
    return h;
}

bool is_node_command(const char *name) {
    return name && (Strcmp(name, "node_approve") == 0 || Strcmp(name, "node_revoke") == 0);
}

// A command's answer: it comes back with its text replaced by the outcome.
int on_command(void *sub_proc, void *msg) {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&cmd), 0);
    Road road{};
    if (the_console && cmd && is_node_command(cmd->name) && message_get_road(msg, road.data()) == 0)
        the_console->commands.finish(road, cmd->return_value ? cmd->return_value : "");
    return ex_module_sendmsg(sub_proc, msg);
}

const struct frame_rule rules[] = {{DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, on_command}};
const struct frame_table table = PEER_FRAME_TABLE(rules);

bool read_settings(const json &p, Console &c) {
    static const std::vector<std::string> known = {
        "listen", "tls", "tokens_file", "clients", "threads", "max_connections", "max_body_bytes", "max_header_bytes",
        "max_stream_clients", "max_stream_backlog", "request_timeout_ms", "heartbeat_s", "approve_timeout_ms",
        "max_approvals"};
    if (!peer::para_known(p, "console", known)) return false;
    tb::http::Settings &s = c.settings;
    s.server_name = "trustbus-console";
    s.stream_event = "audit";
    std::string listen;
    if (!peer::para_text(p, "console", "listen", "127.0.0.1:8443", listen)) return false;
    size_t colon = listen.rfind(':');
    long long port = -1;
    if (colon != std::string::npos && colon + 1 < listen.size() && listen.size() - colon <= 6 &&
        std::all_of(listen.begin() + long(colon) + 1, listen.end(), ::isdigit))
        port = std::stoll(listen.substr(colon + 1));
    if (port < 0 || port > 65535) {
        print_velkerr("console: para field 'listen': '%s': expected ADDRESS:PORT", listen.c_str());
        return false;
    }
    s.host = listen.substr(0, colon);
    if (s.host.size() > 2 && s.host.front() == '[' && s.host.back() == ']') s.host = s.host.substr(1, s.host.size() - 2);
    s.port = int(port);
    json tls = p.value("tls", json(nullptr));
    if (tls.is_boolean() && !tls.get<bool>()) {
        // Plain HTTP only where nothing but this machine reaches it: a reverse proxy's back end.
        s.tls = false;
        if (s.host != "127.0.0.1" && s.host != "::1" && s.host != "localhost") {
            print_velkerr("console: para field 'tls': false is allowed on a loopback address only, not %s", s.host.c_str());
            return false;
        }
    } else if (tls.is_object() && tls.contains("cert") && tls.contains("key") && tls["cert"].is_string() &&
               tls["key"].is_string()) {
        s.cert_file = peer::para_path(json{{"f", tls["cert"]}, {"base_dir", p.value("base_dir", ".")}}, "f", "");
        s.key_file = peer::para_path(json{{"f", tls["key"]}, {"base_dir", p.value("base_dir", ".")}}, "f", "");
    } else {
        print_velkerr("console: para field 'tls': expected {\"cert\": FILE, \"key\": FILE}, or false behind a proxy");
        return false;
    }
    struct Bound {
        const char *key;
        long long min, max;
        int *out;
    } bounds[] = {
        {"threads", 1, 64, &s.threads},
        {"max_connections", 1, 100000, &s.max_connections},
        {"max_body_bytes", 0, 16 << 20, &s.max_body_bytes},
        {"max_header_bytes", 1024, 1 << 20, &s.max_header_bytes},
        {"max_stream_clients", 0, 10000, &s.max_stream_clients},
        {"max_stream_backlog", 4096, 1 << 30, &s.max_stream_backlog},
        {"request_timeout_ms", 100, 3600000, &s.request_timeout_ms},
        {"heartbeat_s", 1, 3600, &s.heartbeat_s},
    };
    for (const Bound &b : bounds) {
        long long v = 0;
        if (!peer::para_integer(p, "console", b.key, b.min, b.max, *b.out, v)) return false;
        *b.out = int(v);
    }
    long long approve_ms = 0, max_approvals = 0;
    if (!peer::para_integer(p, "console", "approve_timeout_ms", 100, 600000, 5000, approve_ms) ||
        !peer::para_integer(p, "console", "max_approvals", 1, 1024, 16, max_approvals))
        return false;
    c.commands.configure(int(approve_ms), size_t(max_approvals));
    std::string tokens = p.contains("tokens_file") ? peer::para_path(p, "tokens_file", "") : "";
    if (tokens.empty() && !p.value("clients", json::array()).size()) {
        print_velkerr("console: para: neither 'tokens_file' nor 'clients': nobody could use the console");
        return false;
    }
    std::string error;
    if (!c.access.load(tokens, p.value("clients", json::array()), error) || !c.api.load(error)) {
        print_velkerr("console: %s", error.c_str());
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

TB_EXPORT int console_init(void *sub_proc, void *para) {
    auto c = std::make_unique<Console>();
    c->sub_proc = sub_proc;
    if (!read_settings(peer::para_of(para), *c)) return TB_EINVAL;
    Console *raw = c.get();
    c->api.set_commander([raw](const char *command, const std::string &uuid, std::function<void(std::string)> done) {
        raw->commands.start(raw->sub_proc, *raw->server, command, uuid, std::move(done));
    });
    try {
        c->settings.ask_client_certificate = c->access.has_clients();
        c->server = std::make_unique<tb::http::Server>(
            c->settings, server_hooks(*c),
            [raw](const tb::http::Request &r, tb::http::Reply reply) { raw->api.handle(r, reply); });
    } catch (const std::exception &e) {
        print_velkerr("console: %s", e.what());
        return TB_EINVAL;
    }
    owned_console = std::move(c);
    return 0;
}

TB_EXPORT int console_start(void *sub_proc, void *) {
    Console &c = *owned_console;
    c.server->start();
    c.follower = std::thread([&c] { follow_journal(c); });
    the_console = &c;
    printf("console: listening on %s://%s:%d/\n", c.settings.tls ? "https" : "http",
           c.settings.host.find(':') != std::string::npos ? ("[" + c.settings.host + "]").c_str() : c.settings.host.c_str(),
           c.server->port());
    fflush(stdout);
    return module_frame_run(sub_proc, &table);
}

}  // extern "C"
