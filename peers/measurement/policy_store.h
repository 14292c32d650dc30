// Reference policies as stored records (record_TRUST_EVENT_POLICY): one record per version of
// a named policy, the current version of each name found by its `current_name` index. Runs
// inside a module, through the host's memdb API. See docs/attestation.md.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "measurement.h"

namespace peer::measure {

enum class PolicyKind { Boot, Runtime };

// A stored policy parsed, with what a verdict records of it.
struct LoadedPolicy {
    std::string name;
    int version = 0;
    std::string digest_hex;  // SHA-256 of the JSON text
    PolicyKind kind = PolicyKind::Boot;
    std::variant<BootPolicy, RuntimePolicy> policy;
    const BootPolicy *boot() const { return std::get_if<BootPolicy>(&policy); }
    const RuntimePolicy *runtime() const { return std::get_if<RuntimePolicy>(&policy); }
};

// Bounds of a policy's name (printable, no '/' or spaces) and of its text.
constexpr size_t kMaxPolicyNameBytes = 63;
// Null when `name` can name a policy, otherwise why not.
const char *policy_name_fault(std::string_view name);

// The current version of policy `name` from the store, parsed; nullopt and one line in `why`
// when there is none, it was deleted, or its stored text does not parse (or its digest does
// not match it). Repeated loads of an unchanged version reuse the parse.
// REQUIRES: called on a module's thread (the store's copies stay valid until it next receives).
std::optional<std::shared_ptr<const LoadedPolicy>> load_current_policy(std::string_view name, std::string &why);

// Stores `json` as the next version of policy `name` (validated first: it must parse as the
// kind it says) and makes it current. The new version, or 0 and why (an invalid policy, a
// store write that did not reach the disk). REQUIRES: a module's thread.
int store_policy_version(std::string_view name, std::string_view json, std::string &why);

// Removes every version of policy `name`. The number of versions removed; 0 for none.
int delete_policy(std::string_view name);

}  // namespace peer::measure
