// A compromised node in tests: a pinned key that speaks the wire format directly, so it can
// send what no honest node's router would (any route, step, origin, hop count, expansion).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "formats/format.h"
#include "messages/message.h"
#include "network/tls.h"
#include "routing/routes.h"

namespace tbtest {

// What the rogue sends: kinds as [type, subtype], records as their JSON form.
class RoguePeer;

struct RogueMessage {
    int type = 0, subtype = 0;
    std::vector<nlohmann::json> records;
    std::vector<std::pair<std::pair<int, int>, nlohmann::json>> expansions;
    std::string route;
    int step = 0;
    tb::Uuid origin{};
    int hops = 0;
    uint64_t trace = 1;
};

// The sign-on request a client's signon_client sends (step 1 of the demo's sign-on road),
// with the password's digest, from the node `node` (its fingerprint in hex).
RogueMessage sign_on_request(const std::string &user, const std::string &password, const RoguePeer &node,
                             uint64_t trace = 1);
// The SM3 digest of a password as a client sends it, in hex.
std::string password_digest(const std::string &password);

class RoguePeer {
public:
    // Loads (or makes) the key pair at `key_file`; reads the formats and routes it speaks.
    RoguePeer(const std::string &key_file, const std::string &formats_dir, const std::string &routes_file);
    ~RoguePeer();

    const tb::Uuid &fingerprint() const { return identity_.fingerprint; }
    std::string fingerprint_hex() const;
    // Dials and completes the TLS handshake, closing the connection it had; false when the
    // node refuses.
    bool connect(int port);
    void send(const RogueMessage &m);
    // Sends a message the rogue decoded from the node, as it is.
    void send(const tb::Message &m);
    // Sends `payload` as one frame, whatever it holds.
    void send_payload(const std::string &payload);
    // True while the node keeps the connection open.
    bool open();
    // The next message the node sends, or null after `ms`.
    std::unique_ptr<tb::Message> receive(int ms = 5000);
    nlohmann::json record_json(const tb::Message &m, size_t index) const;

    const tb::FormatRegistry &formats() const { return *formats_; }
    const tb::RouteTable &routes() const { return routes_; }

private:
    tb::TlsIdentity identity_;
    std::unique_ptr<tb::FormatRegistry> formats_;
    tb::RouteTable routes_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
    std::string inbuf_;
};

}  // namespace tbtest
