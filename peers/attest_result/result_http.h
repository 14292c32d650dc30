// The attestation results over plain HTTP on the loopback address, for tools that read them
// without the control socket: GET /results/NODE_UUID gives the node's last result (a JWT,
// application/eat+jwt), GET /results-key the public key that checks it (PEM).
// One connection at a time, a request of at most 2 KiB read within 2 seconds; nothing else is
// served. The listener's thread serves from its own copy of the results, which the module
// thread updates (publish), so it never reads the store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace peer {

class ResultHttp {
public:
    // Listens on 127.0.0.1:port (0: any free port, named on standard output). Null, with
    // `why`, when it cannot.
    static std::unique_ptr<ResultHttp> start(int port, std::string public_key_pem, std::string &why);
    ~ResultHttp();  // stops the listener and waits for its thread
    // The node's (64 hex digits) last result, as served from now on.
    void publish(const std::string &node, const std::string &token);
    int port() const { return port_; }

private:
    ResultHttp() = default;
    void serve();
    void answer(int fd);
    std::string body_for(const std::string &path, const char *&type);

    int listen_fd_ = -1, stop_fd_ = -1, port_ = 0;
    std::string public_key_pem_;
    std::mutex mu_;
    std::map<std::string, std::string> tokens_;  // guarded by mu_; one per node
    std::thread thread_;
};

}  // namespace peer
