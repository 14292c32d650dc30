#include "control/metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/named_thread.h"
#include "network/network.h"

namespace tb {

using nlohmann::json;

json node_metrics(Node &node) {
    json modules = json::object();
    for (const auto &m : node.modules()) {
        const ModuleCounters &c = m->counters;
        modules[m->name] = {{"received", c.received.load(std::memory_order_relaxed)},
                            {"sent", c.sent.load(std::memory_order_relaxed)},
                            {"dropped", c.dropped.load(std::memory_order_relaxed)},
                            {"handler_errors", c.handler_errors.load(std::memory_order_relaxed)},
                            {"queue_depth", m->queue.size()},
                            {"loop", m->frame ? "host" : "module"}};
    }
    json peers = json::object();
    if (Network *net = node.network())
        for (const Network::LinkState &l : net->links())
            peers[l.peer] = {{"up", l.up}, {"queued", l.queued}, {"handovers", l.handovers}};
    json events = json::object();
    for (const auto &[key, n] : node.audit().counts()) events[key] = n;
    return json{{"node", node.name()}, {"modules", modules}, {"peers", peers},
                {"dropped", node.drops()}, {"events", events}, {"store", node.store().stats().to_json()}};
}

namespace {

// A label value with Prometheus' escapes.
std::string label(const std::string &v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::string prometheus_text(const json &m) {
    std::string out;
    std::string node = "node=\"" + label(m["node"].get<std::string>()) + "\"";
    const std::pair<const char *, const char *> module_series[] = {
        {"received", "counter"}, {"sent", "counter"}, {"dropped", "counter"},
        {"handler_errors", "counter"}, {"queue_depth", "gauge"}};
    for (const auto &[field, type] : module_series) {
        std::string name = std::string("trustbus_module_") + field + (std::string(type) == "counter" ? "_total" : "");
        out += "# TYPE " + name + " " + type + "\n";
        for (const auto &[module, c] : m["modules"].items())
            out += name + "{" + node + ",module=\"" + label(module) + "\"} " + c[field].dump() + "\n";
    }
    out += "# TYPE trustbus_peer_up gauge\n";
    for (const auto &[peer, p] : m["peers"].items())
        out += "trustbus_peer_up{" + node + ",peer=\"" + label(peer) + "\"} " + (p["up"].get<bool>() ? "1" : "0") + "\n";
    out += "# TYPE trustbus_peer_queued gauge\n";
    for (const auto &[peer, p] : m["peers"].items())
        out += "trustbus_peer_queued{" + node + ",peer=\"" + label(peer) + "\"} " + p["queued"].dump() + "\n";
    out += "# TYPE trustbus_peer_handovers gauge\n";
    for (const auto &[peer, p] : m["peers"].items())
        out += "trustbus_peer_handovers{" + node + ",peer=\"" + label(peer) + "\"} " + p["handovers"].dump() + "\n";
    out += "# TYPE trustbus_dropped_total counter\ntrustbus_dropped_total{" + node + "} " + m["dropped"].dump() + "\n";
    out += "# TYPE trustbus_events_total counter\n";
    for (const auto &[key, n] : m["events"].items()) {
        size_t sp = key.find(' ');
        out += "trustbus_events_total{" + node + ",event=\"" + label(key.substr(0, sp)) + "\",outcome=\"" +
               label(sp == std::string::npos ? "" : key.substr(sp + 1)) + "\"} " + n.dump() + "\n";
    }
    const json store = m.value("store", json::object());
    for (const auto &[field, n] : store.items())
        out += "# TYPE trustbus_store_" + field + "_total counter\ntrustbus_store_" + field + "_total{" + node + "} " +
               n.dump() + "\n";
    return out;
}

MetricsResponder::MetricsResponder(Node &node, int port) : node_(node) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never beyond this machine
    addr.sin_port = htons(uint16_t(port));
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, kBacklog) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::string why = strerror(errno);
        if (listen_fd_ >= 0) close(listen_fd_);
        throw ConfigError("metrics_port " + std::to_string(port) + ": cannot listen on 127.0.0.1: " + why);
    }
    port_ = ntohs(addr.sin_port);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        std::string why = strerror(errno);
        close(listen_fd_);
        throw ConfigError("metrics_port " + std::to_string(port) + ": cannot make an eventfd: " + why);
    }
    thread_ = named_thread("metrics", [this] { loop(); });
}

MetricsResponder::~MetricsResponder() {
    stop_ = true;
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
    close(wake_fd_);
}

struct MetricsResponder::Client {
    int fd = -1;
    std::string request;
    std::string reply;  // empty until the request is whole: the connection is idle till then
    size_t sent = 0;
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point deadline() const {
        return accepted + std::chrono::milliseconds(reply.empty() ? kRequestTimeoutMs : kScrapeDeadlineMs);
    }
};

bool MetricsResponder::read_request(Client &c) {
    char buf[2048];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (n <= 0) return false;
        c.request.append(buf, size_t(n));
        if (c.request.size() > kMaxRequest) return false;
        if (c.request.find("\r\n\r\n") == std::string::npos) continue;
        bool get = c.request.rfind("GET ", 0) == 0;
        std::string body = get ? prometheus_text(node_metrics(node_)) : "only GET\n";
        c.reply = std::string(get ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 405 Method Not Allowed\r\n") +
                  "Content-Type: text/plain; version=0.0.4\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
        return write_reply(c);
    }
}

// False once the reply is out, or the connection failed: close it.
bool MetricsResponder::write_reply(Client &c) {
    while (c.sent < c.reply.size()) {
        ssize_t n = send(c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (n <= 0) return false;
        c.sent += size_t(n);
    }
    return false;
}

// Takes what waits in the backlog, a bounded number a turn. A scraper sends its request with
// its connect, so each new connection is read at once: answered, it is no longer idle, and no
// idle one accepted after it can push it out.
void MetricsResponder::accept_some(std::vector<Client> &clients) {
    for (size_t taken = 0; taken < 4 * kMaxClients; taken++) {
        if (clients.size() >= kMaxClients) {
            auto idle = clients.end();
            for (auto it = clients.begin(); it != clients.end(); ++it)
                if (it->reply.empty() && (idle == clients.end() || it->accepted < idle->accepted)) idle = it;
            if (idle == clients.end()) return;  // all are being answered: the backlog waits
            close(idle->fd);
            clients.erase(idle);
        }
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        Client c;
        c.fd = fd;
        c.accepted = std::chrono::steady_clock::now();
        if (read_request(c)) clients.push_back(std::move(c));
        else close(fd);
    }
}

void MetricsResponder::loop() {
    std::vector<Client> clients;
    while (!stop_) {
        bool busy = clients.size() >= kMaxClients &&
                    std::none_of(clients.begin(), clients.end(), [](const Client &c) { return c.reply.empty(); });
        std::vector<pollfd> fds;
        fds.push_back({listen_fd_, short(busy ? 0 : POLLIN), 0});
        for (const Client &c : clients) fds.push_back({c.fd, short(c.reply.empty() ? POLLIN : POLLOUT), 0});
        fds.push_back({wake_fd_, POLLIN, 0});
        // Asleep until a request, a client's time running out or the stop: no ticks.
        int timeout = -1;
        auto now = std::chrono::steady_clock::now();
        for (const Client &c : clients) {
            long long ms = std::chrono::ceil<std::chrono::milliseconds>(c.deadline() - now).count();
            int left = int(std::clamp<long long>(ms, 0, kScrapeDeadlineMs));
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        poll(fds.data(), fds.size(), timeout);
        now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < clients.size(); i++) {
            Client &c = clients[i];
            short ev = fds[i + 1].revents;
            bool keep = now < c.deadline() && !(ev & (POLLERR | POLLNVAL));
            if (keep && c.reply.empty() && (ev & (POLLIN | POLLHUP))) keep = read_request(c);
            else if (keep && !c.reply.empty() && (ev & POLLOUT)) keep = write_reply(c);
            else if (keep && (ev & POLLHUP)) keep = false;
            if (!keep) {
                close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(clients, [](const Client &c) { return c.fd < 0; });
        if (fds[0].revents & POLLIN) accept_some(clients);
    }
    for (const Client &c : clients) close(c.fd);
}

}  // namespace tb
