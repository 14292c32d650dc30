// The TCG PC Client firmware event log: its two forms, their bounds, and their replay.
// Layout of each form: docs/attestation.md ("Event logs").
#include <cstdio>
#include <cstring>

#include "byte_reader.h"
#include "measurement.h"

namespace peer::measure {

namespace {

// Parses a firmware event log into a list of events and replays that list into the PCR values it
// should lead to. The first event decides the form: if its data opens with the header signature,
// its algorithm table fills log.banks, and those sizes are what lets each later entry be split
// into digests. Otherwise the whole log is SHA-1 entries. Replay works on a log that parsed
// successfully. Failures return false and put the reason in `why`, naming the entry where there is
// one.
struct TypeName {
    uint32_t type;
    const char *name;
};
constexpr TypeName kTypeNames[] = {
    {EV_PREBOOT_CERT, "EV_PREBOOT_CERT"},
    {EV_POST_CODE, "EV_POST_CODE"},
    {0x2, "EV_UNUSED"},
    {EV_NO_ACTION, "EV_NO_ACTION"},
    {EV_SEPARATOR, "EV_SEPARATOR"},
    {EV_ACTION, "EV_ACTION"},
    {EV_EVENT_TAG, "EV_EVENT_TAG"},
    {EV_S_CRTM_CONTENTS, "EV_S_CRTM_CONTENTS"},
    {EV_S_CRTM_VERSION, "EV_S_CRTM_VERSION"},
    {EV_CPU_MICROCODE, "EV_CPU_MICROCODE"},
    {EV_PLATFORM_CONFIG_FLAGS, "EV_PLATFORM_CONFIG_FLAGS"},
    {EV_TABLE_OF_DEVICES, "EV_TABLE_OF_DEVICES"},
    {EV_COMPACT_HASH, "EV_COMPACT_HASH"},
    {EV_IPL, "EV_IPL"},
    {EV_IPL_PARTITION_DATA, "EV_IPL_PARTITION_DATA"},
    {EV_NONHOST_CODE, "EV_NONHOST_CODE"},
    {EV_NONHOST_CONFIG, "EV_NONHOST_CONFIG"},
    {EV_NONHOST_INFO, "EV_NONHOST_INFO"},
    {EV_OMIT_BOOT_DEVICE_EVENTS, "EV_OMIT_BOOT_DEVICE_EVENTS"},
    {EV_EFI_EVENT_BASE, "EV_EFI_EVENT_BASE"},
    {EV_EFI_VARIABLE_DRIVER_CONFIG, "EV_EFI_VARIABLE_DRIVER_CONFIG"},
    {EV_EFI_VARIABLE_BOOT, "EV_EFI_VARIABLE_BOOT"},
    {EV_EFI_BOOT_SERVICES_APPLICATION, "EV_EFI_BOOT_SERVICES_APPLICATION"},
    {EV_EFI_BOOT_SERVICES_DRIVER, "EV_EFI_BOOT_SERVICES_DRIVER"},
    {EV_EFI_RUNTIME_SERVICES_DRIVER, "EV_EFI_RUNTIME_SERVICES_DRIVER"},
    {EV_EFI_GPT_EVENT, "EV_EFI_GPT_EVENT"},
    {EV_EFI_ACTION, "EV_EFI_ACTION"},
    {EV_EFI_PLATFORM_FIRMWARE_BLOB, "EV_EFI_PLATFORM_FIRMWARE_BLOB"},
    {EV_EFI_HANDOFF_TABLES, "EV_EFI_HANDOFF_TABLES"},
    {EV_EFI_PLATFORM_FIRMWARE_BLOB2, "EV_EFI_PLATFORM_FIRMWARE_BLOB2"},
    {EV_EFI_HANDOFF_TABLES2, "EV_EFI_HANDOFF_TABLES2"},
    {EV_EFI_VARIABLE_BOOT2, "EV_EFI_VARIABLE_BOOT2"},
    {EV_EFI_HCRTM_EVENT, "EV_EFI_HCRTM_EVENT"},
    {EV_EFI_VARIABLE_AUTHORITY, "EV_EFI_VARIABLE_AUTHORITY"},
};

// The header event's 16-byte signature: the TCG header text ending "ID Event03", and a zero.
constexpr char kHeaderSignature[16] = {0x53, 0x70, 0x65, 0x63, ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0};
// Fifteen letters and the terminating zero fill the array exactly, so comparing 16 bytes checks
// the zero as well.
constexpr char kLocalitySignature[16] = "StartupLocality";  // likewise
constexpr size_t kSha1Size = 20;
constexpr uint32_t kMaxHeaderAlgs = 16;

std::string at(size_t index, size_t offset) {
    return "entry " + std::to_string(index) + " at byte " + std::to_string(offset) + ": ";
}

// An event's size and data, which end both forms of entry.
bool read_event_data(ByteReader &r, size_t index, size_t start, Event &ev, std::string &why) {
    uint32_t size = 0;
    std::string_view data;
    if (!r.u32le(size)) {
        why = at(index, start) + "truncated";
        return false;
    }
    // The size is the log's own claim, so it is held to the bound before any bytes are taken or
    // copied.
    if (size > kMaxEventBytes) {
        why = at(index, start) + "event size " + std::to_string(size) + " is over the bound";
        return false;
    }
    if (!r.take(size, data)) {
        why = at(index, start) + "event size " + std::to_string(size) + " is past the log's end";
        return false;
    }
    // `data` is only a view into the caller's buffer; the copy lets the event outlive it.
    ev.data = std::string(data);
    return true;
}

// The first event, SHA-1 shaped in both forms.
bool read_sha1_event(ByteReader &r, size_t index, Event &ev, std::string &why) {
    // Kept from before the first read, so that an error names the byte where the entry begins and
    // not where reading stopped.
    size_t start = r.offset();
    std::string_view digest;
    if (!r.u32le(ev.pcr) || !r.u32le(ev.type) || !r.take(kSha1Size, digest)) {
        why = at(index, start) + "truncated";
        return false;
    }
    ev.digests = {BankDigest{ALG_SHA1, std::string(digest)}};
    return read_event_data(r, index, start, ev, why);
}

// The crypto-agile header's algorithm table, from the first event's data.
bool read_header_event(std::string_view data, EventLog &log, std::string &why) {
    // A reader of its own confines the table to the first event's data. Whatever follows the table
    // there is left unread.
    ByteReader r(data);
    std::string_view sig;
    uint32_t platform_class = 0, count = 0;
    uint8_t minor = 0, major = 0, errata = 0, uintn = 0;
    if (!r.take(16, sig) || !r.u32le(platform_class) || !r.u8(minor) || !r.u8(major) || !r.u8(errata) ||
        !r.u8(uintn) || !r.u32le(count)) {
        why = "the log's header is truncated";
        return false;
    }
    if (count == 0 || count > kMaxHeaderAlgs) {
        why = "the log's header lists " + std::to_string(count) + " algorithms (1 to 16 expected)";
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint16_t alg = 0, size = 0;
        if (!r.u16le(alg) || !r.u16le(size)) {
            why = "the log's header's algorithm table is truncated";
            return false;
        }
        // An algorithm we cannot hash is still walked over by its size; one we know must say
        // its real size, or every later entry would be read out of step.
        if (digest_size(alg) && digest_size(alg) != size) {
            why = "the log's header gives " + std::string(alg_name(alg)) + " a size of " + std::to_string(size);
            return false;
        }
        // Zero must be refused because header_size_of returns 0 to say that an algorithm is not
        // listed.
        if (size == 0 || size > 64) {
            why = "the log's header gives algorithm " + std::to_string(alg) + " a size of " + std::to_string(size);
            return false;
        }
        log.banks.emplace_back(alg, size);
    }
    return true;
}

// Returns the first match, so if the header lists an algorithm twice, the earlier size is the one
// used.
uint16_t header_size_of(const EventLog &log, uint16_t alg) {
    for (const auto &[id, size] : log.banks)
        if (id == alg) return size;
    return 0;
}

bool read_event2(ByteReader &r, size_t index, const EventLog &log, Event &ev, std::string &why) {
    size_t start = r.offset();
    uint32_t count = 0;
    if (!r.u32le(ev.pcr) || !r.u32le(ev.type) || !r.u32le(count)) {
        why = at(index, start) + "truncated";
        return false;
    }
    // The header lists at most 16 algorithms, so this also bounds the loop below. An entry with
    // fewer digests than the header has algorithms is accepted here; replay reports it if the bank
    // it needs is absent.
    if (count > log.banks.size()) {
        why = at(index, start) + std::to_string(count) + " digests, more than the header's " +
              std::to_string(log.banks.size()) + " algorithms";
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint16_t alg = 0;
        std::string_view digest;
        if (!r.u16le(alg)) {
            why = at(index, start) + "truncated";
            return false;
        }
        // An entry gives no length for its digests. Taking the size from the header lets the
        // reader step over algorithms that digest_size does not know.
        uint16_t dsize = header_size_of(log, alg);
        if (dsize == 0) {
            char hex[8];
            snprintf(hex, sizeof hex, "0x%04x", alg);
            why = at(index, start) + "algorithm " + hex + " is not in the header";
            return false;
        }
        if (!r.take(dsize, digest)) {
            why = at(index, start) + "truncated";
            return false;
        }
        ev.digests.push_back(BankDigest{alg, std::string(digest)});
    }
    return read_event_data(r, index, start, ev, why);
}

// A StartupLocality event (EV_NO_ACTION on PCR 0) says at which locality the TPM was started,
// which is PCR 0's value before its first extend.
void note_locality(const Event &ev, EventLog &log) {
    // The data is the 16-byte signature and one byte of locality, 17 in all, so index 16 below is
    // its last byte.
    if (ev.type != EV_NO_ACTION || ev.pcr != 0 || ev.data.size() != 17) return;
    if (memcmp(ev.data.data(), kLocalitySignature, 16) == 0) log.startup_locality = uint8_t(ev.data[16]);
}

}  // namespace

// Points into this event, so it is valid only while the event and its digests stay unchanged. Null
// when the event has no digest for the algorithm.
const std::string *Event::digest_of(uint16_t alg) const {
    for (const BankDigest &d : digests)
        if (d.alg == alg) return &d.digest;
    return nullptr;
}

bool EventLog::has_bank(uint16_t alg) const { return header_size_of(*this, alg) != 0; }

// A type missing from the table is written as eight hex digits, such as 0x00001234, a form that
// event_type_from_name reads back.
std::string event_type_name(uint32_t type) {
    for (const TypeName &t : kTypeNames)
        if (t.type == type) return t.name;
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", type);
    return hex;
}

std::optional<uint32_t> event_type_from_name(std::string_view name) {
    for (const TypeName &t : kTypeNames)
        if (name == t.name) return t.type;
    // The length allows "0x" and one to eight digits, so the value built below always fits 32
    // bits.
    if (name.size() < 3 || name.size() > 10 || name.substr(0, 2) != "0x") return std::nullopt;
    uint32_t v = 0;
    for (char c : name.substr(2)) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        // For "0x1f", v is 1 after the first digit and 1 << 4 | 15 = 31 after the second.
        v = v << 4 | uint32_t(d);
    }
    return v;
}

bool parse_event_log(std::string_view bytes, EventLog &out, std::string &why) {
    // Clears what an earlier parse left. When parsing fails later on, out keeps the entries read
    // up to then, so callers must go by the return value.
    out = EventLog{};
    if (bytes.size() > kMaxEventLogBytes) {
        why = "the log's " + std::to_string(bytes.size()) + " bytes are over the bound of " +
              std::to_string(kMaxEventLogBytes);
        return false;
    }
    if (bytes.empty()) {
        why = "the log is empty";
        return false;
    }
    ByteReader r(bytes);
    Event first;
    if (!read_sha1_event(r, 0, first, why)) return false;
    // The size test has to come before memcmp, which would otherwise read past the end of short
    // data.
    out.crypto_agile = first.type == EV_NO_ACTION && first.pcr == 0 && first.data.size() >= 16 &&
                       memcmp(first.data.data(), kHeaderSignature, 16) == 0;
    if (out.crypto_agile) {
        // The header event goes into log.banks and is not stored in events, so positions in events
        // run one behind the entry numbers in messages.
        if (!read_header_event(first.data, out, why)) return false;
    } else {
        out.banks.emplace_back(ALG_SHA1, uint16_t(kSha1Size));
        // Has to run before the move on the next line, which empties the event.
        note_locality(first, out);
        out.events.push_back(std::move(first));
    }
    while (!r.at_end()) {
        // Adds the header back to the count: with three events stored from a crypto-agile log, the
        // next is entry 4, as the header was entry 0.
        size_t index = out.events.size() + (out.crypto_agile ? 1 : 0);
        // Checked before reading, so a log of exactly the maximum number of entries still parses.
        if (out.events.size() >= kMaxEventLogEntries) {
            why = at(index, r.offset()) + "more than " + std::to_string(kMaxEventLogEntries) + " entries";
            return false;
        }
        Event ev;
        bool ok = out.crypto_agile ? read_event2(r, index, out, ev, why) : read_sha1_event(r, index, ev, why);
        if (!ok) return false;
        note_locality(ev, out);
        out.events.push_back(std::move(ev));
    }
    return true;
}

bool replay_event_log(const EventLog &log, uint16_t alg, PcrBank &pcrs, std::string &why) {
    size_t size = digest_size(alg);
    // Both tests are needed: the header may list an algorithm that can't be hashed here, and one
    // that can be hashed may not be in this log.
    if (!size || !log.has_bank(alg)) {
        why = std::string("the log carries no ") + (alg_name(alg) ? alg_name(alg) : "such") + " bank";
        return false;
    }
    for (std::string &p : pcrs) p.assign(size, '\0');
    // The locality is the last byte of PCR 0's starting value. With SHA-256 and locality 3, that
    // is 31 zero bytes and then 03.
    pcrs[0].back() = char(log.startup_locality);
    size_t first_index = log.crypto_agile ? 1 : 0;
    for (size_t i = 0; i < log.events.size(); i++) {
        const Event &ev = log.events[i];
        // These events inform and are not extended into a PCR. Skipping them first means that
        // neither their PCR number nor their digests can fail the replay.
        if (ev.type == EV_NO_ACTION) continue;
        if (ev.pcr >= pcrs.size()) {
            why = "entry " + std::to_string(i + first_index) + ": PCR " + std::to_string(ev.pcr) + " does not exist";
            return false;
        }
        const std::string *d = ev.digest_of(alg);
        if (!d) {
            why = "entry " + std::to_string(i + first_index) + " has no " + alg_name(alg) + " digest";
            return false;
        }
        // A TPM extend: the new value is the hash of the old value followed by the event's digest.
        // The order of the two, and of the events, decides the result.
        pcrs[ev.pcr] = hash(alg, pcrs[ev.pcr] + *d);
    }
    return true;
}

}  // namespace peer::measure
