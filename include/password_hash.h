/*
 * Passwords at rest. The client sends the SM3 digest of a zero-filled 32-byte block holding
 * the password's first 32 bytes; an account keeps either that password in the clear (the
 * legacy form) or a salted slow hash of the digest:
 *
 *     $pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX
 *
 * (PBKDF2-HMAC-SHA256 over the 32 digest bytes, a 16-byte salt, a 32-byte hash).
 * Shared by the sign-on verifier, which checks, and trustbusctl, which makes the stored form.
 */
#ifndef TRUSTBUS_PASSWORD_HASH_H
#define TRUSTBUS_PASSWORD_HASH_H

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <trustbus/host.h>

#include "hex_text.h"

namespace tb_password {

inline constexpr const char *kPrefix = "$pbkdf2-sha256$";
inline constexpr unsigned kDefaultIterations = 10000;

inline bool is_hashed(const char *stored) {
    return stored && std::strncmp(stored, kPrefix, std::strlen(kPrefix)) == 0;
}

// The digest the client sends for `password`.
inline void password_digest(const char *password, BYTE digest[32]) {
    BYTE block[32] = {0};
    if (password) std::memcpy(block, password, strnlen(password, 32));
    calculate_context_sm3(block, 32, digest);
    OPENSSL_cleanse(block, sizeof block);
}

namespace detail {
inline bool unhex(const std::string &h, unsigned char *out, size_t n) {
    if (h.size() != 2 * n) return false;
    for (size_t i = 0; i < n; i++) {
        char byte[3] = {h[2 * i], h[2 * i + 1], 0};
        char *end = nullptr;
        long v = std::strtol(byte, &end, 16);
        if (end != byte + 2) return false;
        out[i] = (unsigned char)v;
    }
    return true;
}
inline bool derive(const BYTE digest[32], const unsigned char salt[16], unsigned iterations,
                   unsigned char out[32]) {
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(digest), 32, salt, 16, int(iterations),
                             EVP_sha256(), 32, out) == 1;
}
}  // namespace detail

// The stored form for a password digest; empty when the random source fails.
inline std::string hash_digest(const BYTE digest[32], unsigned iterations = kDefaultIterations) {
    unsigned char salt[16], out[32];
    if (RAND_bytes(salt, sizeof salt) != 1 || !detail::derive(digest, salt, iterations, out))
        return std::string();
    return std::string(kPrefix) + std::to_string(iterations) + "$" + hex_text(salt, 16) + "$" +
           hex_text(out, 32);
}

// The parts of a hashed form: $pbkdf2-sha256$ITERATIONS$SALT$HASH (16 and 32 bytes in hex).
struct Hashed {
    unsigned iterations = 0;
    unsigned char salt[16] = {};
    unsigned char hash[32] = {};
};

// False when `stored` is not a well-formed hashed form.
inline bool parse_hashed(const char *stored, Hashed &out) {
    if (!is_hashed(stored)) return false;
    std::string rest(stored + std::strlen(kPrefix));
    size_t a = rest.find('$'), b = rest.find('$', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos || a == 0) return false;
    std::string count = rest.substr(0, a);
    if (count.size() > 8 || count.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long iterations = std::strtoul(count.c_str(), nullptr, 10);
    if (iterations == 0 || iterations > 10000000) return false;
    out.iterations = unsigned(iterations);
    return detail::unhex(rest.substr(a + 1, b - a - 1), out.salt, 16) &&
           detail::unhex(rest.substr(b + 1), out.hash, 32);
}

// True when `digest` is the digest of the password `stored` keeps, in either form.
inline bool matches(const char *stored, const BYTE digest[32]) {
    if (!stored) return false;
    if (!is_hashed(stored)) {
        BYTE expected[32];
        password_digest(stored, expected);
        return CRYPTO_memcmp(expected, digest, 32) == 0;
    }
    Hashed h;
    unsigned char out[32];
    return parse_hashed(stored, h) && detail::derive(digest, h.salt, h.iterations, out) &&
           CRYPTO_memcmp(out, h.hash, 32) == 0;
}

}  // namespace tb_password

#endif
