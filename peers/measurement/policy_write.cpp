// The one order of a policy's writes, and those writes through the host's store.
#include "policy_write.h"

#include <trustbus/host.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <peer_kinds.h>

namespace peer::measure {

// Adds and deletes policy versions as ordered sequences of single record writes, first against the
// abstract store, then with each of those operations carried out on memdb. A version and its text
// are separate records joined by the digest, so the text goes in before the version and comes out
// after it. Both sequences start from a full listing and hand its entries back to the store, whose
// memdb form finds a version again by the raw uuid kept in its id.
bool add_policy_version(PolicyRecords &store, const LoadedPolicy &parsed, const std::string &text, int &version,
                        std::string &why) {
    std::vector<StoredPolicyVersion> all;
    if (!store.list_versions(all, why)) return false;
    // Every version that says it is current goes out of force: normally one, but an add whose
    // last writes failed, or a seed, may have left more, and a loader finds the oldest first.
    std::vector<StoredPolicyVersion> old;
    version = 1;
    for (const StoredPolicyVersion &v : all) {
        if (v.name != parsed.name) continue;
        // One above the highest stored number, so gaps are not refilled: versions 1, 2 and 5 give
        // 6, and a name with none stored keeps the 1 set above.
        version = std::max(version, v.version + 1);
        if (v.current) old.push_back(v);
    }
    // The text first: a version is never stored without it.
    if (!store.put_text(parsed.digest_hex, text, why)) return false;
    StoredPolicyVersion added{"", parsed.name, version, parsed.digest_hex, true};
    int kind = parsed.kind == PolicyKind::Boot ? POLICY_KIND_BOOT : POLICY_KIND_RUNTIME;
    // The id is written into added itself, because remove_version below needs it to take this same
    // version out again.
    if (!store.put_version(added, kind, uint32_t(time(nullptr)), added.id, why)) return false;
    // The new version is current once those before it no longer say so; if such a write
    // fails, the new one goes again, so that the name never has two current versions.
    for (const StoredPolicyVersion &v : old) {
        if (store.unmark(v, why)) continue;
        // A separate string for the removal's message, so that why still holds the reason the
        // unmark failed.
        std::string ignored;
        store.remove_version(added, ignored);
        why = "version " + std::to_string(version) + " not made current: " + why;
        return false;
    }
    return true;
}

bool delete_policy(PolicyRecords &store, const std::string &name, size_t &removed, std::string &why) {
    removed = 0;
    std::vector<StoredPolicyVersion> versions;
    if (!store.list_versions(versions, why)) return false;
    std::erase_if(versions, [&](const StoredPolicyVersion &v) { return v.name != name; });
    if (versions.empty()) {
        why = "no policy '" + name + "'";
        return false;
    }
    // The partition below is stable, so this order survives within each half: versions 1, 2 and 3
    // with 3 current are removed as 3, 1, 2.
    std::sort(versions.begin(), versions.end(), [](const auto &a, const auto &b) { return a.version < b.version; });
    // The current version first: from then on no loader finds the name.
    std::stable_partition(versions.begin(), versions.end(), [](const StoredPolicyVersion &v) { return v.current; });
    for (const StoredPolicyVersion &v : versions) {
        if (!store.remove_version(v, why)) return false;
        // Counted one by one, so that after a failed removal the caller still learns how many
        // versions are gone.
        removed++;
    }
    // Then the texts no version of any policy names any more.
    std::vector<StoredPolicyVersion> left;
    // Listed afresh because the first listing was cut down to this name, while a version of
    // another policy may share a digest and still need its text.
    if (!store.list_versions(left, why)) return false;
    for (const StoredPolicyVersion &v : versions) {
        bool named = std::any_of(left.begin(), left.end(), [&](const auto &o) { return o.digest_hex == v.digest_hex; });
        std::string ignored;  // a text left over is unnamed, and harmless
        if (!named) store.remove_text(v.digest_hex, ignored);
    }
    return true;
}

// ------------------------------------------------------------------ through memdb

namespace {

// A name that fills its whole field has no ending zero, so the length is bounded by the field size
// n.
std::string fixed_text(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

// Expects 64 hex digits, which make the 32 bytes of out; on failure out is left untouched. The
// message quotes at most 80 characters, enough for a whole digest without repeating an overlong
// input.
bool digest_bytes(const std::string &digest_hex, BYTE (&out)[32], std::string &why) {
    std::optional<std::string> raw = from_hex(digest_hex);
    if (!raw || raw->size() != sizeof out) {
        why = "'" + digest_hex.substr(0, 80) + "' is not a SHA-256 digest";
        return false;
    }
    std::memcpy(out, raw->data(), sizeof out);
    return true;
}

// Works on a copy because the record is const and the uuid call takes a plain pointer. An empty
// result means the uuid could not be computed; otherwise it is 32 raw bytes, built with an
// explicit length since a zero byte may occur among them.
std::string uuid_of(const record_TRUST_EVENT_POLICY &rec) {
    BYTE uuid[32];
    record_TRUST_EVENT_POLICY copy = rec;
    if (memdb_comp_record_uuid(&copy, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY, uuid) != 0) return {};
    return std::string(reinterpret_cast<const char *>(uuid), sizeof uuid);
}

// Points into id, so it holds only while that string lives unchanged. The length is lost here,
// which is why callers check for 32 bytes first.
const BYTE *raw_id(const std::string &id) { return reinterpret_cast<const BYTE *>(id.data()); }

}  // namespace

bool MemdbPolicyRecords::list_versions(std::vector<StoredPolicyVersion> &out, std::string &why) {
    out.clear();
    for (void *r = memdb_get_first_record(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY); r;
         r = memdb_get_next_record(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY)) {
        const auto &rec = *static_cast<const record_TRUST_EVENT_POLICY *>(r);
        std::string id = uuid_of(rec);
        if (id.empty()) {
            why = "the store knows no policy records";
            return false;
        }
        // A version counts as current when its current_name is not blank, so the first byte
        // decides it.
        out.push_back({id, fixed_text(rec.name, sizeof rec.name), rec.version,
                       to_hex(std::string_view(reinterpret_cast<const char *>(rec.digest), sizeof rec.digest)),
                       rec.current_name[0] != 0});
    }
    return true;
}

bool MemdbPolicyRecords::put_text(const std::string &digest_hex, const std::string &text, std::string &why) {
    record_TRUST_EVENT_POLICY_TEXT rec{};
    if (!digest_bytes(digest_hex, rec.digest, why)) return false;
    rec.text = const_cast<char *>(text.c_str());
    if (memdb_store(&rec, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY_TEXT, nullptr)) return true;
    why = "the policy text was not stored";
    return false;
}

bool MemdbPolicyRecords::put_version(const StoredPolicyVersion &v, int kind, uint32_t stored_at, std::string &id,
                                     std::string &why) {
    record_TRUST_EVENT_POLICY rec{};
    // Strictly shorter than the field: the record starts zeroed, so at least one zero byte is left
    // to end the name.
    if (v.name.size() >= sizeof rec.name) {
        why = "a policy name is 1 to 63 characters";
        return false;
    }
    if (!digest_bytes(v.digest_hex, rec.digest, why)) return false;
    std::memcpy(rec.name, v.name.data(), v.name.size());
    // This second copy of the name is the current mark: list_versions tests it and unmark blanks
    // it.
    std::memcpy(rec.current_name, v.name.data(), v.name.size());
    rec.version = v.version;
    rec.kind = kind;
    rec.stored_at = stored_at;
    rec.text = const_cast<char *>("");  // kept apart, under its digest
    DB_RECORD *entry = memdb_store(&rec, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY, nullptr);
    if (!entry) {
        why = "version " + std::to_string(v.version) + " of policy '" + v.name + "' was not stored";
        return false;
    }
    id = std::string(reinterpret_cast<const char *>(entry->head.uuid), sizeof entry->head.uuid);
    return true;
}

bool MemdbPolicyRecords::unmark(const StoredPolicyVersion &v, std::string &why) {
    // An id of any other length is treated like a record that is not found.
    DB_RECORD *entry = v.id.size() == 32 ? memdb_find(raw_id(v.id), DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY) : nullptr;
    if (!entry || !entry->record) {
        why = "version " + std::to_string(v.version) + " of policy '" + v.name + "' is gone";
        return false;
    }
    auto *rec = static_cast<record_TRUST_EVENT_POLICY *>(entry->record);
    // Blanks the mark in the record the store handed out; the entry must then be stored again for
    // the change to be kept.
    std::memset(rec->current_name, 0, sizeof rec->current_name);
    if (memdb_store_record(entry) == 0) return true;
    why = "version " + std::to_string(v.version) + " of policy '" + v.name + "' is still marked current";
    return false;
}

bool MemdbPolicyRecords::remove_version(const StoredPolicyVersion &v, std::string &why) {
    if (v.id.size() == 32 && memdb_take(raw_id(v.id), DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY)) return true;
    why = "version " + std::to_string(v.version) + " of policy '" + v.name + "' was not removed";
    return false;
}

bool MemdbPolicyRecords::remove_text(const std::string &digest_hex, std::string &why) {
    record_TRUST_EVENT_POLICY_TEXT rec{};
    if (!digest_bytes(digest_hex, rec.digest, why)) return false;
    rec.text = const_cast<char *>("");
    BYTE uuid[32];
    // A text has no id passed around: its uuid is computed again from a record rebuilt from the
    // digest, so the caller needs only that.
    if (memdb_comp_record_uuid(&rec, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY_TEXT, uuid) == 0 &&
        memdb_take(uuid, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY_TEXT))
        return true;
    why = "the policy text " + digest_hex + " was not removed";
    return false;
}

}  // namespace peer::measure
