// Adding and deleting stored policies (see policy_store.h for the records): the order of the
// writes, so that a loader never finds a current version without its text nor a name with two
// current versions, over either way of reaching the store: trustbusctl's control socket, or
// the host's memdb API from a module's own thread (MemdbPolicyRecords).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "policy_store.h"

namespace peer::measure {

// One stored version, as a writer needs it.
struct StoredPolicyVersion {
    std::string id;  // what the record operations know it by
    std::string name;
    int version = 0;
    std::string digest_hex;
    bool current = false;
};

// The record operations a policy write is made of. Each is false with one line in `why` when
// the store refused or the write did not last; a write that succeeds is durable.
class PolicyRecords {
public:
    virtual ~PolicyRecords() = default;
    // Every stored version of every policy.
    virtual bool list_versions(std::vector<StoredPolicyVersion> &out, std::string &why) = 0;
    virtual bool put_text(const std::string &digest_hex, const std::string &text, std::string &why) = 0;
    // Stores `v` (its id ignored) as the current version of its name; `id` gets its id.
    virtual bool put_version(const StoredPolicyVersion &v, int kind, uint32_t stored_at, std::string &id,
                             std::string &why) = 0;
    // `v` no longer current.
    virtual bool unmark(const StoredPolicyVersion &v, std::string &why) = 0;
    virtual bool remove_version(const StoredPolicyVersion &v, std::string &why) = 0;
    virtual bool remove_text(const std::string &digest_hex, std::string &why) = 0;
};

// Stores `text`, parsed into `parsed`, as the next version of `parsed.name` and makes it the
// current one. `version` gets its number. False with `why` otherwise, the store then as it
// was but perhaps for the text (versions of equal text share it).
bool add_policy_version(PolicyRecords &store, const LoadedPolicy &parsed, const std::string &text, int &version,
                        std::string &why);

// Removes every version of `name`, the current one first, then the texts no version names
// any more. `removed` gets how many versions went; false with `why` when there were none
// ("no policy 'NAME'") or a removal failed.
bool delete_policy(PolicyRecords &store, const std::string &name, size_t &removed, std::string &why);

// PolicyRecords over the host's memdb API.
// REQUIRES: used on a thread attached to the node.
class MemdbPolicyRecords final : public PolicyRecords {
public:
    bool list_versions(std::vector<StoredPolicyVersion> &out, std::string &why) override;
    bool put_text(const std::string &digest_hex, const std::string &text, std::string &why) override;
    bool put_version(const StoredPolicyVersion &v, int kind, uint32_t stored_at, std::string &id,
                     std::string &why) override;
    bool unmark(const StoredPolicyVersion &v, std::string &why) override;
    bool remove_version(const StoredPolicyVersion &v, std::string &why) override;
    bool remove_text(const std::string &digest_hex, std::string &why) override;
};

}  // namespace peer::measure
