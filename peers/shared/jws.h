// Compact JWS (RFC 7515) signed ES256 with a P-256 key, for the attestation results others
// read with any standard JWT library (docs/attestation.md, "Signed attestation results").
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace peer::jws {

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string base64url(const std::string &bytes);
// False on text that is not base64url.
bool base64url_decode(const std::string &text, std::string &out);

// The P-256 private key in PEM at `path`; made there (owner-only) when the file does not
// exist. Null, with `why` set, for a file that is not a P-256 key or cannot be written.
Key load_or_make_p256(const std::string &path, std::string &why);
// The key's public part: SubjectPublicKeyInfo PEM, and its RFC 7638 JWK thumbprint (base64url
// of SHA-256), which the header's "kid" carries.
std::string public_pem(EVP_PKEY *key);
std::string jwk_thumbprint(EVP_PKEY *key);

// header.payload.signature, the signature the 64 bytes R || S (RFC 7518, 3.4). Empty when
// signing failed.
std::string sign_es256(EVP_PKEY *key, const std::string &header_json, const std::string &payload_json);

}  // namespace peer::jws
