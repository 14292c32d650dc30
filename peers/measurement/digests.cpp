// Bank algorithms, their digests and hex text.
#include <openssl/evp.h>

#include <hex_text.h>

#include "measurement.h"

namespace peer::measure {

namespace {

struct AlgInfo {
    uint16_t id;
    const char *name;
    size_t size;
};
constexpr AlgInfo kAlgs[] = {
    {ALG_SHA1, "sha1", 20}, {ALG_SHA256, "sha256", 32}, {ALG_SHA384, "sha384", 48}, {ALG_SM3_256, "sm3_256", 32}};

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

// One context per thread, kept: the per-entry hashes of a long list would otherwise spend
// more on allocating contexts than on hashing.
std::string hash(uint16_t alg, std::string_view data) {
    const EVP_MD *md = md_of(alg);
    if (!md) return {};
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
        return {};
    return std::string(reinterpret_cast<char *>(out), len);
}

std::string to_hex(std::string_view raw) {
    return hex_text(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
}

std::optional<std::string> from_hex(std::string_view hex) {
    std::string out;
    if (!hex_bytes(std::string(hex), out)) return std::nullopt;
    return out;
}

}  // namespace peer::measure
