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
                            {"queue_depth", m->queue.size()}};
    }
    json peers = json::object();
    if (Network *net = node.network())
        for (const Network::LinkState &l : net->links()) peers[l.peer] = {{"up", l.up}, {"queued", l.queued}};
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
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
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

void MetricsResponder::loop() {
    struct Client {
        int fd;
        std::string request;
        std::string reply;
        size_t sent = 0;
        std::chrono::steady_clock::time_point until;
    };
    std::vector<Client> clients;
    while (!stop_) {
        std::vector<pollfd> fds;
        fds.push_back({listen_fd_, short(clients.size() < kMaxClients ? POLLIN : 0), 0});
        for (const Client &c : clients) fds.push_back({c.fd, short(c.reply.empty() ? POLLIN : POLLOUT), 0});
        fds.push_back({wake_fd_, POLLIN, 0});
        // Asleep until a request, a client's time running out or the stop: no ticks.
        int timeout = -1;
        auto now = std::chrono::steady_clock::now();
        for (const Client &c : clients) {
            long long ms = std::chrono::ceil<std::chrono::milliseconds>(c.until - now).count();
            int left = int(std::clamp<long long>(ms, 0, kClientTimeoutMs));
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        poll(fds.data(), fds.size(), timeout);
        now = std::chrono::steady_clock::now();
        const size_t polled = clients.size();  // those with an entry in fds; one accepted below has none
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) clients.push_back({fd, "", "", 0, now + std::chrono::milliseconds(kClientTimeoutMs)});
        }
        for (size_t i = 0; i < polled; i++) {
            Client &c = clients[i];
            bool done = now >= c.until || (fds[i + 1].revents & (POLLERR | POLLHUP | POLLNVAL));
            if (!done && c.reply.empty() && (fds[i + 1].revents & POLLIN)) {
                char buf[2048];
                ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) done = true;
                else c.request.append(buf, size_t(n));
                if (c.request.size() > kMaxRequest) done = true;
                else if (c.request.find("\r\n\r\n") != std::string::npos) {
                    bool get = c.request.rfind("GET ", 0) == 0;
                    std::string body = get ? prometheus_text(node_metrics(node_)) : "only GET\n";
                    c.reply = std::string(get ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 405 Method Not Allowed\r\n") +
                              "Content-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                }
            } else if (!done && !c.reply.empty() && (fds[i + 1].revents & POLLOUT)) {
                ssize_t n = send(c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
                if (n <= 0) done = true;
                else if ((c.sent += size_t(n)) == c.reply.size()) done = true;
            }
            if (done) {
                close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(clients, [](const Client &c) { return c.fd < 0; });
    }
    for (const Client &c : clients) close(c.fd);
}

}  // namespace tb
