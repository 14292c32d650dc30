// Reference policies as stored records (record_TRUST_EVENT_POLICY in peer_kinds.h): one record
// per version of a named policy, the current version of each name found through its
// `current_name` field, its document in it or in the record_TRUST_EVENT_POLICY_TEXT of its
// digest. trustbusctl writes them (through the control socket); the server's
// modules read them here, through the host's memdb API. See docs/attestation.md.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "measurement.h"

typedef struct record_trust_event_policy record_TRUST_EVENT_POLICY;  // peer_kinds.h

namespace peer::measure {

enum class PolicyKind { Boot, Runtime };

// A policy parsed, with what a verdict records of it.
struct LoadedPolicy {
    std::string name;
    int version = 0;
    std::string digest_hex;  // SHA-256 of the JSON text
    PolicyKind kind = PolicyKind::Boot;
    std::variant<BootPolicy, RuntimePolicy> policy;
    const BootPolicy *boot() const { return std::get_if<BootPolicy>(&policy); }
    const RuntimePolicy *runtime() const { return std::get_if<RuntimePolicy>(&policy); }
};

// A policy's name: 1 to 63 characters of letters, digits, '.', '_' and '-'.
constexpr size_t kMaxPolicyNameBytes = 63;
// Null when `name` can name a policy, otherwise why not.
const char *policy_name_fault(std::string_view name);

// Parses `text` as the document of either kind its "kind" names, into `out` (name and version
// as given, its digest computed). False and one line otherwise. The one check a policy passes,
// whether it is added or loaded.
bool parse_policy(std::string_view name, int version, std::string_view text, LoadedPolicy &out, std::string &why);

// The document of the stored version `rec`: its own text, or the text record of its digest;
// empty and one line in `why` when that is not in the store. Valid while the record is.
// REQUIRES: called on a thread attached to the node.
std::string_view stored_policy_text(const record_TRUST_EVENT_POLICY &rec, std::string &why);

// The current version of policy `name` from the store, parsed; null and one line in `why` when
// there is none (never added, or deleted), or its text is missing, does not parse or does not
// match its digest. Repeated loads of an unchanged version share one parse (a few are kept).
// REQUIRES: called on a module's thread.
std::shared_ptr<const LoadedPolicy> load_current_policy(std::string_view name, std::string &why);

}  // namespace peer::measure
