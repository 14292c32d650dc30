// Bank algorithms, their digests and hex text.
#include <openssl/evp.h>

#include <hex_text.h>

#include "hashing.h"
#include "measurement.h"

namespace peer::measure {

namespace {

// Ties a bank algorithm's id to its name, digest size and OpenSSL digest, hashes data with it, and
// turns bytes into hex or printable text and back. The position of a row in the table below is
// also the slot that hash_into keeps its fetched digest in, so the table, md_of and the slots have
// to change together. An unknown algorithm yields 0, null or an empty string, which callers test
// for.
struct AlgInfo {
    uint16_t id;
    const char *name;
    size_t size;
};
constexpr AlgInfo kAlgs[] = {
    {ALG_SHA1, "sha1", 20}, {ALG_SHA256, "sha256", 32}, {ALG_SHA384, "sha384", 48}, {ALG_SM3_256, "sm3_256", 32}};

// The pointer returned points into kAlgs itself, and hash_into relies on that when it subtracts
// the array to get a slot.
const AlgInfo *info_of(uint16_t alg) {
    for (const AlgInfo &a : kAlgs)
        if (a.id == alg) return &a;
    return nullptr;
}

const EVP_MD *md_of(uint16_t alg) {
    switch (alg) {
    case ALG_SHA1: return EVP_sha1();
    case ALG_SHA256: return EVP_sha256();
    case ALG_SHA384: return EVP_sha384();
    case ALG_SM3_256: return EVP_sm3();
    default: return nullptr;
    }
}

}  // namespace

size_t digest_size(uint16_t alg) {
    const AlgInfo *a = info_of(alg);
    return a ? a->size : 0;
}

const char *alg_name(uint16_t alg) {
    const AlgInfo *a = info_of(alg);
    return a ? a->name : nullptr;
}

uint16_t alg_from_name(std::string_view name) {
    for (const AlgInfo &a : kAlgs)
        if (name == a.name) return a.id;
    if (name == "sm3") return ALG_SM3_256;  // the runtime list's spelling
    return 0;
}

// Algorithms fetched once and one context per thread, kept: the per-entry hashes of a long
// list would otherwise spend more on finding the algorithm and allocating contexts than on
// hashing.
size_t hash_into(uint16_t alg, std::string_view a, std::string_view b, unsigned char *out) {
    struct Hasher {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        // One slot for each row of kAlgs; a fifth algorithm needs a fifth slot.
        EVP_MD *fetched[4] = {};
        ~Hasher() {
            EVP_MD_CTX_free(ctx);
            for (EVP_MD *m : fetched) EVP_MD_free(m);
        }
    };
    thread_local Hasher h;
    const EVP_MD *md = md_of(alg);
    if (!md || !h.ctx) return 0;
    // info_of cannot return null here, because md_of has just accepted the id and both know the
    // same four.
    size_t slot = size_t(info_of(alg) - kAlgs);
    // A failed fetch leaves the slot null, so this call returns 0 and the next one tries again.
    if (!h.fetched[slot]) h.fetched[slot] = EVP_MD_fetch(nullptr, EVP_MD_get0_name(md), nullptr);
    unsigned len = 0;
    // The two updates hash a followed by b as one message, which spares the caller from joining
    // them.
    if (!h.fetched[slot] || EVP_DigestInit_ex2(h.ctx, h.fetched[slot], nullptr) != 1 ||
        EVP_DigestUpdate(h.ctx, a.data(), a.size()) != 1 || EVP_DigestUpdate(h.ctx, b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(h.ctx, out, &len) != 1)
        return 0;
    return len;
}

std::string hash(uint16_t alg, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = hash_into(alg, data, {}, out);
    return std::string(reinterpret_cast<char *>(out), len);
}

namespace {

// -1 for a character that is no hex digit, its value otherwise.
struct HexTable {
    signed char v[256];
    constexpr HexTable() : v() {
        for (int c = 0; c < 256; c++)
            v[c] = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    }
};
constexpr HexTable kHex;

}  // namespace

// An odd length returns before out is touched, but a bad digit is only reported after the loop, so
// out then holds unusable bytes. For "4g", hi is 4 and lo is -1, which makes bad negative.
bool hex_into(std::string_view hex, std::string &out) {
    if (hex.size() % 2) return false;
    out.resize(hex.size() / 2);
    auto in = reinterpret_cast<const unsigned char *>(hex.data());
    int bad = 0;
    for (size_t i = 0; i < out.size(); i++) {
        int hi = kHex.v[in[2 * i]], lo = kHex.v[in[2 * i + 1]];
        bad |= hi | lo;  // negative once any is not a digit
        out[i] = char(hi << 4 | lo);
    }
    return bad >= 0;
}

// The backslash is escaped too, so an escape in the result can't be confused with the same
// characters in the input. A newline becomes \x0a.
std::string printable(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string to_hex(std::string_view raw) {
    return hex_text(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
}

std::optional<std::string> from_hex(std::string_view hex) {
    std::string out;
    if (!hex_into(hex, out)) return std::nullopt;
    return out;
}

}  // namespace peer::measure
