// A client node as the server sees it on the wire: a blocking TLS 1.3 connection presenting
// its own pinned key, writing whole frames and reading whole frames back. It decodes nothing
// on the hot path, so that a benchmark's clients cost the same against the server as against
// a TLS echo of the same sizes.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "formats/format.h"
#include "network/tls.h"
#include "routing/routes.h"

namespace tbbench {

class WireClient {
public:
    explicit WireClient(const tb::TlsIdentity &identity);
    ~WireClient();
    WireClient(const WireClient &) = delete;
    WireClient &operator=(const WireClient &) = delete;

    // Dials loopback `port` and completes the handshake; false when refused. Reads give up
    // after 30 s without data.
    bool connect(int port);
    // REQUIRES: connected. False when the connection broke.
    bool write_all(const std::string &bytes);
    // The next frame's payload (its length header read and dropped); false when the
    // connection broke.
    bool read_frame(std::string &payload);
    // One request and its answer.
    bool exchange(const std::string &frame, std::string &payload) { return write_all(frame) && read_frame(payload); }

    const tb::TlsIdentity &identity() const { return identity_; }

private:
    bool read_exact(char *p, size_t n);

    tb::TlsIdentity identity_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
};

// A sign-on request of `user` with `password` from the client node `from` (route "signon",
// its first server step, begun on that node), as one whole frame.
std::string signon_frame(const tb::FormatRegistry &formats, const tb::RouteTable &routes, const std::string &user,
                         const std::string &password, const tb::TlsIdentity &from, uint64_t trace = 1);
// The return code of a sign-on answer's first record, or -1 when the payload is no such answer.
int signon_code(const std::string &payload, const tb::FormatRegistry &formats, const tb::RouteTable &routes);

}  // namespace tbbench
