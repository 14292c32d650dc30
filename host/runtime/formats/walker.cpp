/*
 * Copies, serializes, compares and converts records whose layout is known only from a Format. Each
 * operation walks the field list in order, picks its action by field kind and recurses into nested
 * records in place. Text and blob fields hold pointers inside the packed record, so operations
 * that create a record put both it and its pointed-to data in the caller's arena, and the result
 * lives no longer than that arena. Blob lengths are read from a count field of the same record,
 * which must be filled in before the blob is handled.
 */
#include "formats/walker.h"

#include <cstring>

#include <closest_name.h>

#include "crypto/sm3.h"

namespace tb {

using nlohmann::json;

namespace {

// Stands where a length would, to tell a null pointer from empty data. It lies far above
// kMaxEncodedField, so a length that decode accepts cannot be mistaken for it.
constexpr uint32_t kNullMarker = 0xFFFFFFFFu;
constexpr size_t kMaxEncodedField = 64u << 20;

const uint8_t *at(const void *rec, const Field &f) {
    return static_cast<const uint8_t *>(rec) + f.offset;
}
uint8_t *at(void *rec, const Field &f) { return static_cast<uint8_t *>(rec) + f.offset; }

// Copies bytes instead of casting the pointer, because packed offsets may be misaligned for T.
template <typename T>
T load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
void store(uint8_t *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Widens to 64 bits by the field's own sign, so the byte 0xFF reads as -1 in an int8 and 255 in a
// uint8.
int64_t read_int(const void *rec, const Field &f) {
    const uint8_t *p = at(rec, f);
    switch (f.size) {
    case 1: return f.is_signed ? int64_t(load<int8_t>(p)) : int64_t(load<uint8_t>(p));
    case 2: return f.is_signed ? int64_t(load<int16_t>(p)) : int64_t(load<uint16_t>(p));
    default: return f.is_signed ? int64_t(load<int32_t>(p)) : int64_t(load<uint32_t>(p));
    }
}

// Keeps only the low bytes that fit the field. Signedness does not matter for the stored bits, but
// a caller that must refuse large values has to check the range first, as fill_from_json does with
// int_fits.
void write_int(void *rec, const Field &f, int64_t v) {
    uint8_t *p = at(rec, f);
    switch (f.size) {
    case 1: store<uint8_t>(p, uint8_t(v)); break;
    case 2: store<uint16_t>(p, uint16_t(v)); break;
    default: store<uint32_t>(p, uint32_t(v)); break;
    }
}

const void *read_ptr(const void *rec, const Field &f) { return load<const void *>(at(rec, f)); }
void write_ptr(void *rec, const Field &f, const void *p) { store<const void *>(at(rec, f), p); }

// A full char[N] has no terminating zero, so the search is bounded by the field size.
size_t chars_len(const uint8_t *p, size_t n) {
    return strnlen(reinterpret_cast<const char *>(p), n);
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

void put_u32(std::string &out, uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

// Expects dst to be a byte copy whose pointers still lead to the source's data. Each one is
// replaced by a copy in the arena, so the source must stay alive until this returns.
void fix_pointers(const Format &fmt, void *dst, Arena &arena) {
    for (const Field &f : fmt.fields) {
        switch (f.kind) {
        case FieldKind::Text: {
            auto s = static_cast<const char *>(read_ptr(dst, f));
            if (!s) break;
            size_t n = std::strlen(s) + 1;
            void *copy = arena.alloc(n);
            std::memcpy(copy, s, n);
            write_ptr(dst, f, copy);
            break;
        }
        case FieldKind::Blob: {
            const void *src = read_ptr(dst, f);
            if (!src) break;
            // The count was copied along with the record's other bytes, so it can be read from
            // dst.
            size_t n = blob_length(fmt, dst, f);
            void *copy = arena.alloc(n);
            if (n) std::memcpy(copy, src, n);
            write_ptr(dst, f, copy);
            break;
        }
        case FieldKind::Nested: fix_pointers(*f.nested, at(dst, f), arena); break;
        default: break;
        }
    }
}

void encode_field(const Format &fmt, const Field &f, const void *rec, std::string &out) {
    switch (f.kind) {
    case FieldKind::Int:
    case FieldKind::Chars:
    // Fixed-size fields are written as they lie in memory: integers in the host's byte order, and
    // char arrays at full width including whatever follows the text.
    case FieldKind::Bytes: out.append(reinterpret_cast<const char *>(at(rec, f)), f.size); break;
    case FieldKind::Text: {
        auto s = static_cast<const char *>(read_ptr(rec, f));
        if (!s) {
            put_u32(out, kNullMarker);
            break;
        }
        size_t n = std::strlen(s);
        put_u32(out, uint32_t(n));
        out.append(s, n);
        break;
    }
    case FieldKind::Blob: {
        auto p = static_cast<const char *>(read_ptr(rec, f));
        if (!p) {
            put_u32(out, kNullMarker);
            break;
        }
        size_t n = blob_length(fmt, rec, f);
        put_u32(out, uint32_t(n));
        out.append(p, n);
        break;
    }
    // A nested record adds no length or marker of its own; its fields simply follow in line.
    case FieldKind::Nested: encode(*f.nested, at(rec, f), out); break;
    }
}

// Reads the layout encode_field writes, moving pos forward as it goes. On failure pos stays where
// reading stopped, dst is partly filled and error names the struct and field. Bounds are tested as
// data.size() - pos, which cannot wrap as long as pos never passes the end.
bool decode_into(const Format &fmt, std::string_view data, size_t &pos, void *dst, Arena &arena,
                 std::string &error) {
    for (const Field &f : fmt.fields) {
        switch (f.kind) {
        case FieldKind::Int:
        case FieldKind::Chars:
        case FieldKind::Bytes:
            if (data.size() - pos < f.size) {
                error = fmt.struct_name + "." + f.name + ": truncated";
                return false;
            }
            std::memcpy(at(dst, f), data.data() + pos, f.size);
            pos += f.size;
            break;
        case FieldKind::Text:
        case FieldKind::Blob: {
            if (data.size() - pos < 4) {
                error = fmt.struct_name + "." + f.name + ": truncated";
                return false;
            }
            uint32_t n;
            std::memcpy(&n, data.data() + pos, 4);
            pos += 4;
            if (n == kNullMarker) {
                write_ptr(dst, f, nullptr);
                break;
            }
            // Checked before anything is allocated, so a corrupt length cannot cause a large
            // allocation.
            if (n > kMaxEncodedField || data.size() - pos < n) {
                error = fmt.struct_name + "." + f.name + ": length " + std::to_string(n) +
                        " exceeds the data";
                return false;
            }
            // The count field precedes the blob and is already in dst. If the two disagreed, later
            // readers would take blob_length's word and run past the copied bytes or miss some of
            // them.
            if (f.kind == FieldKind::Blob && n != blob_length(fmt, dst, f)) {
                error = fmt.struct_name + "." + f.name + ": " + std::to_string(n) +
                        " bytes, but its count field says " +
                        std::to_string(blob_length(fmt, dst, f));
                return false;
            }
            // Text gets one byte more for its terminator. That byte is not written here, so this
            // relies on the arena handing out zeroed memory.
            auto copy = static_cast<char *>(arena.alloc(n + (f.kind == FieldKind::Text)));
            std::memcpy(copy, data.data() + pos, n);
            // The rest of the code measures text with strlen, so an inner zero would silently cut
            // it short.
            if (f.kind == FieldKind::Text && std::memchr(copy, 0, n)) {
                error = fmt.struct_name + "." + f.name + ": text holds a zero byte";
                return false;
            }
            pos += n;
            write_ptr(dst, f, copy);
            break;
        }
        case FieldKind::Nested:
            if (!decode_into(*f.nested, data, pos, at(dst, f), arena, error)) return false;
            break;
        }
    }
    return true;
}

}  // namespace

// A zero or negative count means an empty blob: a count of 3 with unit 16 gives 48 bytes, and -1
// gives 0. The field must be a Blob, since only there does length_field hold a valid index.
size_t blob_length(const Format &fmt, const void *rec, const Field &f) {
    int64_t count = read_int(rec, fmt.fields[f.length_field]);
    return count > 0 ? size_t(count) * f.unit : 0;
}

// Adds up the record and what its pointers lead to, each piece rounded up to 8 bytes. Null
// pointers add nothing.
size_t deep_size(const Format &fmt, const void *rec) {
    size_t total = align8(fmt.size);
    for (const Field &f : fmt.fields) {
        if (f.kind == FieldKind::Text) {
            auto s = static_cast<const char *>(read_ptr(rec, f));
            if (s) total += align8(std::strlen(s) + 1);
        } else if (f.kind == FieldKind::Blob) {
            // An empty blob with a non-null pointer is counted as one byte, which rounds up to 8.
            if (read_ptr(rec, f)) total += align8(blob_length(fmt, rec, f) ? blob_length(fmt, rec, f) : 1);
        } else if (f.kind == FieldKind::Nested) {
            // The nested record's own bytes are already part of fmt.size, so only its pointed-to
            // data is added. A nested struct of 12 bytes with the text "abc" has a deep size of 16
            // + 8 = 24; taking off 16 leaves 8.
            total += deep_size(*f.nested, at(rec, f)) - align8(f.nested->size);
        }
    }
    return total;
}

// A flat copy comes first and carries over integers, arrays and nested records whole; fix_pointers
// then only has to replace the pointers.
void *deep_copy(const Format &fmt, const void *rec, Arena &arena) {
    void *dst = arena.alloc(fmt.size);
    std::memcpy(dst, rec, fmt.size);
    fix_pointers(fmt, dst, arena);
    return dst;
}

void encode(const Format &fmt, const void *rec, std::string &out) {
    for (const Field &f : fmt.fields) encode_field(fmt, f, rec, out);
}

// Starts at pos and leaves it just past the record, so records laid end to end can be read by
// calling this again. Returns null with error set when the data does not fit the format.
void *decode(const Format &fmt, std::string_view data, size_t &pos, Arena &arena,
             std::string &error) {
    void *dst = arena.alloc(fmt.size);
    // A pos beyond the end would make the unsigned subtractions in decode_into wrap to huge values
    // and defeat its bounds checks.
    if (pos > data.size()) {
        error = fmt.struct_name + ": truncated";
        return nullptr;
    }
    return decode_into(fmt, data, pos, dst, arena, error) ? dst : nullptr;
}

std::string to_hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

// Accepts either letter case and needs an even number of digits: "4a" gives one byte, 4 * 16 + 10
// = 74. After a bad digit, out holds the bytes decoded before it, so use it only when this returns
// true.
bool from_hex(std::string_view hex, std::string &out) {
    if (hex.size() % 2) return false;
    out.clear();
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(char(hi * 16 + lo));
    }
    return true;
}

// Bytes and blobs become lowercase hex and null pointers become JSON null, the forms from_json
// reads back. Chars stop at the first zero, so bytes behind it are not shown.
json to_json(const Format &fmt, const void *rec) {
    json j = json::object();
    for (const Field &f : fmt.fields) {
        switch (f.kind) {
        case FieldKind::Int: j[f.name] = read_int(rec, f); break;
        case FieldKind::Chars:
            j[f.name] = std::string(reinterpret_cast<const char *>(at(rec, f)),
                                    chars_len(at(rec, f), f.size));
            break;
        case FieldKind::Bytes: j[f.name] = to_hex(at(rec, f), f.size); break;
        case FieldKind::Text: {
            auto s = static_cast<const char *>(read_ptr(rec, f));
            j[f.name] = s ? json(std::string(s)) : json(nullptr);
            break;
        }
        case FieldKind::Blob: {
            auto p = static_cast<const uint8_t *>(read_ptr(rec, f));
            j[f.name] = p ? json(to_hex(p, blob_length(fmt, rec, f))) : json(nullptr);
            break;
        }
        case FieldKind::Nested: j[f.name] = to_json(*f.nested, at(rec, f)); break;
        }
    }
    return j;
}

namespace {

// The range of an integer field, by its size and sign.
int64_t int_min(const Field &f) { return f.is_signed ? -(int64_t(1) << (8 * f.size - 1)) : 0; }
// The shift is done in 64 bits so that a 4-byte field does not overflow it. One byte gives 127
// signed or 255 unsigned; two unsigned bytes give 65535.
int64_t int_max(const Field &f) {
    return f.is_signed ? (int64_t(1) << (8 * f.size - 1)) - 1 : (int64_t(1) << (8 * f.size)) - 1;
}
// A value is refused, never truncated: -1 must not become 65535 in an unsigned label.
bool int_fits(const Field &f, const json &v) {
    // Unsigned JSON numbers are compared as uint64_t, because one above the int64_t range would
    // turn negative when converted and could slip through the test below.
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= uint64_t(int_max(f));
    int64_t x = v.get<int64_t>();
    return x >= int_min(f) && x <= int_max(f);
}

// Fills dst from an object, with where growing into a dotted path for the error messages. Unknown
// names are refused before anything is written, so a misspelt field is reported rather than left
// out.
void fill_from_json(const Format &fmt, const json &j, void *dst, Arena &arena,
                    const std::string &where) {
    if (!j.is_object()) throw ConfigError(where + ": expected an object of " + fmt.struct_name);
    for (auto it = j.begin(); it != j.end(); ++it)
        if (fmt.field_index(it.key()) < 0) {
            std::vector<std::string> names;
            for (const Field &f : fmt.fields) names.push_back(f.name);
            throw ConfigError(where + "." + it.key() + ": " + fmt.struct_name +
                              " has no such field" + closest_name_hint(it.key(), names));
        }
    // Blobs first fill their count field, so take them before the counts they may set.
    for (const Field &f : fmt.fields) {
        // A missing or null field is skipped and keeps what the arena's memory held, so defaults
        // of zero and null pointers depend on that memory being zeroed.
        if (!j.contains(f.name) || j[f.name].is_null()) continue;
        const json &v = j[f.name];
        std::string w = where + "." + f.name;
        switch (f.kind) {
        case FieldKind::Int:
            if (!v.is_number_integer() || !int_fits(f, v))
                throw ConfigError(w + ": " +
                                  (v.is_number_integer() ? v.dump() + " is out of range; " : "") +
                                  "expected an integer from " + std::to_string(int_min(f)) +
                                  " to " + std::to_string(int_max(f)));
            write_int(dst, f, v.get<int64_t>());
            break;
        case FieldKind::Chars: {
            if (!v.is_string()) throw ConfigError(w + ": expected a string");
            std::string s = v.get<std::string>();
            // Text of exactly f.size characters is allowed and leaves no room for a terminator,
            // which is why readers bound the length by the field size.
            if (s.size() > f.size)
                throw ConfigError(w + ": '" + s + "' is longer than " + std::to_string(f.size) +
                                  " characters");
            std::memcpy(at(dst, f), s.data(), s.size());
            break;
        }
        case FieldKind::Bytes: {
            std::string raw;
            if (!v.is_string() || !from_hex(v.get<std::string>(), raw) || raw.size() != f.size)
                throw ConfigError(w + ": expected " + std::to_string(f.size * 2) + " hex digits");
            std::memcpy(at(dst, f), raw.data(), f.size);
            break;
        }
        case FieldKind::Text: {
            if (!v.is_string()) throw ConfigError(w + ": expected a string or null");
            std::string s = v.get<std::string>();
            if (s.find('\0') != std::string::npos) throw ConfigError(w + ": text holds a zero byte");
            auto p = static_cast<char *>(arena.alloc(s.size() + 1));
            std::memcpy(p, s.data(), s.size());
            // Only the characters were copied; as in decode_into, the terminator comes from zeroed
            // arena memory.
            write_ptr(dst, f, p);
            break;
        }
        case FieldKind::Blob: {
            std::string raw;
            if (!v.is_string() || !from_hex(v.get<std::string>(), raw))
                throw ConfigError(w + ": expected a hex string or null");
            if (raw.size() % f.unit)
                throw ConfigError(w + ": " + std::to_string(raw.size()) +
                                  " bytes is not a multiple of " + std::to_string(f.unit));
            const Field &count = fmt.fields[f.length_field];
            // The count may be left out and is then derived: 48 bytes with unit 16 store 3. A
            // count the object does give was written earlier in this loop, as it precedes the
            // blob, and must match. An explicit null also counts as given and reads as whatever
            // dst already holds.
            if (!j.contains(count.name)) write_int(dst, count, int64_t(raw.size() / f.unit));
            else if (blob_length(fmt, dst, f) != raw.size())
                throw ConfigError(w + ": " + std::to_string(raw.size()) + " bytes, but " +
                                  count.name + " says " +
                                  std::to_string(blob_length(fmt, dst, f)));
            void *p = arena.alloc(raw.size());
            std::memcpy(p, raw.data(), raw.size());
            write_ptr(dst, f, p);
            break;
        }
        case FieldKind::Nested: fill_from_json(*f.nested, v, at(dst, f), arena, w); break;
        }
    }
}

}  // namespace

void *from_json(const Format &fmt, const json &j, Arena &arena, const std::string &where) {
    void *dst = arena.alloc(fmt.size);
    fill_from_json(fmt, j, dst, arena, where);
    return dst;
}

// Builds a comparable string from a field's value. Text starts with "s" so that no string, not
// even the empty one, equals the "\xff" that stands for a null pointer.
std::string field_key(const Format &fmt, const Field &f, const void *rec) {
    switch (f.kind) {
    case FieldKind::Int: return std::to_string(read_int(rec, f));
    case FieldKind::Chars:
        return std::string("s") +
               std::string(reinterpret_cast<const char *>(at(rec, f)), chars_len(at(rec, f), f.size));
    case FieldKind::Bytes: return std::string(reinterpret_cast<const char *>(at(rec, f)), f.size);
    case FieldKind::Text: {
        auto s = static_cast<const char *>(read_ptr(rec, f));
        return s ? std::string("s") + s : std::string("\xff", 1);
    }
    default: {
        // Blobs and nested records are keyed by their encoding.
        std::string out;
        encode_field(fmt, f, rec, out);
        return out;
    }
    }
}

// Gives the same answer as comparing field_key with key, but for Chars, Bytes and Text it compares
// in place and builds no string. The store can therefore test many records without allocating.
bool field_has_key(const Format &fmt, const Field &f, const void *rec, std::string_view key) {
    auto text_is = [&](const char *p, size_t n) { return key.size() == n + 1 && key[0] == 's' && key.substr(1) == std::string_view(p, n); };
    switch (f.kind) {
    case FieldKind::Chars: return text_is(reinterpret_cast<const char *>(at(rec, f)), chars_len(at(rec, f), f.size));
    case FieldKind::Bytes: return key == std::string_view(reinterpret_cast<const char *>(at(rec, f)), f.size);
    case FieldKind::Text: {
        auto s = static_cast<const char *>(read_ptr(rec, f));
        if (!s) return key == std::string_view("\xff", 1);
        // One pass over the stored text, which stops where it ends: a key holds no NUL.
        size_t n = key.size() - 1;
        // The final test rejects longer text that merely begins with the key: for key "sab" and
        // text "abc", n is 2, the first two characters match, but s[2] is 'c'. For an empty key n
        // wraps around, but the emptiness test comes first and n is not used.
        return !key.empty() && key[0] == 's' && std::strncmp(s, key.data() + 1, n) == 0 && s[n] == '\0';
    }
    default: return field_key(fmt, f, rec) == key;
    }
}

// Makes the key for a value passed by pointer, in the form field_key gives for the same value in a
// record. For an Int, value must point to an int whatever the field's width; for Bytes it must
// point to at least f.size bytes.
std::string value_key(const Field &f, const void *value) {
    if (!value) return std::string("\xff", 1);
    switch (f.kind) {
    case FieldKind::Int: {
        int v;
        std::memcpy(&v, value, sizeof v);
        // Compare as the field stores it.
        uint8_t tmp[4] = {};
        // Writing to and reading back from a scratch field applies its width and sign. For a
        // uint16 field, -1 becomes "65535", the key field_key gives for a record storing it; for
        // an int8 field, 300 becomes "44". The copy has offset 0 because tmp holds just this one
        // value.
        Field g = f;
        g.offset = 0;
        write_int(tmp, g, v);
        return std::to_string(read_int(tmp, g));
    }
    case FieldKind::Chars:
    case FieldKind::Text: {
        // One string, no temporaries: the store builds this on every look-up.
        auto s = static_cast<const char *>(value);
        size_t n = f.kind == FieldKind::Chars ? strnlen(s, f.size) : std::strlen(s);
        // Filling the string with 's' sets the prefix; the text then overwrites the rest.
        std::string key(n + 1, 's');
        std::memcpy(key.data() + 1, s, n);
        return key;
    }
    case FieldKind::Bytes: return std::string(static_cast<const char *>(value), f.size);
    default: return std::string();
    }
}

// Returns the path of the first identity field that differs from node, such as "a.b" for field b
// in nested record a, or an empty string when none differs. An all-zero identity gets no exception
// and counts as different too. Comparing node.size() bytes fits because resolve allows the mark on
// BYTE[32] fields only.
std::string foreign_node_field(const Format &fmt, const void *rec, const Uuid &node) {
    const auto *base = static_cast<const uint8_t *>(rec);
    for (const Field &f : fmt.fields) {
        if (f.kind == FieldKind::Nested) {
            std::string inner = foreign_node_field(*f.nested, base + f.offset, node);
            if (!inner.empty()) return f.name + "." + inner;
        } else if (f.node_identity && std::memcmp(base + f.offset, node.data(), node.size()) != 0) {
            return f.name;
        }
    }
    return {};
}

// Hashes the encoded key fields in their declared order, so changing that order changes the
// identifier. Text and blobs carry a length prefix, which keeps neighbours apart: "ab" with "c"
// encodes differently from "a" with "bc". Fields outside the key do not affect the result, so
// runtime fields can change while the identifier stays the same.
Uuid record_identifier(const Format &fmt, const void *rec) {
    std::string enc;
    for (int idx : fmt.key_fields) encode_field(fmt, fmt.fields[idx], rec, enc);
    Uuid id;
    sm3_digest(reinterpret_cast<const uint8_t *>(enc.data()), enc.size(), id.data());
    return id;
}

}  // namespace tb
