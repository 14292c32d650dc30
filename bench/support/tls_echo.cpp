/*
 * Runs a TLS server inside the benchmark's own process: an acceptor thread gives each connection a
 * thread, which reads fixed-size requests and answers each with the same prebuilt frame. While
 * those threads run, mu_ guards the descriptors, the thread list and the CPU accounting. Stopping
 * depends on order: the acceptor ends first, then the connections are shut down, and their threads
 * are joined before anything they use is freed.
 */
#include "tls_echo.h"

#include <netinet/in.h>
#include <pthread.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/wire.h"
#include "test_node.h"

namespace tbbench {

TlsEcho::TlsEcho(const tb::TlsIdentity &identity, size_t request_bytes, size_t reply_payload_bytes)
    : ctx_(tb::make_tls_context(identity, true)), reply_(tb::kFrameHeader, '\0'), request_bytes_(request_bytes) {
    // A frame like a node's: the length in network order, then the payload.
    for (size_t i = 0; i < tb::kFrameHeader; i++)
        reply_[i] = char(uint32_t(reply_payload_bytes) >> (8 * (tb::kFrameHeader - 1 - i)));
    reply_.append(reply_payload_bytes, 'r');
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = tbtest::loopback(0);
    bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listen_fd_, 512);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    // getsockname has replaced the requested address with the bound one, so this is the port
    // clients must dial.
    port_ = ntohs(a.sin_port);
    // Started last, because connection threads read reply_ and request_bytes_ without a lock.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsEcho::~TlsEcho() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, fds_ and threads_ can no longer grow, so the shutdown below
    // misses no connection.
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding mu_: each connection thread takes it on its way out, and would
    // otherwise deadlock with this one.
    for (auto &t : threads_) t.join();
    for (int fd : fds_)
        if (fd >= 0) close(fd);
    close(listen_fd_);
    SSL_CTX_free(ctx_);
}

void TlsEcho::accept_loop() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stop_) {
            if (fd >= 0) close(fd);
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mu_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

namespace {
double seconds_on(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
}  // namespace

double TlsEcho::cpu_seconds() {
    std::lock_guard<std::mutex> lock(mu_);
    // A thread counts either here or through its live clock, since serve moves it from one to the
    // other under the same lock.
    double total = ended_cpu_seconds_;
    for (clockid_t c : live_clocks_) total += seconds_on(c);
    return total;
}

void TlsEcho::serve(int fd) {
    clockid_t own = 0;
    pthread_getcpuclockid(pthread_self(), &own);
    {
        std::lock_guard<std::mutex> lock(mu_);
        live_clocks_.push_back(own);
    }
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string request(request_bytes_, '\0');
    if (SSL_accept(ssl) == 1) {
        for (;;) {
            size_t got = 0;
            // SSL_read may return less than asked, so a request is gathered until complete.
            while (got < request.size()) {
                int r = SSL_read(ssl, request.data() + got, int(request.size() - got));
                if (r <= 0) break;
                got += size_t(r);
            }
            if (got < request.size() || SSL_write(ssl, reply_.data(), int(reply_.size())) <= 0) break;
        }
    }
    SSL_free(ssl);
    {
        std::lock_guard<std::mutex> lock(mu_);
        ended_cpu_seconds_ += seconds_on(own);
        // Removed before the thread ends, as its CPU clock cannot be read afterwards.
        std::erase(live_clocks_, own);
    }
    // Closed here when the client went away; on stop the destructor closes it, after it has
    // shut it down to end this thread.
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    // The entry is cleared because the kernel may give the same number to a later connection,
    // which the destructor would then close twice.
    for (auto &f : fds_)
        if (f == fd) f = -1;
    close(fd);
}

}  // namespace tbbench
