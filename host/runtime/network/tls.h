// The node's TLS identity: an EC key pair and a self-signed certificate, made when missing;
// peers are pinned by the SM3 fingerprint of their public key.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "formats/walker.h"

namespace tb {

struct TlsIdentity {
    std::string key_file;
    std::string cert_file;
    Uuid fingerprint{};  // SM3 of the DER public key: also the node's default identity
};

// Loads the key pair and certificate, making both when the key file is missing (the key is
// written owner-only). Throws ConfigError.
TlsIdentity load_or_make_identity(const std::string &key_file, const std::string &cert_file,
                                  const std::string &common_name);

// A TLS 1.3 context that presents `id` and asks the other side for its certificate; the
// certificate is pinned after the handshake (peer_fingerprint), not chain-verified.
SSL_CTX *make_tls_context(const TlsIdentity &id, bool server);

// SM3 of the peer's DER public key; false when it presented none.
bool peer_fingerprint(SSL *ssl, Uuid &out);

std::string openssl_error();

}  // namespace tb
