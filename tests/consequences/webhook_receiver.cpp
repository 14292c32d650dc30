/*
 * Runs a small HTTP server on one thread of its own, which takes connections one after another and
 * closes each after a single request. The constructor binds the port before it starts the thread,
 * so port() is valid at once. Each complete request becomes a Delivery under the mutex, and
 * deliveries() hands the test a copy of the list. The flags for refusing and stopping are atomics,
 * set from the test's thread and read by the serving one.
 */
#include "webhook_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tbtest {

WebhookReceiver::WebhookReceiver() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0, so the kernel picks a free port; getsockname below reads back which.
    bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listen_fd_, 16);
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

WebhookReceiver::~WebhookReceiver() {
    stopping_ = true;
    // The thread polls and accepts on listen_fd_, so it must have ended before the descriptor is
    // closed.
    thread_.join();
    close(listen_fd_);
}

std::vector<Delivery> WebhookReceiver::deliveries() {
    std::lock_guard<std::mutex> lock(mu_);
    return deliveries_;
}

void WebhookReceiver::serve() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop see stopping_ even when nobody connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        answer(fd);
        close(fd);
    }
}

// Reads one request: its headers, then as many body bytes as Content-Length says.
void WebhookReceiver::answer(int fd) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos, length = 0;
    for (int rounds = 0; rounds < 1000; rounds++) {
        if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
            std::string head = in.substr(0, head_end);
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            size_t at = head.find("content-length:");
            // 15 is the length of "content-length:"; stoul skips the space after it. Without the
            // header, length stays 0.
            if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
        }
        if (head_end != std::string::npos && in.size() >= head_end + 4 + length) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, size_t(n));
    }
    if (head_end == std::string::npos) return;
    Delivery d;
    std::string lower = in.substr(0, head_end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.find("x-trustbus-signature:");
    if (at != std::string::npos) {
        // Lowering the case keeps every offset, so a position found in `lower` cuts the value from
        // `in` with its own case. 21 is the length of the header's name and colon.
        size_t from = in.find_first_not_of(' ', at + 21), to = in.find("\r\n", at);
        d.signature = in.substr(from, to - from);
    }
    d.body = in.substr(head_end + 4, length);
    d.accepted = !refusing_;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Kept before the reply is sent, so a sender that has its answer finds the delivery
        // already listed.
        deliveries_.push_back(d);
    }
    std::string reply = d.accepted ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                   : "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace tbtest
