// Measurement logs and their judgement: the firmware's event log (measured boot, PCRs 0-7)
// and the kernel's runtime measurement list (PCR 10), parsed with a bound on every length,
// replayed per bank, and judged against reference policies. Pure computation over bytes
// (OpenSSL for hashes and signatures): the server's modules and trustbusctl share it.
// Formats and policy documents: docs/attestation.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peer::measure {

// TPM algorithm ids of the banks we replay.
enum : uint16_t { ALG_SHA1 = 0x0004, ALG_SHA256 = 0x000B, ALG_SHA384 = 0x000C, ALG_SM3_256 = 0x0012 };

// Digest size of a bank algorithm we know, 0 for any other.
size_t digest_size(uint16_t alg);
// "sha1", "sha256", "sha384", "sm3_256"; null for an unknown id.
const char *alg_name(uint16_t alg);
// The id for one of those names, 0 for any other.
uint16_t alg_from_name(std::string_view name);
// The bank algorithm's digest of `data`; empty for an unknown algorithm.
std::string hash(uint16_t alg, std::string_view data);

// Lower-case hex of raw bytes, and back (nullopt for odd length or a non-hex character).
std::string to_hex(std::string_view raw);
std::optional<std::string> from_hex(std::string_view hex);

// `text` for a line: printable ASCII as it is, any other byte as \xNN (a peer's path or name
// may hold a newline).
std::string printable(std::string_view text);

using PcrBank = std::array<std::string, 24>;  // raw PCR values of one bank

// ----------------------------------------------------------------- event log (measured boot)

// Bounds on what a peer's log may make us spend.
constexpr size_t kMaxEventLogBytes = 4u << 20;  // the whole log
constexpr size_t kMaxEventLogEntries = 16384;
constexpr size_t kMaxEventBytes = 1u << 20;     // one event's data

// Event types by their numbers (the names the policies use: event_type_name()).
enum : uint32_t {
    EV_PREBOOT_CERT = 0x0, EV_POST_CODE = 0x1, EV_NO_ACTION = 0x3, EV_SEPARATOR = 0x4, EV_ACTION = 0x5,
    EV_EVENT_TAG = 0x6, EV_S_CRTM_CONTENTS = 0x7, EV_S_CRTM_VERSION = 0x8, EV_CPU_MICROCODE = 0x9,
    EV_PLATFORM_CONFIG_FLAGS = 0xA, EV_TABLE_OF_DEVICES = 0xB, EV_COMPACT_HASH = 0xC, EV_IPL = 0xD,
    EV_IPL_PARTITION_DATA = 0xE, EV_NONHOST_CODE = 0xF, EV_NONHOST_CONFIG = 0x10, EV_NONHOST_INFO = 0x11,
    EV_OMIT_BOOT_DEVICE_EVENTS = 0x12,
    EV_EFI_EVENT_BASE = 0x80000000, EV_EFI_VARIABLE_DRIVER_CONFIG = 0x80000001, EV_EFI_VARIABLE_BOOT = 0x80000002,
    EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003, EV_EFI_BOOT_SERVICES_DRIVER = 0x80000004,
    EV_EFI_RUNTIME_SERVICES_DRIVER = 0x80000005, EV_EFI_GPT_EVENT = 0x80000006, EV_EFI_ACTION = 0x80000007,
    EV_EFI_PLATFORM_FIRMWARE_BLOB = 0x80000008, EV_EFI_HANDOFF_TABLES = 0x80000009,
    EV_EFI_PLATFORM_FIRMWARE_BLOB2 = 0x8000000A, EV_EFI_HANDOFF_TABLES2 = 0x8000000B,
    EV_EFI_VARIABLE_BOOT2 = 0x8000000C, EV_EFI_HCRTM_EVENT = 0x80000010, EV_EFI_VARIABLE_AUTHORITY = 0x800000E0,
};

// "EV_POST_CODE", ...; "0x%08x" for a type without a name.
std::string event_type_name(uint32_t type);
// The number for a name event_type_name() gives (hex "0x..." too); nullopt otherwise.
std::optional<uint32_t> event_type_from_name(std::string_view name);

struct BankDigest {
    uint16_t alg;
    std::string digest;  // raw
};

struct Event {
    uint32_t pcr;
    uint32_t type;
    std::vector<BankDigest> digests;
    std::string data;  // the event's data, raw
    // The digest of the bank `alg`, or null when the entry carries none.
    const std::string *digest_of(uint16_t alg) const;
};

struct EventLog {
    bool crypto_agile = false;       // false: the older SHA-1-only form
    // The header's algorithm table: id and digest size (SHA-1 alone for the older form).
    std::vector<std::pair<uint16_t, uint16_t>> banks;
    bool has_bank(uint16_t alg) const;
    uint8_t startup_locality = 0;    // from a StartupLocality event, 0 without one
    std::vector<Event> events;       // every entry after the header, EV_NO_ACTION ones included
};

// Parses a TCG PC Client event log: the "crypto agile" form (a SHA-1 shaped first event
// holding the TCG header event (signature "ID Event03"), then TCG_PCR_EVENT2 entries) or the older SHA-1-only
// form. False and one line in `why` (the entry's index and byte offset) for anything past a
// bound, an algorithm the header does not list, a digest of the wrong size, a truncated entry.
bool parse_event_log(std::string_view bytes, EventLog &out, std::string &why);

// Replays the log's entries of bank `alg` into `pcrs` (PCRs start at zero, PCR 0 at the
// startup locality; EV_NO_ACTION entries are not extended). False and why for a bank the log
// does not carry, or an extended entry without a digest of that bank.
bool replay_event_log(const EventLog &log, uint16_t alg, PcrBank &pcrs, std::string &why);

// ------------------------------------------------------- runtime measurement list (PCR 10)

constexpr size_t kMaxImaListBytes = 64u << 20;    // one message's list
constexpr size_t kMaxImaEntries = 1u << 20;       // entries in one message
constexpr size_t kMaxImaPathBytes = 4096;
constexpr size_t kMaxImaSignatureBytes = 1024;

struct ImaEntry {
    uint32_t pcr = 10;
    std::string template_hash;  // raw, as listed (SHA-1 in the kernel's default lists)
    std::string template_name;  // "ima-ng" or "ima-sig"
    std::string file_algo;      // "sha256", "sha1", ... as the entry names it
    std::string file_digest;    // raw
    std::string path;
    std::string signature;      // raw ima-sig signature, empty without one
    std::string template_data;  // the template data the kernel hashes (rebuilt for ASCII lists)
    bool violation() const;     // a measurement violation: all-zero template hash
};

// Parses the kernel's ASCII list (one entry a line: PCR, template hash, template name, then the
// template's fields) or its binary list (little-endian, as on the machine that wrote it).
// Templates ima-ng and ima-sig; any other ("ima" included) is refused with a line. At most
// `max_entries` entries (and kMaxImaEntries); every length bounded. False and why (the entry's
// index) on any fault; `out` then holds nothing to use.
bool parse_ima_ascii(std::string_view text, std::vector<ImaEntry> &out, std::string &why,
                     size_t max_entries = kMaxImaEntries);
bool parse_ima_binary(std::string_view bytes, std::vector<ImaEntry> &out, std::string &why,
                      size_t max_entries = kMaxImaEntries);

// Either form, told apart by its first bytes (an ASCII list begins with a PCR number in
// digits, a binary one with a little-endian 32-bit PCR index).
bool parse_ima_list(std::string_view bytes, std::vector<ImaEntry> &out, std::string &why,
                    size_t max_entries = kMaxImaEntries);
// A list its sender says holds `claimed` entries: refused with a line when it holds another
// number, or `claimed` is over the bound.
bool parse_ima_counted(std::string_view bytes, uint64_t claimed, std::vector<ImaEntry> &out, std::string &why);

// A list replayed so far: how many entries, and PCR 10 of the bank after them (raw).
struct ImaState {
    uint64_t count = 0;
    std::string pcr10;  // empty: the zero value of the bank
};

// Extends `entries` (those after state.count) into state.pcr10 of bank `alg`, the way the
// kernel extends each bank: with the hash, in that bank's algorithm, of the entry's template
// data (for SHA-1 that is the listed template hash, which is checked), all 0xFF bytes for a
// violation. False and why (the entry's index in the whole list) for an entry whose listed
// SHA-1 template hash is not the hash of its data, or an entry of a PCR other than 10; `state`
// is then unchanged.
bool ima_extend(const std::vector<ImaEntry> &entries, uint16_t alg, ImaState &state, std::string &why);

// The kernel's boot_aggregate for bank `alg` from that bank's PCRs: the hash of PCRs 0-7 for
// SHA-1, of PCRs 0-9 for any other bank. Empty for an unknown algorithm.
std::string boot_aggregate(uint16_t alg, const PcrBank &pcrs);

// ------------------------------------------------------------------------- policies

// A runtime policy of about 100,000 paths with one SHA-256 each; the bound keeps a stored
// version, escaped as JSON text, within one control socket line (16 MiB).
constexpr size_t kMaxPolicyBytes = 12u << 20;

// A boot policy: per PCR and event type, the digests of the bank that are allowed ("any of",
// so an update can be rolled out) or any digest at all.
struct BootRule {
    bool any_digest = false;
    std::vector<std::string> digests;  // raw
};
struct BootPolicy {
    uint16_t bank = ALG_SHA256;
    // (pcr << 32 | event type) -> rule
    std::vector<std::pair<uint64_t, BootRule>> rules;  // sorted by key
    const BootRule *rule_for(uint32_t pcr, uint32_t type) const;
};

struct RuntimePolicy {
    // path -> allowed file digests as "algo:hex" (lower case)
    std::vector<std::pair<std::string, std::vector<std::string>>> allowed;  // sorted by path
    std::vector<std::string> exclude;         // glob patterns ('*' within a name, '**' across '/', '?')
    std::vector<std::string> keys_pem;        // trusted public keys (PEM) for ima-sig signatures
    bool check_boot_aggregate = true;         // the first entry must be boot_aggregate over PCRs 0-7
    // Built on parse: a hash set of path + '\0' + "algo:hex" for the look-up per entry, and the
    // keys by their 4-byte key id. Opaque; owned by the policy.
    struct Index;
    std::shared_ptr<const Index> index;
    const std::vector<std::string> *digests_for(std::string_view path) const;
};

// Parses a policy document (JSON; "kind" says "boot" or "runtime"). False and one line (the
// field and what was expected) for anything else, or a text over kMaxPolicyBytes.
bool parse_boot_policy(std::string_view json, BootPolicy &out, std::string &why);
bool parse_runtime_policy(std::string_view json, RuntimePolicy &out, std::string &why);
// "boot" or "runtime" for a document whose "kind" says so, empty otherwise.
std::string policy_kind_of(std::string_view json);

enum class Outcome {
    Passed,      // every entry allowed, the replay meets the quoted PCRs
    NotAllowed,  // an entry no rule allows: the first one is named
    OutOfStep,   // the replay does not meet the quoted PCR(s): not a policy failure
    Malformed,   // the log could not be judged (boot_aggregate missing, a bank it lacks)
};
const char *outcome_name(Outcome o);  // "passed", "not allowed", "out of step", "malformed"

struct Judgement {
    Outcome outcome = Outcome::Malformed;
    uint64_t index = 0;       // the first entry not allowed (its index in the whole list)
    uint32_t pcr = 0;
    uint32_t event_type = 0;  // boot entries
    std::string digest_hex;   // its digest as judged ("algo:hex" for runtime entries)
    std::string path;         // runtime entries
    std::string why;          // one line for people
    bool passed() const { return outcome == Outcome::Passed; }
};

// Judges a boot log: replays the policy's bank and compares each quoted PCR given in `quoted`
// (raw; empty strings are not compared), then judges every extended entry against the policy.
Judgement judge_boot(const EventLog &log, const BootPolicy &policy, const PcrBank &quoted);

// Judges the runtime entries `entries`, the ones after `before.count`: replays them on
// `before` into bank `alg` and compares with `quoted_pcr10` (raw; OutOfStep when it differs),
// then judges each entry: allowed when its path matches an exclude pattern, or its digest is
// among its path's allowed ones, or it carries a signature a trusted key verifies. The
// boot_aggregate entry (index 0) is judged against `boot_pcrs` (that bank's PCRs 0-7, or 0-9
// for a bank other than SHA-1) when the policy asks it. `after` receives the new state (set
// whether or not the entries are allowed; untouched for OutOfStep and Malformed).
Judgement judge_runtime(const std::vector<ImaEntry> &entries, const ImaState &before, uint16_t alg,
                        std::string_view quoted_pcr10, const RuntimePolicy &policy,
                        const PcrBank *boot_pcrs, ImaState &after);

// Null when the ima-sig signature `sig` (the v2 header: type 3, version 2, hash algorithm,
// 4-byte key id, size, then the signature) over `file_digest` verifies under one of the
// policy's keys with that key id; otherwise why not.
const char *ima_signature_fault(std::string_view sig, std::string_view file_digest, const RuntimePolicy &policy);

// Writes a policy that allows exactly what the known-good logs hold: a boot policy of the
// bank `alg` from an event log, a runtime policy from a list (boot_aggregate checked, nothing
// excluded). JSON text, pretty-printed.
std::string learn_boot_policy(const EventLog &log, uint16_t alg);
std::string learn_runtime_policy(const std::vector<ImaEntry> &entries);

}  // namespace peer::measure
