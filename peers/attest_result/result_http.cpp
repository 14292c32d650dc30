/*
 * Serves attestation tokens and one public key over HTTP from a single background thread. start
 * opens the loopback socket and an eventfd, then launches serve, which accepts a connection, lets
 * answer read and reply to it, and closes it before taking the next. publish runs on the caller's
 * thread and shares only the token map with serve, under mu_; the key and the descriptors are set
 * before the thread starts and stay unchanged while it runs. The destructor wakes the thread
 * through the eventfd and joins it.
 */
#include "result_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace peer {

namespace {

constexpr size_t kMaxRequest = 2048;
constexpr int kReadTimeoutMs = 2000;
constexpr size_t kMaxNodes = 1 << 20;

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that has gone
// into an error return, where SIGPIPE could end the whole process. After an error the rest is
// dropped.
void send_all(int fd, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
    }
}

std::string response(int code, const char *reason, const char *type, const std::string &body) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

std::unique_ptr<ResultHttp> ResultHttp::start(int port, std::string public_key_pem, std::string &why) {
    std::unique_ptr<ResultHttp> h(new ResultHttp);
    h->public_key_pem_ = std::move(public_key_pem);
    h->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    h->stop_fd_ = eventfd(0, EFD_CLOEXEC);
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // getsockname comes last because it overwrites `a` with the bound address, which holds the
    // real port when 0 was asked for. On a failure h's destructor closes whichever descriptors
    // were opened; there is no thread to join yet.
    if (h->listen_fd_ < 0 || h->stop_fd_ < 0 ||
        setsockopt(h->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(h->listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(h->listen_fd_, 16) != 0 ||
        getsockname(h->listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        why = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return nullptr;
    }
    h->port_ = ntohs(a.sin_port);
    printf("attest_result: serving results on http://127.0.0.1:%d/results/\n", h->port_);
    h->thread_ = std::thread([p = h.get()] { p->serve(); });
    return h;
}

ResultHttp::~ResultHttp() {
    if (thread_.joinable()) {
        // Any nonzero count makes the eventfd readable and ends the poll in serve. The join must
        // come before the closes, or the thread could poll a descriptor already closed or reused.
        uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
}

void ResultHttp::publish(const std::string &node, const std::string &token) {
    std::lock_guard<std::mutex> lock(mu_);
    // At the limit a known node's token is still replaced, but a new node's is dropped.
    if (tokens_.size() < kMaxNodes || tokens_.count(node)) tokens_[node] = token;
}

void ResultHttp::serve() {
    for (;;) {
        // Built anew each round so that revents starts at zero: after EINTR neither test below
        // holds and the loop polls again.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        close(fd);
    }
}

std::string ResultHttp::body_for(const std::string &path, const char *&type) {
    type = "text/plain";
    if (path == "/results-key") return public_key_pem_;
    const std::string prefix = "/results/";
    if (path.rfind(prefix, 0) != 0) return "";
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tokens_.find(path.substr(prefix.size()));
    if (it == tokens_.end()) return "";
    type = "application/eat+jwt";
    // The copy is made while the lock is held, so a later publish cannot change the text being
    // sent.
    return it->second;
}

// Reads the request line within the time and size bounds and answers it.
void ResultHttp::answer(int fd) {
    std::string request;
    // One deadline covers the whole request, so a client that sends a byte at a time cannot keep
    // extending its hold on the only thread.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, size_t(n));
    }
    // For "GET /results-key HTTP/1.1" sp1 is 3 and sp2 is 16, so the path is the 12 characters
    // from 4. With no first space, sp2 is npos too and the request gets a 400.
    size_t sp1 = request.find(' '), sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || request.compare(0, sp1, "GET") != 0) {
        send_all(fd, response(400, "Bad Request", "text/plain", "only GET /results/NODE_UUID and GET /results-key\n"));
        return;
    }
    const char *type = nullptr;
    std::string body = body_for(request.substr(sp1 + 1, sp2 - sp1 - 1), type);
    send_all(fd, body.empty() ? response(404, "Not Found", "text/plain", "no such result\n")
                              : response(200, "OK", type, body));
}

}  // namespace peer
