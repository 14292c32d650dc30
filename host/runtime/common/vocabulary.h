// The words every part of the runtime shares: node and record identifiers, and the error that
// a bad configuration, format file or seed raises. Kept apart so that a header needing only
// these pulls in nothing else (no JSON, no arena).
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace tb {

// A 32-byte identifier: a node's address (its key's SM3 fingerprint), a record's identifier.
using Uuid = std::array<uint8_t, 32>;

// A record kind: (type, subtype).
using Kind = std::pair<int, int>;

// An error at the edge (configuration, format files, seed data): names the file, the field,
// the value and what was expected.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tb
