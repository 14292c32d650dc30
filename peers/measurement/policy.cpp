// Reference policies: their JSON documents, the judgement of logs against them, and the
// policies a known-good log makes. Documents: docs/attestation.md ("Policies").
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "measurement.h"

namespace peer::measure {

using json = nlohmann::json;

namespace {

using EvpKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// These three bounds are repeated as literal numbers in the messages of parse_runtime_policy(), so
// a change here needs those texts changed too. The first two also cap the cost of judging: an
// entry without an allowed digest may be matched against each pattern in turn.
constexpr size_t kMaxExcludePatterns = 1024;
constexpr size_t kMaxPatternBytes = 256;
constexpr size_t kMaxKeys = 64;

// The common first step of both parsers. `doc` is usable only after true, and is then an object
// whose "kind" equals `kind`.
bool parse_document(std::string_view text, const char *kind, json &doc, std::string &why) {
    // The size is checked before parsing, so that an oversized text never grows into a JSON tree.
    if (text.size() > kMaxPolicyBytes) {
        why = "the policy's " + std::to_string(text.size()) + " bytes are over the bound of " +
              std::to_string(kMaxPolicyBytes);
        return false;
    }
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested on
    // the next line, instead of a throw.
    doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        why = "the policy is not a JSON object";
        return false;
    }
    auto k = doc.find("kind");
    if (k == doc.end() || !k->is_string() || *k != kind) {
        why = std::string("\"kind\": expected \"") + kind + "\"";
        return false;
    }
    return true;
}

// Fields a document may hold besides its own: a typo is named, not ignored.
bool only_fields(const json &doc, std::initializer_list<const char *> known, std::string &why) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // These three pass in either kind of policy. Neither parser reads "name" or "comment".
        bool ok = it.key() == "kind" || it.key() == "name" || it.key() == "comment";
        for (const char *k : known) ok = ok || it.key() == k;
        if (!ok) {
            why = "\"" + printable(it.key()) + "\": not a field of this policy";
            return false;
        }
    }
    return true;
}

// Takes one or two decimal digits: "7" and "23" pass, "24", "-1" and "0x1" do not. The length test
// comes before std::stoul(), which can then not overflow. `pcr` may be set even on false ("24"
// sets it to 24), so callers read it only on true.
bool read_pcr_index(const std::string &key, uint32_t &pcr) {
    if (key.empty() || key.size() > 2 || !std::all_of(key.begin(), key.end(), ::isdigit)) return false;
    pcr = uint32_t(std::stoul(key));
    return pcr < 24;
}

// `size` is the digest size of the policy's bank in bytes. A digest of another size is refused
// here, since it could never equal one of that bank in judge_boot(); for 32, a string must decode
// from 64 hex digits. An empty list is refused too, as it would allow nothing, just like having no
// rule.
bool read_boot_rule(const json &v, size_t size, BootRule &rule, const std::string &where, std::string &why) {
    if (v.is_string() && v == "any") {
        rule.any_digest = true;
        return true;
    }
    if (!v.is_array() || v.empty()) {
        why = where + ": expected \"any\" or a list of hex digests";
        return false;
    }
    for (const json &d : v) {
        std::optional<std::string> raw = d.is_string() ? from_hex(d.get<std::string>()) : std::nullopt;
        if (!raw || raw->size() != size) {
            why = where + ": " + (d.is_string() ? "\"" + printable(d.get<std::string>()) + "\"" : d.dump()) +
                  " is not a hex digest of " + std::to_string(size) + " bytes";
            return false;
        }
        rule.digests.push_back(*raw);
    }
    return true;
}

// '*' matches within a path name, '**' across '/', '?' one character other than '/'. Walks
// the pattern once, keeping the set of path positions reached, so a pattern costs at most
// its length times the path's.
bool glob_match(std::string_view pattern, std::string_view path) {
    // What stands before the first wildcard has to match literally, and a mismatch there is
    // settled before the two vectors are allocated. A path shorter than that prefix gives a
    // shorter substring and fails the same comparison.
    size_t lit = pattern.find_first_of("*?");
    if (path.substr(0, std::min(lit, path.size())) != pattern.substr(0, std::min(lit, pattern.size())))
        return false;
    if (lit == std::string_view::npos) return path.size() == pattern.size();
    std::vector<char> reach(path.size() + 1, 0), next(path.size() + 1, 0);
    reach[lit] = 1;
    for (size_t p = lit; p < pattern.size(); p++) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        if (pattern[p] == '*' && p + 1 < pattern.size() && pattern[p + 1] == '*') {
            size_t first = std::find(reach.begin(), reach.end(), 1) - reach.begin();
            for (size_t i = first; i <= path.size(); i++) next[i] = 1, any = true;
            p++;
        } else if (pattern[p] == '*') {
            for (size_t i = 0; i <= path.size(); i++) {
                // A position is reached when the star takes nothing (reach[i]), or takes one more
                // character other than '/' from the position to its left. That left neighbour is
                // read from `next`, so i has to run upwards.
                if (!reach[i] && !(i > 0 && next[i - 1] && path[i - 1] != '/')) continue;
                next[i] = 1, any = true;
            }
        } else {
            // A literal or '?' consumes exactly one character, so each reached position moves on
            // by one or drops out.
            for (size_t i = 0; i < path.size(); i++) {
                bool step = pattern[p] == '?' ? path[i] != '/' : path[i] == pattern[p];
                if (reach[i] && step) next[i + 1] = 1, any = true;
            }
        }
        reach.swap(next);
        // With no position left, no later part of the pattern can bring one back.
        if (!any) return false;
    }
    return reach[path.size()] != 0;
}

// The 4-byte id the signature header names a key by: the last four bytes of the SHA-1 of the
// key's subjectPublicKey (the X.509 subject key identifier's first method).
std::optional<uint32_t> key_id_of(EVP_PKEY *key) {
    // Wrapping the key in an X509_PUBKEY gives access to its encoded subjectPublicKey bits.
    // Hashing the PEM text or the whole structure would give a different id.
    X509_PUBKEY *xpk = nullptr;
    if (X509_PUBKEY_set(&xpk, key) != 1) return std::nullopt;
    const unsigned char *pk = nullptr;
    int len = 0;
    std::optional<uint32_t> id;
    // `pk` points into `xpk`, so the hash has to be taken before X509_PUBKEY_free().
    if (X509_PUBKEY_get0_param(nullptr, &pk, &len, nullptr, xpk) == 1 && len > 0) {
        std::string d = hash(ALG_SHA1, std::string_view(reinterpret_cast<const char *>(pk), size_t(len)));
        // A SHA-1 digest has 20 bytes, so offset 16 begins the last four. They are read
        // big-endian, as ima_signature_fault() reads the header: 12 34 56 78 gives 0x12345678 in
        // both places.
        auto b = reinterpret_cast<const unsigned char *>(d.data()) + 16;
        id = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    X509_PUBKEY_free(xpk);
    return id;
}

// The kernel's hash algorithm numbers, as the signature header gives them.
const EVP_MD *md_of_kernel_hash(uint8_t algo) {
    // A number without a case gives null, which ima_signature_fault() reports as an unknown
    // algorithm.
    switch (algo) {
    case 2: return EVP_sha1();
    case 4: return EVP_sha256();
    case 5: return EVP_sha384();
    case 6: return EVP_sha512();
    case 7: return EVP_sha224();
    case 17: return EVP_sm3();
    default: return nullptr;
    }
}

// The hash set's key of a path's allowed digest: "PATH\0ALGO:DIGEST" (raw digest). Looked up
// by its parts, so that judging an entry builds no key: the hash mixes the path's with the
// digest's first bytes (a digest is uniform already).
std::string allowed_key(std::string_view path, std::string_view algo, std::string_view raw_digest) {
    std::string k;
    k.append(path).append(1, '\0').append(algo).append(1, ':').append(raw_digest);
    return k;
}

// Views into a stored key or into an entry's fields, made for one lookup. They own nothing and
// must not outlive the strings they point into.
struct KeyParts {
    std::string_view path, algo, digest;
};

// Undoes allowed_key(). For "/bin/sh", '\0', "sha256:" and 32 raw bytes, zero is 7 and colon is
// 14, so the algorithm is the 6 characters from 8 and the digest starts at 15. The first ':' after
// the '\0' is the right one even when the raw digest holds that byte too.
KeyParts parts_of(std::string_view k) {
    size_t zero = k.find('\0'), colon = k.find(':', zero);
    return {k.substr(0, zero), k.substr(zero + 1, colon - zero - 1), k.substr(colon + 1)};
}

// `is_transparent`, here and in KeyEqual, is what lets the set be searched with KeyParts. Both
// forms of a key have to hash alike, so the string overload splits its key and calls the other
// one.
struct KeyHash {
    using is_transparent = void;
    size_t operator()(const KeyParts &p) const {
        uint64_t d = 0;
        // Copied with memcpy because the view's bytes need not be aligned. A digest shorter than
        // eight bytes leaves the rest of `d` zero.
        memcpy(&d, p.digest.data(), std::min(p.digest.size(), sizeof d));
        return std::hash<std::string_view>{}(p.path) ^ (d * 0x9E3779B97F4A7C15ull);
    }
    size_t operator()(const std::string &k) const { return (*this)(parts_of(k)); }
};

struct KeyEqual {
    using is_transparent = void;
    static bool same(const KeyParts &a, const KeyParts &b) {
        return a.path == b.path && a.algo == b.algo && a.digest == b.digest;
    }
    // Whole strings can be compared directly: stored paths hold no '\0', so equal strings and
    // equal parts mean the same thing.
    bool operator()(const std::string &a, const std::string &b) const { return a == b; }
    bool operator()(const KeyParts &a, const std::string &b) const { return same(a, parts_of(b)); }
    bool operator()(const std::string &a, const KeyParts &b) const { return same(parts_of(a), b); }
};

// The path and the digest go into their fields as they are, but into `why` through printable(),
// since both come from the log and may hold odd bytes.
Judgement not_allowed(uint64_t index, const ImaEntry &e, std::string why) {
    Judgement j;
    j.outcome = Outcome::NotAllowed;
    j.index = index;
    j.pcr = e.pcr;
    j.digest_hex = e.file_algo + ":" + to_hex(e.file_digest);
    j.path = e.path;
    j.why = "entry " + std::to_string(index) + " (" + printable(e.path) + ", " + printable(j.digest_hex) + "): " + why;
    return j;
}

// For results that are not about one entry: index, path and digest keep the defaults of Judgement,
// and a caller may add the PCR afterwards.
Judgement outcome_only(Outcome o, std::string why) {
    Judgement j;
    j.outcome = o;
    j.why = std::move(why);
    return j;
}

}  // namespace

// Built once by parse_runtime_policy(). The set answers the lookups of judge_runtime(); the list
// pairs each key's id with the parsed key for ima_signature_fault().
struct RuntimePolicy::Index {
    std::unordered_set<std::string, KeyHash, KeyEqual> allowed;  // allowed_key()s
    std::vector<std::pair<uint32_t, std::shared_ptr<EVP_PKEY>>> keys;
};

// A binary search, so `rules` has to be sorted by this combined key, the PCR in the upper 32 bits
// and the event type in the lower: PCR 4 with type 0x80000003 makes 0x480000003. Null means no
// rule, which judge_boot() treats as not allowed.
const BootRule *BootPolicy::rule_for(uint32_t pcr, uint32_t type) const {
    uint64_t key = uint64_t(pcr) << 32 | type;
    auto it = std::lower_bound(rules.begin(), rules.end(), key, [](const auto &r, uint64_t k) { return r.first < k; });
    return it != rules.end() && it->first == key ? &it->second : nullptr;
}

// Needs `allowed` sorted by path. judge_runtime() uses the result only to word a refusal; the
// decision itself comes from the index's set.
const std::vector<std::string> *RuntimePolicy::digests_for(std::string_view path) const {
    auto it = std::lower_bound(allowed.begin(), allowed.end(), path,
                               [](const auto &a, std::string_view p) { return a.first < p; });
    return it != allowed.end() && it->first == path ? &it->second : nullptr;
}

// Parses the whole text just to read "kind". An oversized text, broken JSON or an unknown kind all
// give an empty string; a discarded parse is not an object, so the next test covers it.
std::string policy_kind_of(std::string_view text) {
    if (text.size() > kMaxPolicyBytes) return {};
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_object() || !doc.contains("kind") || !doc["kind"].is_string()) return {};
    std::string k = doc["kind"];
    return k == "boot" || k == "runtime" ? k : std::string();
}

// `out` is reset first and then filled as the reading goes on, so after false it may hold part of
// a document and must not be judged with.
bool parse_boot_policy(std::string_view text, BootPolicy &out, std::string &why) {
    out = BootPolicy{};
    json doc;
    if (!parse_document(text, "boot", doc, why) || !only_fields(doc, {"bank", "pcrs"}, why)) return false;
    if (doc.contains("bank")) {
        // A value that is no string and an unknown name both end as 0, refused just below. Without
        // "bank" the default of BootPolicy stands. The bank has to be settled before the rules are
        // read, as it gives their digest size.
        out.bank = doc["bank"].is_string() ? alg_from_name(doc["bank"].get<std::string>()) : 0;
        if (!out.bank) {
            why = "\"bank\": expected \"sha1\", \"sha256\", \"sha384\" or \"sm3_256\"";
            return false;
        }
    }
    // A missing "pcrs" becomes null and is refused, whereas a runtime policy may leave "allowed"
    // out. The conditional yields a new value, which the reference keeps alive for the iterators
    // below.
    const json &pcrs = doc.contains("pcrs") ? doc["pcrs"] : json();
    if (!pcrs.is_object()) {
        why = "\"pcrs\": expected an object of PCR numbers";
        return false;
    }
    for (auto p = pcrs.begin(); p != pcrs.end(); ++p) {
        uint32_t pcr = 0;
        if (!read_pcr_index(p.key(), pcr) || !p->is_object()) {
            why = "\"pcrs\": \"" + printable(p.key()) + "\": expected a PCR number 0 to 23 holding an object of event types";
            return false;
        }
        for (auto t = p->begin(); t != p->end(); ++t) {
            std::string where = "\"pcrs\": \"" + p.key() + "\": \"" + printable(t.key()) + "\"";
            std::optional<uint32_t> type = event_type_from_name(t.key());
            if (!type) {
                why = where + ": not an event type (a name such as EV_POST_CODE, or 0x hex)";
                return false;
            }
            BootRule rule;
            if (!read_boot_rule(*t, digest_size(out.bank), rule, where, why)) return false;
            out.rules.emplace_back(uint64_t(pcr) << 32 | *type, std::move(rule));
        }
    }
    // JSON object keys are walked in text order, where "10" comes before "2" and event types go by
    // name. rule_for() needs the numeric order.
    std::sort(out.rules.begin(), out.rules.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return true;
}

bool parse_runtime_policy(std::string_view text, RuntimePolicy &out, std::string &why) {
    out = RuntimePolicy{};
    json doc;
    if (!parse_document(text, "runtime", doc, why) ||
        !only_fields(doc, {"allowed", "exclude", "keys", "boot_aggregate"}, why))
        return false;
    auto index = std::make_shared<RuntimePolicy::Index>();
    // No "allowed" is the same as an empty one: entries can then pass only by an exclude pattern,
    // a signature or the boot_aggregate check.
    const json &allowed = doc.contains("allowed") ? doc["allowed"] : json::object();
    if (!allowed.is_object()) {
        why = "\"allowed\": expected an object of paths";
        return false;
    }
    for (auto p = allowed.begin(); p != allowed.end(); ++p) {
        std::string where = "\"allowed\": \"" + printable(p.key()) + "\"";
        // A '\0' inside a path would end the path part of allowed_key() too early and shift what
        // parts_of() reads, so such a path is refused here.
        if (!p->is_array() || p->empty() || p.key().empty() || p.key().size() > kMaxImaPathBytes ||
            p.key().find('\0') != std::string::npos) {
            why = where + ": expected a path holding a list of \"algo:hex\" digests";
            return false;
        }
        std::vector<std::string> digests;
        for (const json &d : *p) {
            std::string s = d.is_string() ? d.get<std::string>() : std::string();
            size_t colon = s.find(':');
            std::optional<std::string> raw = colon == std::string::npos ? std::nullopt : from_hex(s.substr(colon + 1));
            // `want` stays 0 without a colon, so a bare hex digest is refused. For "sha256:"
            // followed by 64 hex digits, both `want` and the size of `raw` are 32.
            size_t want = colon == std::string::npos ? 0 : digest_size(alg_from_name(s.substr(0, colon)));
            if (!raw || !want || raw->size() != want) {
                why = where + ": " + d.dump() + " is not \"algo:hex\" of a known algorithm";
                return false;
            }
            // The set compares algorithm names byte for byte, so they go in as lower case. `raw`
            // was decoded before this and is not affected.
            std::transform(s.begin(), s.end(), s.begin(), ::tolower);
            index->allowed.insert(allowed_key(p.key(), s.substr(0, colon), *raw));
            digests.push_back(std::move(s));
        }
        out.allowed.emplace_back(p.key(), std::move(digests));
    }
    const json &exclude = doc.contains("exclude") ? doc["exclude"] : json::array();
    if (!exclude.is_array() || exclude.size() > kMaxExcludePatterns) {
        why = "\"exclude\": expected a list of at most 1024 glob patterns";
        return false;
    }
    for (const json &g : exclude) {
        if (!g.is_string() || g.get<std::string>().empty() || g.get<std::string>().size() > kMaxPatternBytes) {
            why = "\"exclude\": " + g.dump() + " is not a pattern of 1 to 256 characters";
            return false;
        }
        out.exclude.push_back(g);
    }
    const json &keys = doc.contains("keys") ? doc["keys"] : json::array();
    if (!keys.is_array() || keys.size() > kMaxKeys) {
        why = "\"keys\": expected a list of at most 64 PEM public keys";
        return false;
    }
    for (size_t i = 0; i < keys.size(); i++) {
        std::string pem = keys[i].is_string() ? keys[i].get<std::string>() : std::string();
        // The BIO reads the memory of `pem` without copying it; `pem` is declared first and so
        // outlives it.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
        EVP_PKEY *key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
        std::optional<uint32_t> id = key ? key_id_of(key) : std::nullopt;
        if (!id) {
            // The key may have parsed with only its id failing, so it is freed here.
            // EVP_PKEY_free() accepts null for the other case.
            EVP_PKEY_free(key);
            why = "\"keys\": item " + std::to_string(i) + " is not a PEM public key";
            return false;
        }
        // From here on the shared_ptr owns the key, and nothing else may free it.
        index->keys.emplace_back(*id, std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
        out.keys_pem.push_back(pem);
    }
    if (doc.contains("boot_aggregate")) {
        if (!doc["boot_aggregate"].is_boolean()) {
            why = "\"boot_aggregate\": expected true or false";
            return false;
        }
        out.check_boot_aggregate = doc["boot_aggregate"];
    }
    // digests_for() searches this list by halves and relies on the order by path.
    std::sort(out.allowed.begin(), out.allowed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // The index is attached only after every field has been read, so a failed parse leaves the
    // policy without one.
    out.index = std::move(index);
    return true;
}

// A value outside the enum falls through the switch and is reported as malformed, not as passed.
const char *outcome_name(Outcome o) {
    switch (o) {
    case Outcome::Passed: return "passed";
    case Outcome::NotAllowed: return "not allowed";
    case Outcome::OutOfStep: return "out of step";
    case Outcome::Malformed: return "malformed";
    }
    return "malformed";
}

// The log is first tied to the quote by replaying it, because its entries prove nothing unless
// they lead to the quoted PCR values. Then the entries are judged in log order, and the first one
// not allowed ends the judgement.
Judgement judge_boot(const EventLog &log, const BootPolicy &policy, const PcrBank &quoted) {
    PcrBank replayed;
    std::string why;
    if (!replay_event_log(log, policy.bank, replayed, why)) return outcome_only(Outcome::Malformed, why);
    for (size_t i = 0; i < quoted.size(); i++) {
        // An empty string marks a PCR that the quote does not hold, so there is nothing to compare
        // it with.
        if (quoted[i].empty() || quoted[i] == replayed[i]) continue;
        Judgement j = outcome_only(Outcome::OutOfStep, "the log's replay of PCR " + std::to_string(i) + " is " +
                                                           to_hex(replayed[i]) + ", the quote's " + to_hex(quoted[i]));
        j.pcr = uint32_t(i);
        return j;
    }
    // A crypto-agile log begins with a header entry of its own, so indexes are shifted by one:
    // events[4] is reported as entry 5.
    size_t first_index = log.crypto_agile ? 1 : 0;
    for (size_t i = 0; i < log.events.size(); i++) {
        const Event &ev = log.events[i];
        // Only what the quote proves is judged: an entry of a PCR it does not hold is no
        // evidence either way, and EV_NO_ACTION entries are not extended.
        if (ev.type == EV_NO_ACTION || ev.pcr >= quoted.size() || quoted[ev.pcr].empty()) continue;
        const std::string &d = *ev.digest_of(policy.bank);  // replay_event_log() found it
        const BootRule *rule = policy.rule_for(ev.pcr, ev.type);
        // A missing rule falls through to the refusal below: an event type the policy does not
        // mention for this PCR is not allowed. "any" passes without looking at the digest.
        if (rule && (rule->any_digest || std::find(rule->digests.begin(), rule->digests.end(), d) != rule->digests.end()))
            continue;
        Judgement j;
        j.outcome = Outcome::NotAllowed;
        j.index = i + first_index;
        j.pcr = ev.pcr;
        j.event_type = ev.type;
        j.digest_hex = to_hex(d);
        j.why = "entry " + std::to_string(j.index) + " (PCR " + std::to_string(ev.pcr) + ", " +
                event_type_name(ev.type) + ", " + j.digest_hex + "): " +
                (rule ? "not among the digests allowed" : "no rule for this PCR and event type");
        return j;
    }
    Judgement ok;
    ok.outcome = Outcome::Passed;
    ok.why = "every entry allowed";
    return ok;
}

// Null means the signature verifies; otherwise the result is a constant text that needs no
// freeing. The nine header bytes are type, version, hash algorithm, four of key id and two of
// size, and the signature follows.
const char *ima_signature_fault(std::string_view sig, std::string_view file_digest, const RuntimePolicy &policy) {
    if (sig.size() < 9) return "the signature is shorter than its header";
    auto b = reinterpret_cast<const unsigned char *>(sig.data());
    if (b[0] != 3 || b[1] != 2) return "the signature is not of type 3, version 2";
    const EVP_MD *md = md_of_kernel_hash(b[2]);
    if (!md) return "the signature names an unknown hash algorithm";
    // EVP_PKEY_verify() is given a digest already computed, whose length has to be that of the
    // named algorithm, 32 bytes for SHA-256.
    if (size_t(EVP_MD_get_size(md)) != file_digest.size()) return "the signature's hash algorithm is not the file digest's";
    uint32_t key_id = uint32_t(b[3]) << 24 | uint32_t(b[4]) << 16 | uint32_t(b[5]) << 8 | b[6];
    // Big-endian: the bytes 01 00 mean 256, so `sig` must hold 265 bytes in all. The exact
    // comparison keeps the read from b + 9 inside `sig` and refuses trailing bytes.
    size_t size = size_t(b[7]) << 8 | b[8];
    if (size != sig.size() - 9) return "the signature's size is not its header's";
    if (!policy.index) return "no trusted key has that key id";
    for (const auto &[id, key] : policy.index->keys) {
        if (id != key_id) continue;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                         EVP_PKEY_CTX_free);
        // Setting the digest algorithm tells the key's scheme which hash was used; nothing is
        // hashed here. A key type that does not support one of these calls counts as not
        // verifying.
        if (ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
            EVP_PKEY_verify(ctx.get(), b + 9, size, reinterpret_cast<const unsigned char *>(file_digest.data()),
                            file_digest.size()) == 1)
            return nullptr;
        return "the signature does not verify under the trusted key with its key id";
    }
    return "no trusted key has that key id";
}

// Judges `entries` as the continuation of the list whose state is `before`, so a long list can be
// judged in pieces, the `after` of one being the `before` of the next.
Judgement judge_runtime(const std::vector<ImaEntry> &entries, const ImaState &before, uint16_t alg,
                        std::string_view quoted_pcr10, const RuntimePolicy &policy, const PcrBank *boot_pcrs,
                        ImaState &after) {
    ImaState next = before;  // `after` may be `before`
    // Entry numbers run over the whole list: with before.count at 100, entries[2] is entry 102.
    const uint64_t first = before.count;
    std::string why;
    if (!ima_extend(entries, alg, next, why)) return outcome_only(Outcome::Malformed, why);
    // An empty quoted_pcr10 skips the comparison, and the entries are then judged without being
    // tied to a quote.
    if (!quoted_pcr10.empty() && next.pcr10 != quoted_pcr10) {
        Judgement j = outcome_only(Outcome::OutOfStep, "the list's replay of PCR 10 after " + std::to_string(next.count) +
                                                           " entries is " + to_hex(next.pcr10) + ", the quote's " +
                                                           to_hex(quoted_pcr10));
        j.pcr = 10;
        return j;
    }
    // The state moves on only once the replay agrees, so the two returns above leave `after` as it
    // was. The judgements below come later: an entry that is not allowed does not take the step
    // back.
    after = next;
    const RuntimePolicy::Index *index = policy.index.get();
    for (size_t i = 0; i < entries.size(); i++) {
        const ImaEntry &e = entries[i];
        uint64_t n = first + i;
        // Only the very first entry of the list is meant, so a later batch, where n starts above
        // 0, skips this. With the check turned off, entry 0 is judged like the others.
        if (n == 0 && policy.check_boot_aggregate) {
            if (e.path != "boot_aggregate") return not_allowed(n, e, "the first entry is not boot_aggregate");
            if (!boot_pcrs) continue;  // a dry run holds no quote of PCRs 0-7
            // The expected value is computed in the quote's bank, so a digest of another algorithm
            // could not be compared with it. That is Malformed, not a refusal of the entry.
            if (alg_from_name(e.file_algo) != alg)
                return outcome_only(Outcome::Malformed, "boot_aggregate is of " + printable(e.file_algo) + ", the quote's bank is " +
                                                            alg_name(alg));
            std::string expected = boot_aggregate(alg, *boot_pcrs);
            // An empty result is taken as a quote that lacks some of the boot PCRs: the entry
            // could not be checked, which differs from being found wrong.
            if (expected.empty())
                return outcome_only(Outcome::Malformed, std::string("boot_aggregate needs the quoted PCRs ") +
                                                            (alg == ALG_SHA1 ? "0-7" : "0-9"));
            if (expected != e.file_digest)
                return not_allowed(n, e, "boot_aggregate is not the hash of the quoted boot PCRs");
            continue;
        }
        // An entry can pass by its digest, then by an exclude pattern, then by its signature, in
        // that order. A violation is kept out of the digest lookup. The KeyParts only borrow the
        // strings of `e`, so no key is built.
        if (!e.violation() && index && index->allowed.find(KeyParts{e.path, e.file_algo, e.file_digest}) != index->allowed.end())
            continue;
        bool excluded = false;
        for (const std::string &g : policy.exclude)
            if ((excluded = glob_match(g, e.path))) break;
        if (excluded) continue;
        // Placed after the patterns, so a violation on an excluded path passes, and before the
        // signature, which cannot make up for one.
        if (e.violation()) return not_allowed(n, e, "a measurement violation (the file changed while measured)");
        // A signature that fails gives its own reason, even when the path also has allowed
        // digests.
        if (!e.signature.empty()) {
            const char *fault = ima_signature_fault(e.signature, e.file_digest, policy);
            if (!fault) continue;
            return not_allowed(n, e, fault);
        }
        return not_allowed(n, e, policy.digests_for(e.path) ? "not among the path's allowed digests"
                                                            : "no digest allowed for this path");
    }
    Judgement ok;
    ok.outcome = Outcome::Passed;
    ok.why = "every entry allowed";
    return ok;
}

// Writes a document in the form parse_boot_policy() reads. Events without a digest in `alg` are
// left out, and a digest seen twice for the same PCR and type is listed once.
std::string learn_boot_policy(const EventLog &log, uint16_t alg) {
    json pcrs = json::object();
    for (const Event &ev : log.events) {
        const std::string *d = ev.digest_of(alg);
        if (ev.type == EV_NO_ACTION || !d) continue;
        // operator[] creates the missing levels, the innermost as null, which the next line turns
        // into an array.
        json &list = pcrs[std::to_string(ev.pcr)][event_type_name(ev.type)];
        if (!list.is_array()) list = json::array();
        std::string hex = to_hex(*d);
        if (std::find(list.begin(), list.end(), hex) == list.end()) list.push_back(hex);
    }
    json doc{{"kind", "boot"}, {"bank", alg_name(alg) ? alg_name(alg) : "sha256"}, {"pcrs", pcrs}};
    doc["comment"] = "learned from a known-good log: every digest it holds, per PCR and event type";
    return doc.dump(2) + "\n";
}

// Paths that are not UTF-8 are written with replacement characters: such a path's entry is
// then not allowed by the learned policy, which says so when it is judged.
std::string learn_runtime_policy(const std::vector<ImaEntry> &entries) {
    json allowed = json::object();
    for (size_t i = 0; i < entries.size(); i++) {
        const ImaEntry &e = entries[i];
        // boot_aggregate is left out because judge_runtime() computes it from the quoted PCRs
        // instead of looking it up, and a violation offers no digest to allow.
        if (e.violation() || (i == 0 && e.path == "boot_aggregate")) continue;
        json &list = allowed[e.path];
        if (!list.is_array()) list = json::array();
        std::string d = e.file_algo + ":" + to_hex(e.file_digest);
        if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
    }
    json doc{{"kind", "runtime"}, {"allowed", allowed}, {"exclude", json::array()}, {"keys", json::array()}};
    // A list that does not begin at boot (a slice of one) cannot show boot_aggregate.
    if (entries.empty() || entries[0].path != "boot_aggregate") doc["boot_aggregate"] = false;
    // By default dump() throws on a string that is not UTF-8; the replace handler keeps one odd
    // path from losing the whole policy.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace peer::measure
