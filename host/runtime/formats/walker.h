// The one generic walker over format descriptions: deep copy, the binary encoding used on the
// wire and in the store file (docs/encoding.md), JSON, field keys and identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "formats/format.h"
#include "memory/arena.h"

namespace tb {

// Bytes a record's blob field refers to: its count field times the unit, 0 when not positive.
size_t blob_length(const Format &fmt, const void *rec, const Field &f);

// Total bytes deep_copy will take from the arena (so a copy fits in one block).
size_t deep_size(const Format &fmt, const void *rec);

// A copy of `rec` in `arena`, following every text and byte pointer, nested records included.
// A null pointer copies as null; a non-null blob of length 0 stays non-null.
void *deep_copy(const Format &fmt, const void *rec, Arena &arena);

// Appends the canonical encoding of `rec` (all fields, in order) to `out`.
void encode(const Format &fmt, const void *rec, std::string &out);

// Decodes one record from `data` starting at `pos` (advanced past it) into arena memory.
// Returns null on any malformed input; `error` then says which field and why.
void *decode(const Format &fmt, std::string_view data, size_t &pos, Arena &arena,
             std::string &error);

// JSON form: an object by field names (char[N] and text as strings, BYTE[N] and blobs as
// hex strings, null pointers as null, nested records as objects).
nlohmann::json to_json(const Format &fmt, const void *rec);

// Builds a record from JSON. Missing fields stay zero/null; a blob's count field is set
// from the data when the JSON leaves it out. Throws ConfigError naming `where` and the field.
void *from_json(const Format &fmt, const nlohmann::json &j, Arena &arena,
                const std::string &where);

// Canonical key of one field's value in a record, and of a look-up value for that field
// (see memdb_find_first). Equal values give equal keys.
std::string field_key(const Format &fmt, const Field &f, const void *rec);
std::string value_key(const Field &f, const void *value);
// field_key(fmt, f, rec) == key, without building the key for texts and fixed fields (the
// store's index compares with it on every look-up).
bool field_has_key(const Format &fmt, const Field &f, const void *rec, std::string_view key);

// The first field marked node_identity (nested records included) whose value is not `node`,
// as its dotted name; empty when every such field names `node`.
std::string foreign_node_field(const Format &fmt, const void *rec, const Uuid &node);

// SM3 of the canonical encoding of the kind's key fields.
Uuid record_identifier(const Format &fmt, const void *rec);

std::string to_hex(const uint8_t *p, size_t n);
bool from_hex(std::string_view hex, std::string &out);

}  // namespace tb
