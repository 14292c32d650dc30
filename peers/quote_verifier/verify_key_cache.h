// Parsed SM2 verification keys, kept by key so that a quote costs one verification and no
// parsing: decoding the DER form and fetching SM3 cost about as much again as the check itself.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <trustbus/host.h>

namespace peer {

// Shared by every thread that verifies with it; freed when the last holder lets go.
using PublicKey = std::shared_ptr<EVP_PKEY>;

// At most `capacity` keys, the least recently used one going first: one per enrolled node
// that quotes, and the enrolled nodes can be many. Safe for concurrent use.
class VerifyKeyCache {
public:
    explicit VerifyKeyCache(size_t capacity) : capacity_(capacity ? capacity : 1) {}

    // The public key `der` (its SubjectPublicKeyInfo) holds, parsed on its first use; null
    // when it does not parse. `id` is the SM3 of `der`, the key's identifier.
    PublicKey get(const BYTE id[32], const BYTE *der, int der_len);
    size_t size() const;

private:
    using Id = std::array<BYTE, 32>;
    struct IdHash {
        size_t operator()(const Id &id) const noexcept;
    };
    using Entries = std::list<std::pair<Id, PublicKey>>;

    const size_t capacity_;
    mutable std::mutex mutex_;
    Entries recent_;  // most recently used first; under mutex_
    std::unordered_map<Id, Entries::iterator, IdHash> index_;  // under mutex_
};

// SM3, fetched from the provider once for the life of the module.
const EVP_MD *sm3_digest();

// True when `sig` is `key`'s SM2 signature (with SM3 and the default signer id) of `data`.
bool sm2_verify(EVP_PKEY *key, const std::string &data, const BYTE *sig, int sig_len);

}  // namespace peer
