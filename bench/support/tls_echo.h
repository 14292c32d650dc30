// The baseline a message-routing server is held against: a plain OpenSSL server on loopback
// with the same TLS settings and mutual authentication as a node, a thread per connection,
// answering every request of `request_bytes` with one frame of `reply_payload_bytes` and
// doing nothing else. What a sign-on costs beyond it is the product's own work.
#pragma once

#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/tls.h"

namespace tbbench {

class TlsEcho {
public:
    TlsEcho(const tb::TlsIdentity &identity, size_t request_bytes, size_t reply_payload_bytes);
    ~TlsEcho();
    TlsEcho(const TlsEcho &) = delete;
    TlsEcho &operator=(const TlsEcho &) = delete;

    int port() const { return port_; }
    // CPU seconds its connection threads have used so far: the echo server's own cost, apart
    // from the clients' in the same process.
    double cpu_seconds();

private:
    void accept_loop();
    void serve(int fd);

    SSL_CTX *ctx_;
    std::string reply_;
    size_t request_bytes_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<int> fds_;  // accepted, shut down on stop so that their threads end
    std::vector<clockid_t> live_clocks_;  // the CPU clocks of the connection threads serving
    double ended_cpu_seconds_ = 0;        // what the threads that have ended used
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tbbench
