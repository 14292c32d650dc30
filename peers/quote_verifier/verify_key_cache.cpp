/*
 * Keeps parsed public keys in a bounded cache and verifies SM2 signatures. A list holds the keys
 * by recency and a map finds their list nodes; both change together under one mutex. Callers get
 * shared pointers, so an evicted key lives on while a verification still uses it.
 */
#include "verify_key_cache.h"

#include <openssl/x509.h>

#include <cstring>

namespace peer {

size_t VerifyKeyCache::IdHash::operator()(const Id &id) const noexcept {
    size_t h;
    std::memcpy(&h, id.data(), sizeof h);  // an SM3 digest: any of its bytes hash well
    return h;
}

PublicKey VerifyKeyCache::get(const BYTE id_bytes[32], const BYTE *der, int der_len) {
    Id id;
    std::memcpy(id.data(), id_bytes, id.size());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = index_.find(id); it != index_.end()) {
            // Splicing relinks the node without invalidating its iterator, so the map entry stays
            // right.
            recent_.splice(recent_.begin(), recent_, it->second);
            return it->second->second;
        }
    }
    // Parsed without the lock, so that other keys' verifications go on meanwhile; two threads
    // that meet a new key at once both parse it, and the first one's stays.
    if (!der || der_len <= 0) return nullptr;
    const unsigned char *p = der;
    PublicKey parsed(d2i_PUBKEY(nullptr, &p, der_len), EVP_PKEY_free);
    if (!parsed) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up again because the lock was released while parsing. A second node for the same id
    // would, on eviction, take the map entry of the first with it.
    if (auto it = index_.find(id); it != index_.end()) return it->second->second;
    recent_.emplace_front(id, parsed);
    index_.emplace(id, recent_.begin());
    if (recent_.size() > capacity_) {
        // The map entry goes first, as its id is read from the node being dropped.
        index_.erase(recent_.back().first);
        recent_.pop_back();
    }
    return parsed;
}

size_t VerifyKeyCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recent_.size();
}

const EVP_MD *sm3_digest() {
    // Initialised once, even with threads racing; a failed fetch stays null and makes every
    // sm2_verify return false.
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sm3(EVP_MD_fetch(nullptr, "SM3", nullptr),
                                                                      EVP_MD_free);
    return sm3.get();
}

bool sm2_verify(EVP_PKEY *key, const std::string &data, const BYTE *sig, int sig_len) {
    const EVP_MD *sm3 = sm3_digest();
    if (!key || !sm3 || !sig || sig_len <= 0) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, sm3, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), sig, size_t(sig_len), reinterpret_cast<const unsigned char *>(data.data()),
                            data.size()) == 1;
}

}  // namespace peer
