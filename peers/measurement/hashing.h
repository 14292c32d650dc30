// The library's own hashing and hex, without allocating: what the per-entry work of a long
// list is made of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace peer::measure {

// The bank algorithm's digest of `a` then `b` into `out` (EVP_MAX_MD_SIZE bytes); its size,
// 0 for an unknown algorithm.
size_t hash_into(uint16_t alg, std::string_view a, std::string_view b, unsigned char *out);

// The bytes hex text (either case) spells into `out`, reusing its storage; false when it is
// not hex.
bool hex_into(std::string_view hex, std::string &out);

}  // namespace peer::measure
