// Loading the current version of a stored policy, through the host's store.
#include <trustbus/host.h>

#include <cstring>
#include <mutex>
#include <peer_kinds.h>

#include "policy_store.h"

namespace peer::measure {

namespace {

// Parses are kept per name, version and digest: a runtime policy with a large allowlist costs
// far more to parse than a quote costs to judge.
constexpr size_t kCachedPolicies = 16;

// `mu` guards `entries`. The policies themselves are const and shared, so a caller may go on using
// one after it has been dropped from here.
struct Cache {
    std::mutex mu;
    std::vector<std::shared_ptr<const LoadedPolicy>> entries;  // most recently used last
};

Cache &cache() {
    static Cache c;
    return c;
}

// A hit moves to the back, which keeps the list in order of use for remember(). All three parts
// must agree, so a name that is deleted and added again with other text does not find the old
// parse.
std::shared_ptr<const LoadedPolicy> cached(const std::string &name, int version, const std::string &digest_hex) {
    Cache &c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    for (size_t i = 0; i < c.entries.size(); i++) {
        // A copy of the pointer, not a reference: the erase below would otherwise leave it
        // pointing at another element.
        auto p = c.entries[i];
        if (p->name != name || p->version != version || p->digest_hex != digest_hex) continue;
        c.entries.erase(c.entries.begin() + long(i));
        c.entries.push_back(p);
        return p;
    }
    return nullptr;
}

void remember(std::shared_ptr<const LoadedPolicy> p) {
    Cache &c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    // The front is the entry unused for longest, so a full cache drops that one.
    if (c.entries.size() >= kCachedPolicies) c.entries.erase(c.entries.begin());
    c.entries.push_back(std::move(p));
}

}  // namespace

const char *policy_name_fault(std::string_view name) {
    if (name.empty() || name.size() > kMaxPolicyNameBytes) return "a policy name is 1 to 63 characters";
    // isalnum() is undefined for negative values, hence the cast. A '\0' fails this test as well,
    // so an accepted name survives c_str() whole.
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return "a policy name holds only letters, digits, '.', '_' and '-'";
    return nullptr;
}

bool parse_policy(std::string_view name, int version, std::string_view text, LoadedPolicy &out, std::string &why) {
    out = LoadedPolicy{};
    out.name = std::string(name);
    out.version = version;
    // Taken over the exact bytes of the text, so even a change of whitespace gives another digest.
    out.digest_hex = to_hex(hash(ALG_SHA256, text));
    std::string kind = policy_kind_of(text);
    if (kind == "boot") {
        BootPolicy b;
        if (!parse_boot_policy(text, b, why)) return false;
        out.kind = PolicyKind::Boot;
        out.policy = std::move(b);
        return true;
    }
    if (kind == "runtime") {
        RuntimePolicy r;
        if (!parse_runtime_policy(text, r, why)) return false;
        out.kind = PolicyKind::Runtime;
        out.policy = std::move(r);
        return true;
    }
    // policy_kind_of() returns an empty string for an oversized text too, so the size is tested
    // again to give the right reason.
    why = text.size() > kMaxPolicyBytes ? "the policy is over the bound of " + std::to_string(kMaxPolicyBytes) + " bytes"
                                        : "not a policy: \"kind\" must say \"boot\" or \"runtime\"";
    return false;
}

std::string_view stored_policy_text(const record_TRUST_EVENT_POLICY &rec, std::string &why) {
    if (rec.text && rec.text[0]) return rec.text;
    // Kept apart, under its digest.
    DB_RECORD *entry = memdb_find_first(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY_TEXT, "digest", rec.digest);
    const auto *text = entry ? static_cast<const record_TRUST_EVENT_POLICY_TEXT *>(entry->record) : nullptr;
    if (text && text->text && text->text[0]) return text->text;
    // strnlen() bounds the read to the field, in case the name fills it without a terminating
    // '\0'.
    why = "policy \"" + std::string(rec.name, strnlen(rec.name, sizeof rec.name)) + "\" version " +
          std::to_string(rec.version) + ": its text is not in the store";
    return {};
}

// The order is name check, record, cache, text, digest, parse. The lock is held only inside
// cached() and remember(), so a slow parse does not hold up other lookups.
std::shared_ptr<const LoadedPolicy> load_current_policy(std::string_view name, std::string &why) {
    if (const char *fault = policy_name_fault(name)) {
        why = fault;
        return nullptr;
    }
    std::string key(name);
    DB_RECORD *entry = memdb_find_first(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY, "current_name", key.c_str());
    if (!entry || !entry->record) {
        why = "no policy \"" + key + "\"";
        return nullptr;
    }
    const auto *rec = static_cast<const record_TRUST_EVENT_POLICY *>(entry->record);
    const int version = rec->version;
    std::string digest_hex = to_hex(std::string_view(reinterpret_cast<const char *>(rec->digest), sizeof rec->digest));
    // A version parsed before matched its digest then: a quote's judgement neither copies nor
    // hashes a large allowlist again.
    if (auto hit = cached(key, version, digest_hex)) return hit;
    std::string_view text = stored_policy_text(*rec, why);
    if (text.empty()) return nullptr;
    // Checked before parsing, so text that differs from its record is never judged with or cached.
    if (to_hex(hash(ALG_SHA256, text)) != digest_hex) {
        why = "policy \"" + key + "\" version " + std::to_string(version) + ": its text does not match its digest";
        return nullptr;
    }
    auto loaded = std::make_shared<LoadedPolicy>();
    if (!parse_policy(key, version, text, *loaded, why)) {
        why = "policy \"" + key + "\" version " + std::to_string(version) + ": " + why;
        return nullptr;
    }
    // Reached only after a full parse, so a failure is not kept and the next call tries again. The
    // digest computed by parse_policy() equals the record's, as checked above, which is how
    // cached() finds this entry later.
    remember(loaded);
    return loaded;
}

}  // namespace peer::measure
