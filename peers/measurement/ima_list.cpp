// The kernel's runtime measurement list: its ASCII and binary forms (templates ima-ng and
// ima-sig), their bounds, the replay into PCR 10 and boot_aggregate. Layout: docs/attestation.md
// ("Runtime measurement lists").
#include <algorithm>
#include <charconv>
#include <cstring>

#include "byte_reader.h"
#include "hashing.h"
#include "measurement.h"

namespace peer::measure {

namespace {

constexpr size_t kSha1Size = 20;
// The longest template name a binary entry may give, checked before that many bytes are taken from
// the list.
constexpr size_t kMaxTemplateName = 255;
// Comes to 4096 + 1024 + 256 = 5376 bytes. The 256 leaves room for the three 4-byte field lengths,
// the algorithm name with its colon and zero, a digest and the path's closing zero.
constexpr size_t kMaxTemplateData = kMaxImaPathBytes + kMaxImaSignatureBytes + 256;
constexpr size_t kMaxAlgoName = 16;
constexpr size_t kMaxDigestSize = 64;  // the largest digest a bank has

// The index counts from zero, so the first entry of a list is reported as "entry 0: ".
std::string entry_at(size_t index) { return "entry " + std::to_string(index) + ": "; }

// A name added here also needs its field count in read_template_fields() and its fields in
// template_data_of(), which both treat anything but "ima-sig" as the two-field form.
bool supported_template(std::string_view name) { return name == "ima-ng" || name == "ima-sig"; }

// Appends the size as four bytes, lowest first, whatever the host's byte order: 40 becomes 28 00
// 00 00. read_template_fields() reads lengths in the same order.
void put_length(std::string &out, size_t size) {
    uint32_t n = uint32_t(size);
    unsigned char len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out.append(reinterpret_cast<char *>(len), 4);
}

// The template data the kernel hashes for an entry, from its fields: each field's length,
// then the field (the digest's "algo:" and a zero before it, the path's zero after it).
void template_data_of(ImaEntry &e) {
    std::string &d = e.template_data;
    d.clear();
    // The 16 covers what the field sizes leave out: three 4-byte lengths, the colon and two zeros,
    // 15 bytes in all.
    d.reserve(16 + e.file_algo.size() + e.file_digest.size() + e.path.size() + e.signature.size());
    // The 2 counts the colon and the zero: a sha256 digest gives 6 + 2 + 32 = 40.
    put_length(d, e.file_algo.size() + 2 + e.file_digest.size());
    d.append(e.file_algo).append(1, ':').append(1, '\0').append(e.file_digest);
    // The closing zero is part of the field's length, so "/bin/ls" is listed as 8 bytes.
    put_length(d, e.path.size() + 1);
    d.append(e.path).append(1, '\0');
    // An unsigned ima-sig entry still gets its third field, as a length of zero. Leaving those
    // four bytes out would change the template hash.
    if (e.template_name == "ima-sig") {
        put_length(d, e.signature.size());
        d.append(e.signature);
    }
}

// A digest of an algorithm we know must be of its size.
bool file_digest_fits(const ImaEntry &e, std::string &why) {
    // A name that is not one of the known banks gives a size of 0, and its digest is then accepted
    // at any length.
    size_t want = digest_size(alg_from_name(e.file_algo));
    if (!want || want == e.file_digest.size()) return true;
    why = "a " + printable(e.file_algo) + " file digest of " + std::to_string(e.file_digest.size()) + " bytes";
    return false;
}

// The d-ng field: "algo:" then a zero, then the digest of that algorithm's size.
bool read_digest_field(std::string_view f, ImaEntry &e, std::string &why) {
    size_t colon = f.find(':');
    // The order matters: the length test on colon + 1 must come before the byte after the colon is
    // read.
    if (colon == std::string_view::npos || colon == 0 || colon > kMaxAlgoName || colon + 1 >= f.size() ||
        f[colon + 1] != '\0') {
        why = "the file digest field is not \"algo:\" and a digest";
        return false;
    }
    e.file_algo = std::string(f.substr(0, colon));
    // Skips the colon and the zero: for "sha256:" the colon is at 6 and the digest starts at 8.
    e.file_digest = std::string(f.substr(colon + 2));
    return file_digest_fits(e, why);
}

// Cuts the data into its length-prefixed fields first and interprets them only once they fill it
// exactly. On failure `e` may be partly filled, and parse_ima_binary() drops it.
bool read_template_fields(std::string_view data, ImaEntry &e, std::string &why) {
    ByteReader r(data);
    std::string_view fields[3];
    size_t nfields = e.template_name == "ima-sig" ? 3 : 2;
    for (size_t i = 0; i < nfields; i++) {
        uint32_t len = 0;
        if (!r.u32le(len) || !r.take(len, fields[i])) {
            why = "a template field's length is past the template data";
            return false;
        }
    }
    // Leftover bytes would be hashed with the entry yet belong to no field, so they are refused.
    if (!r.at_end()) {
        why = "template data goes on after its fields";
        return false;
    }
    if (!read_digest_field(fields[0], e, why)) return false;
    std::string_view path = fields[1];
    // The empty test guards back(), and the closing zero is not counted against the bound, so the
    // field itself may be 4097 bytes.
    if (path.empty() || path.back() != '\0' || path.size() - 1 > kMaxImaPathBytes) {
        why = "the path field is not a terminated path of at most 4096 bytes";
        return false;
    }
    e.path = std::string(path.substr(0, path.size() - 1));
    if (nfields == 3) {
        if (fields[2].size() > kMaxImaSignatureBytes) {
            why = "a signature of " + std::to_string(fields[2].size()) + " bytes";
            return false;
        }
        e.signature = std::string(fields[2]);
    }
    return true;
}

// The whole word must be a decimal number that fits 32 bits: "10x", "-1", "4294967296" and an
// empty word all fail.
bool parse_u32(std::string_view s, uint32_t &v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Cuts the next space-separated word off `rest`.
std::string_view next_word(std::string_view &rest) {
    // Without a space the whole of `rest` is the word and `rest` becomes empty. Two spaces in a
    // row give an empty word, which the callers' checks then see.
    size_t sp = rest.find(' ');
    std::string_view w = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    return w;
}

// An ima-sig entry's path may hold spaces, so its signature is the last word only when that
// word reads as a signature (hex of a v2 header: type 3, version 2); a trailing space is an
// empty signature.
void split_path_and_signature(std::string_view rest, std::string &path, std::string &sig_hex) {
    if (!rest.empty() && rest.back() == ' ') {
        path = std::string(rest.substr(0, rest.size() - 1));
        return;
    }
    size_t sp = rest.rfind(' ');
    if (sp != std::string_view::npos) {
        std::string_view last = rest.substr(sp + 1);
        // 18 hex digits are the 9 bytes of the v2 header: type, version, hash algorithm, 4-byte
        // key id and 2-byte size. For "/tmp/a b" the last word is "b", so the whole text stays the
        // path.
        if (last.size() >= 18 && last.substr(0, 4) == "0302" && from_hex(last)) {
            path = std::string(rest.substr(0, sp));
            sig_hex = std::string(last);
            return;
        }
    }
    path = std::string(rest);
}

bool parse_ascii_line(std::string_view line, ImaEntry &e, std::string &why) {
    std::string_view rest = line;
    // Each call moves `rest` on, so the order of these declarations is the order of the columns.
    // Afterwards `rest` holds the path and, for ima-sig, perhaps a signature.
    std::string_view pcr = next_word(rest), thash = next_word(rest), tname = next_word(rest),
                     digest = next_word(rest);
    if (!parse_u32(pcr, e.pcr)) {
        why = "the PCR is not a number";
        return false;
    }
    if (!hex_into(thash, e.template_hash)) {
        why = "the template hash is not hex";
        return false;
    }
    // This also refuses an empty hash, which violation() would otherwise take for all zeros.
    if (e.template_hash.size() != kSha1Size && e.template_hash.size() != 32 && e.template_hash.size() != 48) {
        why = "a template hash of " + std::to_string(e.template_hash.size()) + " bytes";
        return false;
    }
    e.template_name = std::string(tname);
    if (!supported_template(tname)) {
        why = "template \"" + printable(e.template_name) + "\" is not read (ima-ng and ima-sig are)";
        return false;
    }
    size_t colon = digest.find(':');
    // hex_into() runs only once the colon is known to be in place, and fills file_digest as part
    // of the test.
    if (colon == std::string_view::npos || colon == 0 || colon > kMaxAlgoName ||
        !hex_into(digest.substr(colon + 1), e.file_digest) || e.file_digest.empty()) {
        why = "the file digest is not \"algo:hex\"";
        return false;
    }
    e.file_algo = std::string(digest.substr(0, colon));
    if (!file_digest_fits(e, why)) return false;
    std::string sig_hex;
    // For ima-ng everything left is the path, spaces included.
    if (e.template_name == "ima-sig") split_path_and_signature(rest, e.path, sig_hex);
    else e.path = std::string(rest);
    if (e.path.empty() || e.path.size() > kMaxImaPathBytes) {
        why = "a path of " + std::to_string(e.path.size()) + " bytes (1 to 4096 expected)";
        return false;
    }
    // Two hex digits make a byte, so up to 2048 digits pass.
    if (sig_hex.size() / 2 > kMaxImaSignatureBytes) {
        why = "a signature of " + std::to_string(sig_hex.size() / 2) + " bytes";
        return false;
    }
    // The result needs no check, because split_path_and_signature() hands over only text that
    // from_hex() accepted.
    if (!sig_hex.empty()) hex_into(sig_hex, e.signature);
    // Comes last because it reads the name, algorithm, digest, path and signature set above. The
    // ASCII form does not carry the template data, and ima_extend() needs it to hash.
    template_data_of(e);
    return true;
}

// Reads one entry and leaves the reader at the next: PCR, 20-byte template hash, name length,
// name, data length, data.
bool parse_binary_entry(ByteReader &r, ImaEntry &e, std::string &why) {
    std::string_view th, name, data;
    uint32_t name_len = 0, data_len = 0;
    if (!r.u32le(e.pcr) || !r.take(kSha1Size, th) || !r.u32le(name_len)) {
        why = "truncated";
        return false;
    }
    if (name_len == 0 || name_len > kMaxTemplateName) {
        why = "a template name of " + std::to_string(name_len) + " bytes";
        return false;
    }
    if (!r.take(name_len, name)) {
        why = "truncated";
        return false;
    }
    e.template_hash = std::string(th);
    e.template_name = std::string(name);
    if (!supported_template(name)) {
        // The "ima" template has no data length to walk over: the rest cannot be read.
        why = "template \"" + printable(e.template_name) + "\" is not read (ima-ng and ima-sig are)";
        return false;
    }
    if (!r.u32le(data_len)) {
        why = "truncated";
        return false;
    }
    // Tested before the data is taken, so an oversized length is reported as such and not as a
    // truncated list.
    if (data_len > kMaxTemplateData) {
        why = "template data of " + std::to_string(data_len) + " bytes is over the bound";
        return false;
    }
    if (!r.take(data_len, data)) {
        why = "template data of " + std::to_string(data_len) + " bytes is past the list's end";
        return false;
    }
    // Keeps the bytes as listed rather than rebuilding them, so that ima_extend() hashes exactly
    // what the list carried.
    e.template_data = std::string(data);
    return read_template_fields(data, e, why);
}

bool list_too_large(size_t size, std::string &why) {
    if (size <= kMaxImaListBytes) return false;
    why = "the list's " + std::to_string(size) + " bytes are over the bound of " + std::to_string(kMaxImaListBytes);
    return true;
}

// Asked when another entry is waiting but not yet added: with a limit of 3, the fourth entry finds
// a count of 3 and is refused.
bool too_many(size_t count, size_t max_entries, std::string &why) {
    if (count < std::min(max_entries, kMaxImaEntries)) return false;
    why = "more than " + std::to_string(std::min(max_entries, kMaxImaEntries)) + " entries";
    return true;
}

}  // namespace

// True for an empty hash as well, so it relies on the parsers, which store at least 20 bytes.
bool ImaEntry::violation() const {
    return std::all_of(template_hash.begin(), template_hash.end(), [](char c) { return c == 0; });
}

bool parse_ima_ascii(std::string_view text, std::vector<ImaEntry> &out, std::string &why, size_t max_entries) {
    out.clear();
    // Capped at 1024 so that a large limit does not reserve memory before any entry is read.
    out.reserve(std::min(max_entries, size_t(1024)));
    if (list_too_large(text.size(), why)) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // Even the last line needs its newline, since a list cut mid-line could otherwise pass
        // with a shortened path. Empty text is a valid list of no entries.
        if (nl == std::string_view::npos) {
            why = entry_at(out.size()) + "truncated (no end of line)";
            return false;
        }
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (too_many(out.size(), max_entries, why)) return false;
        if (!parse_ascii_line(line, out.emplace_back(), why)) {
            // Once the failed entry is dropped, out.size() is its index, which the message uses.
            out.pop_back();
            why = entry_at(out.size()) + why;
            return false;
        }
    }
    return true;
}

bool parse_ima_binary(std::string_view bytes, std::vector<ImaEntry> &out, std::string &why, size_t max_entries) {
    out.clear();
    out.reserve(std::min(max_entries, size_t(1024)));
    if (list_too_large(bytes.size(), why)) return false;
    ByteReader r(bytes);
    while (!r.at_end()) {
        if (too_many(out.size(), max_entries, why)) return false;
        // Noted before parsing, because on failure the reader has already moved into the entry.
        size_t start = r.offset();
        if (!parse_binary_entry(r, out.emplace_back(), why)) {
            out.pop_back();
            why = entry_at(out.size()) + "at byte " + std::to_string(start) + ": " + why;
            return false;
        }
    }
    return true;
}

bool parse_ima_list(std::string_view bytes, std::vector<ImaEntry> &out, std::string &why, size_t max_entries) {
    // A binary entry for PCR 10 starts with the byte 0x0A, which is not a digit. Empty input goes
    // to the binary parser and gives an empty list.
    bool ascii = !bytes.empty() && bytes[0] >= '0' && bytes[0] <= '9';
    return ascii ? parse_ima_ascii(bytes, out, why, max_entries) : parse_ima_binary(bytes, out, why, max_entries);
}

bool parse_ima_counted(std::string_view bytes, uint64_t claimed, std::vector<ImaEntry> &out, std::string &why) {
    out.clear();
    // Checked first, so that claimed + 1 below cannot overflow.
    if (claimed > kMaxImaEntries) {
        why = "the list claims " + std::to_string(claimed) + " entries, over the bound of " +
              std::to_string(kMaxImaEntries);
        return false;
    }
    // One more than claimed is let in, so that a longer list is told apart from a fault.
    if (!parse_ima_list(bytes, out, why, size_t(claimed) + 1)) {
        // With 3 claimed and 5 carried, the limit of 4 stops the parse with "more than", and the
        // claim is put in front. A fault in the one extra entry keeps its own message.
        if (out.size() < claimed || why.find("more than") != std::string::npos)
            why = "the list claims " + std::to_string(claimed) + " entries: " + why;
        out.clear();
        return false;
    }
    // Catches a list that parsed cleanly but is short, or is exactly one entry too long.
    if (out.size() != claimed) {
        why = "the list claims " + std::to_string(claimed) + " entries and carries " + std::to_string(out.size());
        out.clear();
        return false;
    }
    return true;
}

bool ima_extend(const std::vector<ImaEntry> &entries, uint16_t alg, ImaState &state, std::string &why) {
    size_t size = digest_size(alg);
    if (!size) {
        why = "no such bank";
        return false;
    }
    // Works on a copy, so a failure at any entry leaves `state` as it was.
    std::string pcr = state.pcr10.empty() ? std::string(size, '\0') : state.pcr10;
    if (pcr.size() != size) {
        why = "the running PCR 10 is not of the bank's size";
        return false;
    }
    const std::string all_ones(size, '\xff');
    unsigned char th[kMaxDigestSize], next[kMaxDigestSize];
    for (size_t i = 0; i < entries.size(); i++) {
        const ImaEntry &e = entries[i];
        // Messages count over the whole list: with 100 entries already replayed, the third one
        // here is entry 102.
        uint64_t index = state.count + i;
        if (e.pcr != 10) {
            why = entry_at(index) + "PCR " + std::to_string(e.pcr) + ", not 10";
            return false;
        }
        // The list shows zeros for a violation while the PCR was extended with 0xFF bytes, so
        // comparing the listed hash with the data would fail.
        if (e.violation()) {
            memcpy(th, all_ones.data(), size);
        } else {
            hash_into(alg, e.template_data, {}, th);
            // A listed hash of this bank's size is this bank's (the kernel lists SHA-1, or
            // the bank its list file is named for): it must be the one of the data.
            if (e.template_hash.size() == size && memcmp(th, e.template_hash.data(), size) != 0) {
                why = entry_at(index) + "the template hash is not the hash of its data";
                return false;
            }
        }
        // An extend is the hash of the old PCR value followed by the entry's hash. The order of
        // the two, and of the entries, decides the result.
        hash_into(alg, pcr, std::string_view(reinterpret_cast<char *>(th), size), next);
        pcr.assign(reinterpret_cast<char *>(next), size);
    }
    // Reached only when every entry passed, so the count and the PCR value move together and the
    // next call can continue from them.
    state.pcr10 = std::move(pcr);
    state.count += entries.size();
    return true;
}

std::string boot_aggregate(uint16_t alg, const PcrBank &pcrs) {
    size_t size = digest_size(alg);
    if (!size) return {};
    int last = alg == ALG_SHA1 ? 7 : 9;
    std::string all;
    for (int i = 0; i <= last; i++) {
        // One PCR that is missing or of another bank's size makes the whole result empty, rather
        // than a hash over fewer values.
        if (pcrs[size_t(i)].size() != size) return {};
        all += pcrs[size_t(i)];
    }
    // The values are joined raw in index order: for SHA-256 that is 10 × 32 = 320 bytes, for SHA-1
    // 8 × 20 = 160.
    return hash(alg, all);
}

}  // namespace peer::measure
