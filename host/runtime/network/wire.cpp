/*
 * Turns a Message into one frame of bytes and back. encode_frame and decode_payload walk the same
 * fields in the same order, so a change to one needs its match in the other, and a new
 * kWireVersion if nodes of both layouts may meet. Encoding appends to a single string and fills in
 * lengths afterwards; decoding moves a Reader over the payload, which must stay alive during the
 * call, and stops at the first failure. Formats and routes are looked up in the receiver's own
 * tables.
 */
#include "network/wire.h"

#include <cstring>

namespace tb {

namespace {

// Room for the header, the fixed fields and a small message's records, so that most frames
// are built in one allocation.
constexpr size_t kFrameReserve = 512;

// Copies the value in the machine's own byte order, as Reader::get takes it back; the frame header
// alone is written big-endian, by patch_length.
template <typename T>
void put(std::string &out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    out.append(b, sizeof b);
}

// A cursor over the payload. `pos` never passes data.size(), which keeps the subtraction in the
// bounds checks from wrapping: with 10 bytes and pos 8, a four-byte get sees 2 left, fails and
// leaves pos at 8. `error` refers to the caller's string, so a failure's text is already in place
// when decode_payload returns null.
struct Reader {
    std::string_view data;
    size_t pos = 0;
    std::string &error;

    template <typename T>
    bool get(T &v, const char *what) {
        if (data.size() - pos < sizeof(T)) return fail(std::string("truncated at ") + what);
        std::memcpy(&v, data.data() + pos, sizeof v);
        pos += sizeof v;
        return true;
    }
    // Hands out a view into the payload, not a copy: what must outlive the payload has to be
    // copied out.
    bool bytes(std::string_view &v, size_t n, const char *what) {
        if (data.size() - pos < n) return fail(std::string("truncated at ") + what);
        v = data.substr(pos, n);
        pos += n;
        return true;
    }
    // Always returns false, so that a check can record its reason and return in one statement.
    bool fail(const std::string &why) {
        error = why;
        return false;
    }
};

// Puts `v` big-endian at `at`, over bytes already appended.
void patch_length(std::string &out, size_t at, uint32_t v) {
    // A payload of 300 bytes becomes 0, 0, 1, 44, which frame_length reads back as 256 + 44.
    out[at] = char(v >> 24);
    out[at + 1] = char(v >> 16);
    out[at + 2] = char(v >> 8);
    out[at + 3] = char(v);
}

// The record's encoding goes straight into the frame behind a length filled in once it is
// known, so that a message is encoded once into the bytes the socket writes.
void put_record(std::string &out, const Format &f, const void *rec) {
    // Kept as an offset, not a pointer, because encode may make the string reallocate. If the
    // length field sits at 100 and the encoding takes 20 bytes, the size ends at 124 and n is 124
    // - 100 - 4 = 20.
    size_t at = out.size();
    put<uint32_t>(out, 0);
    encode(f, rec, out);
    uint32_t n = uint32_t(out.size() - at - sizeof(uint32_t));
    std::memcpy(out.data() + at, &n, sizeof n);
}

// Decodes one length-prefixed record of format `f` into `box`'s arena, counting what it takes
// in memory (at most its fixed size and its encoding) against `budget` before it allocates.
bool get_record(Reader &r, const Format &f, RecordBox &box, size_t &budget) {
    uint32_t n;
    std::string_view enc;
    if (!r.get(n, "record length") || !r.bytes(enc, n, "record")) return false;
    // A format of 64 bytes with a 40-byte encoding costs 104. The budget is passed by reference,
    // so the records and expansions of one message all draw on the same sum.
    size_t cost = f.size + n;
    if (cost > budget) return r.fail("the message takes more memory than the bound allows");
    budget -= cost;
    size_t pos = 0;
    std::string err;
    box.data = decode(f, enc, pos, box.arena, err);
    if (!box.data) return r.fail("record " + f.struct_name + ": " + err);
    // The decoder must use up exactly the announced length; a remainder means that the two sides
    // disagree about the format.
    if (pos != enc.size()) return r.fail("record " + f.struct_name + ": " + std::to_string(enc.size() - pos) + " bytes left over");
    return true;
}

}  // namespace

std::string encode_frame(const Message &m, const RouteTable &routes) {
    std::string p;
    p.reserve(kFrameReserve);
    p.append(kFrameHeader, '\0');  // the payload's length, known at the end
    p.push_back(char(kWireVersion));
    put<int32_t>(p, m.type);
    put<int32_t>(p, m.subtype);
    // The route travels by name, since its index has meaning only within one node's table. A
    // negative index, for no route, is sent as a name of length zero.
    const std::string *route = m.route.route >= 0 ? &routes.at(m.route.route).name : nullptr;
    put<uint16_t>(p, uint16_t(route ? route->size() : 0));
    if (route) p += *route;
    put<int32_t>(p, m.route.step);
    p.append(reinterpret_cast<const char *>(m.route.origin.data()), 32);
    p.append(reinterpret_cast<const char *>(m.route.target.data()), 32);
    put<int32_t>(p, m.route.hops);
    put<uint64_t>(p, m.route.trace);
    put<uint16_t>(p, uint16_t(m.records.size()));
    for (const auto &r : m.records) put_record(p, *r->fmt, r->data);
    put<uint16_t>(p, uint16_t(m.expands.size()));
    for (const auto &e : m.expands) {
        put<int32_t>(p, e->head.type);
        put<int32_t>(p, e->head.subtype);
        put_record(p, *e->box.fmt, e->box.data);
    }
    patch_length(p, 0, uint32_t(p.size() - kFrameHeader));
    return p;
}

uint32_t frame_length(const char *h) {
    // Through unsigned char, since a plain char of 128 or more may be negative and would spread
    // its sign over the higher bytes.
    auto u = reinterpret_cast<const unsigned char *>(h);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

std::unique_ptr<Message> decode_payload(std::string_view payload, const FormatRegistry &formats,
                                        const RouteTable &routes, std::string &error,
                                        DecodeFault *fault, const DecodeLimits &limits) {
    size_t budget = limits.max_bytes;
    Reader r{payload, 0, error};
    // Set up front so that the plain failure returns need only give their text; unknown_kind alone
    // changes it. The value has meaning only when null is returned.
    if (fault) *fault = DecodeFault::Malformed;
    auto unknown_kind = [&](const char *what, int32_t t, int32_t s) {
        if (fault) *fault = DecodeFault::UnknownKind;
        r.fail(std::string(what) + " (" + std::to_string(t) + " " + std::to_string(s) + ")");
        return nullptr;
    };
    uint8_t version;
    int32_t type, subtype, step, hops;
    uint16_t name_len, count;
    uint64_t trace;
    std::string_view name, origin, target;
    if (!r.get(version, "version")) return nullptr;
    // Checked before anything else is read, because the layout of what follows depends on the
    // version.
    if (version != kWireVersion) {
        r.fail("wire version " + std::to_string(version) + ", expected " + std::to_string(kWireVersion));
        return nullptr;
    }
    if (!r.get(type, "type") || !r.get(subtype, "subtype")) return nullptr;
    if (!formats.find(type, subtype)) return unknown_kind("unknown kind", type, subtype);
    auto m = std::make_unique<Message>(type, subtype);
    // The order is that of encode_frame, and the chain stops at the first field cut short, so its
    // text is the one kept.
    if (!r.get(name_len, "route") || !r.bytes(name, name_len, "route name") || !r.get(step, "step") ||
        !r.bytes(origin, 32, "origin") || !r.bytes(target, 32, "target") || !r.get(hops, "hops") || !r.get(trace, "trace"))
        return nullptr;
    // An empty name gives back the -1 of a message without a route. A name that this node's table
    // lacks is refused below as Malformed, not as UnknownKind.
    m->route.route = name.empty() ? -1 : routes.find(std::string(name));
    if (!name.empty() && m->route.route < 0) {
        r.fail("unknown route '" + std::string(name) + "'");
        return nullptr;
    }
    m->route.step = step;
    std::memcpy(m->route.origin.data(), origin.data(), 32);
    std::memcpy(m->route.target.data(), target.data(), 32);
    m->route.hops = hops;
    m->route.trace = trace;

    if (!r.get(count, "record count")) return nullptr;
    if (count > limits.max_records) {
        r.fail(std::to_string(count) + " records, more than the bound of " + std::to_string(limits.max_records));
        return nullptr;
    }
    // Cannot be null here: the same lookup succeeded before the message was made. All the records
    // share the message's own format, whereas each expansion names its kind.
    const Format *f = formats.find(type, subtype);
    for (uint16_t i = 0; i < count; i++) {
        auto box = std::make_unique<RecordBox>(f, 256);
        if (!get_record(r, *f, *box, budget)) return nullptr;
        m->records.push_back(std::move(box));
    }
    if (!r.get(count, "expansion count")) return nullptr;
    if (count > limits.max_expansions) {
        r.fail(std::to_string(count) + " expansions, more than the bound of " +
               std::to_string(limits.max_expansions));
        return nullptr;
    }
    for (uint16_t i = 0; i < count; i++) {
        int32_t et, es;
        if (!r.get(et, "expansion type") || !r.get(es, "expansion subtype")) return nullptr;
        const Format *ef = formats.find(et, es);
        if (!ef) return unknown_kind("unknown expansion kind", et, es);
        auto e = std::make_unique<ExpandBox>(ef, size_t(256));
        if (!get_record(r, *ef, e->box, budget)) return nullptr;
        e->fill_head();
        m->expands.push_back(std::move(e));
    }
    // A whole message has been read by now, yet bytes beyond it still fail the payload, so the
    // length in the header must match its contents exactly.
    if (r.pos != payload.size()) {
        r.fail(std::to_string(payload.size() - r.pos) + " bytes after the message");
        return nullptr;
    }
    return m;
}

}  // namespace tb
