/*
 * Passwords at rest. The client sends the SM3 digest of a zero-filled 32-byte block holding
 * the password's first 32 bytes; an account keeps either that password in the clear (the
 * legacy form) or a salted slow hash of the digest, in one of two forms:
 *
 *     $argon2id$v=19$m=MEMORY_KIB,t=PASSES,p=LANES$SALT_B64$HASH_B64
 *     $pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX
 *
 * New hashes are Argon2id (libargon2) in the PHC string form: base64 without padding, a
 * 16-byte salt and a 32-byte hash. Argon2id is memory-hard, so a guessing rig pays for memory
 * as well as for cores; `Argon2Cost`'s defaults are OWASP's current minimum (19 MiB, 2 passes,
 * 1 lane). The PBKDF2 form (PBKDF2-HMAC-SHA256, a 16-byte salt, a 32-byte hash) is what earlier
 * releases wrote: it still verifies, and the verifier rehashes it to Argon2id on the next
 * successful sign-on. docs/passwords.md describes both forms and their settings.
 *
 * Shared by the sign-on verifier, which checks, and trustbusctl, which makes the stored form.
 */
#ifndef TRUSTBUS_PASSWORD_HASH_H
#define TRUSTBUS_PASSWORD_HASH_H

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include <trustbus/host.h>

#include "hex_text.h"

namespace tb_password {

inline constexpr const char *kArgon2idPrefix = "$argon2id$";
inline constexpr const char *kPbkdf2Prefix = "$pbkdf2-sha256$";
inline constexpr unsigned kDefaultIterations = 10000;  // of the PBKDF2 form (legacy)

// The cost of a new Argon2id hash. The defaults are OWASP's current minimum recommendation
// for Argon2id (Password Storage Cheat Sheet: m=19 MiB, t=2, p=1).
struct Argon2Cost {
    uint32_t memory_kib = 19456;
    uint32_t time_cost = 2;
    uint32_t parallelism = 1;
    bool operator==(const Argon2Cost &) const = default;
};

// What a stored Argon2id form may ask for. Every sign-on on an account spends what its form
// says, so a form beyond these bounds is refused as malformed rather than honoured.
inline constexpr uint32_t kMaxMemoryKib = 1u << 20;  // 1 GiB
inline constexpr uint32_t kMaxTimeCost = 64;
inline constexpr uint32_t kMaxParallelism = 16;
// Argon2 needs 8 KiB of memory per lane.
inline constexpr uint32_t min_memory_kib(uint32_t parallelism) { return 8 * parallelism; }

inline constexpr size_t kSaltBytes = 16, kHashBytes = 32;  // of new hashes
inline constexpr size_t kMaxSaltBytes = 64, kMaxHashBytes = 64;
inline constexpr size_t kMinSaltBytes = 8, kMinHashBytes = 16;

enum class Form { clear, argon2id, pbkdf2 };

inline bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Which form `stored` claims by its prefix; a null password is the clear form.
inline Form form_of(const char *stored) {
    if (!stored) return Form::clear;
    if (starts_with(stored, kArgon2idPrefix)) return Form::argon2id;
    if (starts_with(stored, kPbkdf2Prefix)) return Form::pbkdf2;
    return Form::clear;
}

inline bool is_hashed(const char *stored) { return form_of(stored) != Form::clear; }

// The digest the client sends for `password`.
inline void password_digest(const char *password, BYTE digest[32]) {
    BYTE block[32] = {0};
    if (password) std::memcpy(block, password, strnlen(password, 32));
    calculate_context_sm3(block, 32, digest);
    OPENSSL_cleanse(block, sizeof block);
}

// The parts of a hashed form.
struct Hashed {
    Form form = Form::clear;
    unsigned iterations = 0;  // PBKDF2
    Argon2Cost cost;          // Argon2id
    unsigned char salt[kMaxSaltBytes] = {};
    size_t salt_len = 0;
    unsigned char hash[kMaxHashBytes] = {};
    size_t hash_len = 0;
};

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

// Base64 without padding (the PHC string form) into `out`, from `min` to `max` bytes.
inline bool unbase64(const std::string &text, unsigned char *out, size_t min, size_t max,
                     size_t &len) {
    if (text.empty() || text.size() % 4 == 1 || text.size() > (max * 4 + 2) / 3) return false;
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.find_first_not_of(alphabet) != std::string::npos) return false;
    size_t pad = (4 - text.size() % 4) % 4;
    std::string padded = text + std::string(pad, '=');
    unsigned char decoded[(kMaxHashBytes / 3 + 2) * 3];
    static_assert(kMaxSaltBytes <= kMaxHashBytes);
    if (padded.size() / 4 * 3 > sizeof decoded) return false;
    int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(padded.data()),
                            int(padded.size()));
    if (n < 0 || size_t(n) < pad) return false;
    len = size_t(n) - pad;
    if (len < min || len > max) return false;
    std::memcpy(out, decoded, len);
    OPENSSL_cleanse(decoded, sizeof decoded);
    return true;
}

// A decimal number of at most 10 digits from `min` to `max`.
inline bool number(const std::string &text, unsigned long min, unsigned long max,
                   uint32_t &out) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v < min || v > max) return false;
    out = uint32_t(v);
    return true;
}

// The '$'-separated fields after `prefix`.
inline std::vector<std::string> fields_after(const char *stored, const char *prefix) {
    std::vector<std::string> fields;
    std::string rest(stored + std::strlen(prefix));
    size_t start = 0;
    for (size_t end; (end = rest.find('$', start)) != std::string::npos; start = end + 1)
        fields.push_back(rest.substr(start, end - start));
    fields.push_back(rest.substr(start));
    return fields;
}

// v=19$m=M,t=T,p=P$SALT$HASH
inline bool parse_argon2id(const char *stored, Hashed &out) {
    auto f = fields_after(stored, kArgon2idPrefix);
    if (f.size() != 4 || f[0] != "v=19") return false;
    const std::string &cost = f[1];
    size_t t = cost.find(",t="), p = cost.find(",p=");
    if (cost.rfind("m=", 0) != 0 || t == std::string::npos || p == std::string::npos || p < t)
        return false;
    Argon2Cost &c = out.cost;
    if (!number(cost.substr(t + 3, p - t - 3), 1, kMaxTimeCost, c.time_cost) ||
        !number(cost.substr(p + 3), 1, kMaxParallelism, c.parallelism) ||
        !number(cost.substr(2, t - 2), min_memory_kib(c.parallelism), kMaxMemoryKib, c.memory_kib))
        return false;
    out.form = Form::argon2id;
    return unbase64(f[2], out.salt, kMinSaltBytes, kMaxSaltBytes, out.salt_len) &&
           unbase64(f[3], out.hash, kMinHashBytes, kMaxHashBytes, out.hash_len);
}

// ITERATIONS$SALT$HASH (16 and 32 bytes in hex)
inline bool parse_pbkdf2(const char *stored, Hashed &out) {
    auto f = fields_after(stored, kPbkdf2Prefix);
    if (f.size() != 3 || f[0].size() > 8 || !number(f[0], 1, 10000000, out.iterations))
        return false;
    out.form = Form::pbkdf2;
    out.salt_len = 16;
    out.hash_len = 32;
    return unhex(f[1], out.salt, 16) && unhex(f[2], out.hash, 32);
}

inline bool pbkdf2(const BYTE digest[32], const unsigned char salt[16], unsigned iterations,
                   unsigned char out[32]) {
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(digest), 32, salt, 16, int(iterations),
                             EVP_sha256(), 32, out) == 1;
}

// Argon2id's working memory, kept between checks: a check would otherwise have the allocator
// map and fault in its whole memory (19 MiB by default) every time. Holds one buffer for each
// thread that hashed at the same time, up to `kKept`.
class Argon2Memory {
public:
    struct Buffer {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
    };
    static Argon2Memory &shared() {
        static Argon2Memory memory;
        return memory;
    }
    // A buffer of at least `bytes`; null data when it cannot be had.
    Buffer take(size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = free_.begin(); it != free_.end(); ++it)
                if (it->size >= bytes) {
                    Buffer b = std::move(*it);
                    free_.erase(it);
                    return b;
                }
        }
        Buffer b;
        try {
            b.data = std::make_unique_for_overwrite<uint8_t[]>(bytes);
            b.size = bytes;
        } catch (const std::bad_alloc &) {
        }
        return b;
    }
    void give_back(Buffer b) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (b.data && free_.size() < kKept) free_.push_back(std::move(b));
    }

    // libargon2's allocation hooks take no context: the buffer lent to this thread's check.
    static inline thread_local Buffer *lent = nullptr;
    static int lend(uint8_t **memory, size_t bytes) {
        *memory = lent && lent->size >= bytes ? lent->data.get() : nullptr;
        return *memory ? 0 : -1;
    }
    static void take_back(uint8_t *, size_t) {}  // the buffer goes back to the pool after

private:
    static constexpr size_t kKept = 64;
    std::mutex mutex_;
    std::vector<Buffer> free_;
};

// Argon2id of the 32 digest bytes into out[0, parsed.hash_len), in memory kept between calls.
inline bool argon2id(const Hashed &parsed, const BYTE digest[32], unsigned char *out) {
    Argon2Memory &pool = Argon2Memory::shared();
    Argon2Memory::Buffer memory = pool.take(size_t(parsed.cost.memory_kib) * 1024);
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = uint32_t(parsed.hash_len);
    ctx.pwd = const_cast<uint8_t *>(digest);  // read only: the flags do not clear it
    ctx.pwdlen = 32;
    ctx.salt = const_cast<uint8_t *>(parsed.salt);
    ctx.saltlen = uint32_t(parsed.salt_len);
    ctx.t_cost = parsed.cost.time_cost;
    ctx.m_cost = parsed.cost.memory_kib;
    ctx.lanes = ctx.threads = parsed.cost.parallelism;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = Argon2Memory::lend;
    ctx.free_cbk = Argon2Memory::take_back;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    Argon2Memory::lent = &memory;
    int rc = argon2_ctx(&ctx, Argon2_id);
    Argon2Memory::lent = nullptr;
    pool.give_back(std::move(memory));
    return rc == ARGON2_OK;
}

}  // namespace detail

// False when `stored` is not a well-formed hashed form (the clear form included).
inline bool parse_hashed(const char *stored, Hashed &out) {
    out = Hashed{};
    switch (form_of(stored)) {
    case Form::argon2id: return detail::parse_argon2id(stored, out);
    case Form::pbkdf2: return detail::parse_pbkdf2(stored, out);
    case Form::clear: return false;
    }
    return false;
}

// What each form of a stored password looks like, for error lines.
inline constexpr const char *kFormsExpected =
    "$argon2id$v=19$m=MEMORY_KIB,t=PASSES,p=LANES$SALT$HASH or "
    "$pbkdf2-sha256$ITERATIONS$SALT$HASH";

// True when `digest` is the digest of the password `parsed` keeps. Costs what its form says.
inline bool matches(const Hashed &parsed, const BYTE digest[32]) {
    unsigned char out[kMaxHashBytes];
    bool derived = false;
    if (parsed.form == Form::argon2id)
        derived = detail::argon2id(parsed, digest, out);
    else if (parsed.form == Form::pbkdf2)
        derived = detail::pbkdf2(digest, parsed.salt, parsed.iterations, out);
    bool equal = derived && CRYPTO_memcmp(out, parsed.hash, parsed.hash_len) == 0;
    OPENSSL_cleanse(out, sizeof out);
    return equal;
}

// True when `digest` is the digest of the password `stored` keeps, in any form. An account
// without a password matches nothing.
inline bool matches(const char *stored, const BYTE digest[32]) {
    if (!stored) return false;
    if (!is_hashed(stored)) {
        BYTE expected[32];
        password_digest(stored, expected);
        return CRYPTO_memcmp(expected, digest, 32) == 0;
    }
    Hashed parsed;
    return parse_hashed(stored, parsed) && matches(parsed, digest);
}

// The Argon2id stored form for a password digest; empty when the random source fails or the
// cost is out of bounds.
inline std::string hash_digest(const BYTE digest[32], const Argon2Cost &cost = Argon2Cost{}) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) return std::string();
    size_t len = argon2_encodedlen(cost.time_cost, cost.memory_kib, cost.parallelism,
                                   sizeof salt, kHashBytes, Argon2_id);
    std::string encoded(len, '\0');
    if (argon2id_hash_encoded(cost.time_cost, cost.memory_kib, cost.parallelism, digest, 32, salt,
                              sizeof salt, kHashBytes, encoded.data(), len) != ARGON2_OK)
        return std::string();
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

// The PBKDF2 stored form, as earlier releases made it: for tests and for migrations only.
inline std::string pbkdf2_hash_digest(const BYTE digest[32],
                                      unsigned iterations = kDefaultIterations) {
    unsigned char salt[16], out[32];
    if (RAND_bytes(salt, sizeof salt) != 1 || !detail::pbkdf2(digest, salt, iterations, out))
        return std::string();
    return std::string(kPbkdf2Prefix) + std::to_string(iterations) + "$" + hex_text(salt, 16) +
           "$" + hex_text(out, 32);
}

// True when a form that just verified should be made again with `cost`: any PBKDF2 form,
// and an Argon2id form of another cost or size.
inline bool needs_rehash(const Hashed &parsed, const Argon2Cost &cost) {
    return parsed.form != Form::argon2id || !(parsed.cost == cost) ||
           parsed.salt_len != kSaltBytes || parsed.hash_len != kHashBytes;
}

}  // namespace tb_password

#endif
