// Connectors between nodes: TLS 1.3 with mutual authentication, peers pinned by the SM3
// fingerprint of their public key, one I/O thread per connection, bounded queues for peers
// that are down, reconnection with back-off (docs/network.md).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "loading/node.h"
#include "network/tls.h"

namespace tb {

struct NetworkConfig {
    std::string key_file, cert_file;
    std::string listen;  // "HOST:PORT"; empty: accept nothing
    size_t max_frame = 1 << 20;
    size_t queue_limit = 4096;
    struct Peer {
        std::string name;
        std::vector<std::string> roles;
        std::string connect;  // "HOST:PORT" to dial; empty: the peer dials us
        Uuid fingerprint{};
    };
    std::vector<Peer> peers;

    // Throws ConfigError naming the field. Paths relative to `base_dir`.
    static NetworkConfig parse(const nlohmann::json &j, const std::string &file,
                               const std::string &base_dir);
    // The key and certificate paths alone: what keygen needs, before any peer is known.
    static NetworkConfig parse_identity(const nlohmann::json &j, const std::string &file,
                                        const std::string &base_dir);
};

class Network : public RemoteLink {
public:
    // Loads or makes the node's key pair. Nothing listens or dials before start().
    Network(Node &node, const NetworkConfig &config, const TlsIdentity &identity);
    ~Network() override;

    void start();  // listens and dials
    void stop() override;

    bool send(const std::string &target, std::unique_ptr<Message> &m) override;
    bool send_to(const Uuid &peer, std::unique_ptr<Message> &m) override;

    // The port actually listened on (for "HOST:0").
    int listen_port() const { return listen_port_; }
    // Peers with a live connection.
    size_t connected() const;

    struct PeerState;

private:
    void accept_loop();
    void dial_loop(PeerState *peer);
    void serve(int fd, SSL_CTX *ctx, bool server_side, PeerState *expected);
    void run_connection(PeerState *peer, SSL *ssl, int fd);
    bool enqueue(PeerState *peer, std::unique_ptr<Message> &m);
    void receive(PeerState *peer, std::unique_ptr<Message> m);

    Node &node_;
    NetworkConfig config_;
    TlsIdentity identity_;
    SSL_CTX *server_ctx_ = nullptr;
    SSL_CTX *client_ctx_ = nullptr;
    std::vector<std::unique_ptr<PeerState>> peers_;
    std::atomic<bool> stop_{false};
    int listen_fd_ = -1;
    int listen_port_ = 0;
    std::vector<std::thread> threads_;
    std::mutex threads_mu_;
    std::vector<std::thread> connection_threads_;
};

}  // namespace tb
