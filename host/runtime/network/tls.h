// The node's TLS identity: an EC key pair and a self-signed certificate, made when missing;
// peers are pinned by the SM3 fingerprint of their public key.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "common/vocabulary.h"

namespace tb {

struct TlsIdentity {
    std::string key_file;
    std::string cert_file;
    Uuid fingerprint{};  // SM3 of the DER public key: also the node's default identity
};

// Loads the key pair and certificate, making both when the key file is missing (both are
// written owner-only). Throws ConfigError. Only `trustbusd keygen` makes keys: a node that
// made itself a new identity on start would silently stop being the one its peers pin.
TlsIdentity load_or_make_identity(const std::string &key_file, const std::string &cert_file,
                                  const std::string &common_name);

// The key file is not there.
class MissingKey : public ConfigError {
  public:
    using ConfigError::ConfigError;
};
// Loads them; throws MissingKey when the key file is missing, ConfigError when it is damaged.
TlsIdentity load_identity(const std::string &key_file, const std::string &cert_file);

// A TLS 1.3 context that presents `id` and asks the other side for its certificate; the
// certificate is pinned after the handshake (peer_fingerprint), not chain-verified.
SSL_CTX *make_tls_context(const TlsIdentity &id, bool server);

// SM3 of the peer's DER public key; false when it presented none.
bool peer_fingerprint(SSL *ssl, Uuid &out);

std::string openssl_error();

}  // namespace tb
