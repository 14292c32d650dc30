/*
 * Computes an SM3 digest with a shared algorithm handle and a thread-local context that each call
 * initializes anew.
 */
#include "crypto/sm3.h"

#include <openssl/evp.h>


namespace tb {

namespace {

const EVP_MD *sm3_md() {
    // A failed fetch is kept as null, so each later sm3_digest call returns false too.
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return md;
}

struct ThreadContext {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool sm3_digest(const uint8_t *data, size_t n, uint8_t *digest) {
    thread_local ThreadContext tc;
    const EVP_MD *md = sm3_md();
    if (!md || !tc.ctx) return false;
    unsigned int len = 0;
    return EVP_DigestInit_ex(tc.ctx, md, nullptr) == 1 &&
           EVP_DigestUpdate(tc.ctx, data, n) == 1 &&
           EVP_DigestFinal_ex(tc.ctx, digest, &len) == 1 && len == 32;
}

}  // namespace tb
