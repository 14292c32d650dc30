// Format descriptions: the layout of every record kind, read from formats/*.json.
// The file format is described in docs/formats.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/vocabulary.h"

namespace tb {

enum class FieldKind {
    Int,     // 8/16/32-bit integer, signed or not
    Chars,   // char[N]: text of at most N characters, no terminating zero when full
    Bytes,   // BYTE[N]: raw bytes
    Text,    // char*: zero-terminated text or null
    Blob,    // BYTE*: bytes whose count is another field's value times `unit`
    Nested,  // a record embedded by value
};

struct Format;

struct Field {
    std::string name;
    FieldKind kind = FieldKind::Int;
    size_t offset = 0;  // in the packed struct
    size_t size = 0;    // bytes in the struct
    bool is_signed = true;
    const Format *nested = nullptr;
    int length_field = -1;  // Blob: index of the count field (before it, same record)
    size_t unit = 1;        // Blob: bytes per count
    // BYTE[32] naming a node: in a record from a peer it must name that peer.
    bool node_identity = false;
};

// What a record of a kind means at the end of its road, for the tools that report it (the
// CLI's exit codes): `means`, when `field` holds none of `unless` (no field: always).
struct OutcomeRule {
    std::string field;  // an integer field's name; empty: always
    std::vector<int64_t> unless;
    std::string means;

    // `means` when `record` (as JSON) holds none of `unless` in `field`, or empty.
    std::string applied_to(const nlohmann::json &record) const;
};
// Reads an outcome rule ("field", "unless", "means") from `r`; the caller finishes `r`.
class JsonReader;
OutcomeRule read_outcome_rule(JsonReader &r);

struct Format {
    std::string struct_name;
    std::string file;
    bool is_kind = false;
    int type = -1;
    int subtype = -1;
    std::vector<Field> fields;
    std::vector<int> key_fields;  // the identifier's fields, in order
    std::vector<int> runtime_fields;  // fields nodes write at run time; a changed seed keeps them
    // A command kind ("command" in its description): the text fields holding the command word
    // and its argument text; -1 for any other kind.
    int command_word_field = -1;
    int command_text_field = -1;
    std::optional<OutcomeRule> outcome;  // "outcome" in its description
    size_t size = 0;

    // The outcome `record` (this format's, as JSON) stands for, or empty.
    std::string outcome_of(const nlohmann::json &record) const;

    int field_index(std::string_view name) const;
};

class FormatRegistry {
public:
    // Reads every *.json file of `dir`. Throws ConfigError naming the file and field.
    static std::unique_ptr<FormatRegistry> load_dir(const std::string &dir);
    // Reads every folder of `dirs` as one set: a description may nest a struct another folder
    // describes (a module's own kinds beside the system's); a struct or kind described twice,
    // in one folder or two, is refused naming the file.
    static std::unique_ptr<FormatRegistry> load_dirs(const std::vector<std::string> &dirs);

    // Null when the kind has no description.
    const Format *find(int type, int subtype) const;
    const Format *find_struct(std::string_view struct_name) const;
    std::vector<const Format *> kinds() const;
    std::vector<const Format *> all() const;
    // The kind whose description declares it the command kind (what `trustbusctl cmd` sends
    // and a route's `cmd` reads), or null when none does.
    const Format *command_kind() const { return command_kind_; }

private:
    std::vector<std::unique_ptr<Format>> formats_;
    // Hashed by kind: a receive loop asks for a message's kind on every dispatch.
    static uint64_t kind_key(int type, int subtype) { return uint64_t(uint32_t(type)) << 32 | uint32_t(subtype); }
    std::unordered_map<uint64_t, const Format *> by_kind_;
    std::map<std::string, const Format *, std::less<>> by_struct_;
    const Format *command_kind_ = nullptr;
};

}  // namespace tb
