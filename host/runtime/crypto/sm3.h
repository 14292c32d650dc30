// SM3 through OpenSSL's EVP interface, with the digest fetched once and one context per thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tb {

// Writes the 32-byte digest of n bytes. Returns false when OpenSSL fails.
bool sm3_digest(const uint8_t *data, size_t n, uint8_t *digest);

}  // namespace tb
