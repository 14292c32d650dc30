/*
 * Turns folders of JSON descriptions into a registry of record layouts. Loading runs in phases:
 * each file is parsed into a RawFormat whose types and field references are still names, then all
 * structs are indexed by name, then each is resolved to offsets, sizes and field indexes, with
 * nested structs resolved first. Only then are the formats moved into the registry and indexed by
 * kind and struct name. The split lets a description nest a struct from a file read later. The
 * first error throws ConfigError, so no partly loaded registry is returned.
 */
#include "formats/format.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "json/json_reader.h"

namespace tb {

using nlohmann::json;

// A linear search that returns -1 when nothing matches. While resolve is still running it sees
// only the fields added so far, and the checks for blob counts and duplicate names depend on that.
int Format::field_index(std::string_view name) const {
    for (size_t i = 0; i < fields.size(); i++)
        if (fields[i].name == name) return static_cast<int>(i);
    return -1;
}

namespace {

// A field as its description spells it: the type is still text, and length holds the name of a
// count field rather than a number.
struct RawField {
    std::string name, type, length;
    size_t unit = 1;
    bool node_identity = false;
};

// A description between parsing and resolving. The Format is heap-allocated from the start so that
// pointers to it, from nesting fields and the registry's indexes, survive moves of the RawFormat
// and of the unique_ptr.
struct RawFormat {
    std::unique_ptr<Format> fmt;
    std::vector<RawField> raw;
    std::vector<std::string> key;
    std::vector<std::string> runtime;  // "runtime": fields nodes write at run time
    std::string command_word, command_text;  // "command": {"word": FIELD, "text": FIELD}
};

[[noreturn]] void fail(const std::string &file, const std::string &where, const std::string &msg) {
    throw ConfigError(file + ": " + where + ": " + msg);
}

// Reads one file without looking at any other, so it leaves fmt->fields empty and keeps key,
// runtime and command names as strings for resolve to check.
RawFormat parse_file(const std::filesystem::path &path) {
    std::string file = path.string();
    json j = read_json_file(file, "format description");
    JsonReader top(j, file);
    RawFormat r;
    r.fmt = std::make_unique<Format>();
    r.fmt->file = file;
    r.fmt->struct_name = top.text("struct");
    // Either property makes the struct a kind, and both are then read. A struct with neither can
    // only be nested or found by name, and its type and subtype stay -1.
    if (top.has("type") || top.has("subtype")) {
        r.fmt->is_kind = true;
        r.fmt->type = int(top.integer("type", 0, 65535));
        r.fmt->subtype = int(top.integer("subtype", 0, 65535));
    }
    std::vector<JsonReader> fields = top.objects("fields");
    if (fields.empty()) top.fail("fields", "expected a non-empty array");
    for (JsonReader &f : fields) {
        RawField rf;
        rf.name = f.text("name");
        rf.type = f.text("type");
        rf.length = f.text("length", "");
        rf.unit = size_t(f.integer("unit", 1, 1 << 20, 1));
        rf.node_identity = f.flag("node_identity", false);
        f.finish();
        r.raw.push_back(rf);
    }
    r.key = top.texts("key");
    r.runtime = top.texts("runtime");
    if (top.has("command")) {
        if (!r.fmt->is_kind) top.fail("command", "only a kind (type and subtype) is a command kind");
        JsonReader c = top.object("command");
        r.command_word = c.text("word");
        r.command_text = c.text("text");
        c.finish();
    }
    if (top.has("outcome")) {
        JsonReader o = top.object("outcome");
        r.fmt->outcome = read_outcome_rule(o);
        o.finish();
    }
    top.finish();
    return r;
}

// Resolves field types to layout; nested structs must already be resolved.
void resolve(RawFormat &r, const std::map<std::string, RawFormat *, std::less<>> &by_name,
             std::set<std::string> &resolving, std::set<std::string> &done);

// Depth-first step for a nested type. A name in done has its final size and is reused; a name in
// resolving is still being laid out further up the call chain, so meeting it again means a cycle.
// With A nesting B and B nesting A, resolving A enters B, which finds A in resolving and fails
// instead of recursing without end.
void resolve_named(const std::string &name, const std::string &file, const std::string &where,
                   const std::map<std::string, RawFormat *, std::less<>> &by_name,
                   std::set<std::string> &resolving, std::set<std::string> &done) {
    auto it = by_name.find(name);
    if (it == by_name.end()) fail(file, where, "unknown type '" + name + "'");
    if (done.count(name)) return;
    if (resolving.count(name)) fail(file, where, "nested type '" + name + "' contains itself");
    resolve(*it->second, by_name, resolving, done);
}

// The index of the text field `name` names, which a command declaration needs.
int text_field(const Format &fmt, const std::string &name, const char *where) {
    int idx = fmt.field_index(name);
    if (idx < 0 || fmt.fields[size_t(idx)].kind != FieldKind::Text)
        fail(fmt.file, where, "'" + name + "' must name a char* field");
    return idx;
}

// Lays the fields out one after another, then turns the key, runtime, outcome and command names
// into checked indexes. Those come last because they may name any field of the struct, so the
// whole list must exist first.
void resolve(RawFormat &r, const std::map<std::string, RawFormat *, std::less<>> &by_name,
             std::set<std::string> &resolving, std::set<std::string> &done) {
    Format &fmt = *r.fmt;
    resolving.insert(fmt.struct_name);
    static const std::regex array_re(R"((char|BYTE)\[(\d+)\])");
    size_t offset = 0;
    for (size_t i = 0; i < r.raw.size(); i++) {
        const RawField &rf = r.raw[i];
        std::string where = "fields[" + std::to_string(i) + "] '" + rf.name + "'";
        Field f;
        f.name = rf.name;
        std::smatch m;
        if (rf.type == "int8" || rf.type == "uint8" || rf.type == "int16" ||
            rf.type == "uint16" || rf.type == "int32" || rf.type == "uint32") {
            f.kind = FieldKind::Int;
            f.is_signed = rf.type[0] == 'i';
            // Only the six integer names reach this test, so looking for "8" and then "16" is
            // enough; what remains is 32 bits wide.
            f.size = rf.type.find("8") != std::string::npos    ? 1
                     : rf.type.find("16") != std::string::npos ? 2
                                                               : 4;
        } else if (std::regex_match(rf.type, m, array_re)) {
            f.kind = m[1] == "char" ? FieldKind::Chars : FieldKind::Bytes;
            f.size = std::stoul(m[2]);
            if (f.size == 0 || f.size > 4096) fail(fmt.file, where, "array size out of range");
        } else if (rf.type == "char*") {
            f.kind = FieldKind::Text;
            f.size = sizeof(void *);
        } else if (rf.type == "BYTE*") {
            f.kind = FieldKind::Blob;
            f.size = sizeof(void *);
            if (rf.length.empty())
                fail(fmt.file, where, "a BYTE* field needs \"length\": the name of its count field");
            // fmt.fields holds only earlier fields here, so a count placed after its blob is
            // reported as missing. The decoder in walker.cpp relies on this order: it checks a
            // blob against a count it has already read.
            f.length_field = fmt.field_index(rf.length);
            if (f.length_field < 0 || fmt.fields[f.length_field].kind != FieldKind::Int)
                fail(fmt.file, where,
                     "length '" + rf.length + "' must name an integer field before it");
            f.unit = rf.unit;
        } else {
            resolve_named(rf.type, fmt.file, where, by_name, resolving, done);
            f.kind = FieldKind::Nested;
            // The pointer leads to the Format owned by the other RawFormat. Its size is final
            // because resolve_named returned only after that struct was resolved.
            f.nested = by_name.find(rf.type)->second->fmt.get();
            f.size = f.nested->size;
        }
        // The check runs before the field is pushed, so a field is compared with its predecessors
        // and not with itself.
        if (fmt.field_index(f.name) >= 0) fail(fmt.file, where, "duplicate field name");
        if (rf.node_identity && (f.kind != FieldKind::Bytes || f.size != 32))
            fail(fmt.file, where, "node_identity marks a BYTE[32] field only");
        f.node_identity = rf.node_identity;
        // Offsets are packed, with no alignment padding: a uint8, an int32 and a char[10] sit at
        // 0, 1 and 5, and the struct is 15 bytes. Fields may thus be misaligned.
        f.offset = offset;
        offset += f.size;
        fmt.fields.push_back(f);
    }
    fmt.size = offset;
    // Without a declared key, the whole record is its own identity: each field becomes a key
    // field.
    if (r.key.empty()) {
        for (size_t i = 0; i < fmt.fields.size(); i++) fmt.key_fields.push_back(static_cast<int>(i));
    } else {
        for (const auto &k : r.key) {
            int idx = fmt.field_index(k);
            if (idx < 0) fail(fmt.file, "key", "names no field: '" + k + "'");
            fmt.key_fields.push_back(idx);
        }
    }
    for (const auto &name : r.runtime) {
        int idx = fmt.field_index(name);
        if (idx < 0) fail(fmt.file, "runtime", "names no field: '" + name + "'");
        // Because an omitted key makes each field a key field, a description that lists runtime
        // fields must also declare a key that leaves them out.
        if (std::find(fmt.key_fields.begin(), fmt.key_fields.end(), idx) != fmt.key_fields.end())
            fail(fmt.file, "runtime", "'" + name + "' is a key field; a key field never changes in place");
        fmt.runtime_fields.push_back(idx);
    }
    // An outcome with no field applies to each record, so it has nothing to check here.
    if (fmt.outcome && !fmt.outcome->field.empty()) {
        int idx = fmt.field_index(fmt.outcome->field);
        if (idx < 0 || fmt.fields[size_t(idx)].kind != FieldKind::Int)
            fail(fmt.file, "outcome.field", "'" + fmt.outcome->field + "' must name an integer field");
    }
    if (!r.command_word.empty()) {
        fmt.command_word_field = text_field(fmt, r.command_word, "command.word");
        fmt.command_text_field = text_field(fmt, r.command_text, "command.text");
    }
    // The name moves from in progress to finished only after the layout is complete; a second
    // struct nesting this one then reuses it and is not taken for a cycle.
    resolving.erase(fmt.struct_name);
    done.insert(fmt.struct_name);
}

}  // namespace

std::unique_ptr<FormatRegistry> FormatRegistry::load_dir(const std::string &dir) {
    return load_dirs({dir});
}

std::unique_ptr<FormatRegistry> FormatRegistry::load_dirs(const std::vector<std::string> &dirs) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const std::string &dir : dirs) {
        std::error_code ec;
        // The error_code overload reports a missing or unreadable path as false rather than
        // throwing, so the caller gets a ConfigError in both cases.
        if (!fs::is_directory(dir, ec)) throw ConfigError(dir + ": formats folder not found");
        std::vector<fs::path> here;
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().extension() == ".json") here.push_back(e.path());
        if (here.empty()) throw ConfigError(dir + ": no format descriptions (*.json) found");
        // Directory iteration has no defined order. Sorting within each folder, while keeping the
        // folders in the given order, makes all() and the choice of which duplicate is reported
        // repeatable.
        std::sort(here.begin(), here.end());
        files.insert(files.end(), here.begin(), here.end());
    }
    if (files.empty()) throw ConfigError("no formats folder given");

    std::vector<RawFormat> raws;
    for (const auto &p : files) raws.push_back(parse_file(p));
    // The map points into raws, so it is built only once raws is complete; a later push_back could
    // move the elements and leave these pointers dangling.
    std::map<std::string, RawFormat *, std::less<>> by_name;
    for (auto &r : raws) {
        if (!by_name.emplace(r.fmt->struct_name, &r).second)
            throw ConfigError(r.fmt->file + ": struct '" + r.fmt->struct_name +
                              "' is described twice");
    }
    std::set<std::string> resolving, done;
    // A struct may already be done because an earlier one nested it. Resolving it again would
    // append its fields a second time.
    for (auto &r : raws)
        if (!done.count(r.fmt->struct_name)) resolve(r, by_name, resolving, done);

    auto reg = std::unique_ptr<FormatRegistry>(new FormatRegistry());
    for (auto &r : raws) {
        // Taken before the unique_ptr is moved below. The Format itself stays where it is, so the
        // indexes and the nested pointers remain valid for as long as the registry lives.
        const Format *f = r.fmt.get();
        if (f->is_kind && !reg->by_kind_.emplace(kind_key(f->type, f->subtype), f).second)
            throw ConfigError(f->file + ": kind (" + std::to_string(f->type) + ", " +
                              std::to_string(f->subtype) + ") is described twice");
        if (f->command_word_field >= 0) {
            if (reg->command_kind_)
                throw ConfigError(f->file + ": command: " + reg->command_kind_->file +
                                  " declares the command kind already");
            reg->command_kind_ = f;
        }
        reg->by_struct_.emplace(f->struct_name, f);
        reg->formats_.push_back(std::move(r.fmt));
    }
    return reg;
}

// "unless" is required once "field" is given, and each of its entries must be an integer. Without
// "field" the rule is unconditional and "unless" is not read.
OutcomeRule read_outcome_rule(JsonReader &r) {
    OutcomeRule rule;
    rule.means = r.text("means");
    if (!r.has("field")) return rule;
    rule.field = r.text("field");
    const json *unless = r.raw("unless");
    if (!unless || !unless->is_array()) r.fail("unless", "expected an array of integers");
    for (const json &v : *unless) {
        if (!v.is_number_integer()) r.fail("unless", "expected an array of integers");
        rule.unless.push_back(v.get<int64_t>());
    }
    return rule;
}

// With field "f" and unless [0], a record whose f is 3 yields means and one whose f is 0 yields an
// empty string. A record that is no object, or whose field is missing or not an integer, also
// yields an empty string, so nothing is reported from data the rule cannot judge.
std::string OutcomeRule::applied_to(const json &record) const {
    if (field.empty()) return means;
    if (!record.is_object()) return {};
    auto value = record.find(field);
    if (value == record.end() || !value->is_number_integer()) return {};
    bool usual = std::find(unless.begin(), unless.end(), value->get<int64_t>()) != unless.end();
    return usual ? std::string() : means;
}

std::string Format::outcome_of(const json &record) const { return outcome ? outcome->applied_to(record) : std::string(); }

const Format *FormatRegistry::find(int type, int subtype) const {
    auto it = by_kind_.find(kind_key(type, subtype));
    return it == by_kind_.end() ? nullptr : it->second;
}

// The map's transparent comparison lets a string_view be looked up without building a string.
const Format *FormatRegistry::find_struct(std::string_view name) const {
    auto it = by_struct_.find(name);
    return it == by_struct_.end() ? nullptr : it->second;
}

std::vector<const Format *> FormatRegistry::kinds() const {
    std::vector<const Format *> out;
    for (const auto &[k, f] : by_kind_) out.push_back(f);
    // The index is hashed and has no useful order, so the result is sorted by type and then
    // subtype.
    std::sort(out.begin(), out.end(), [](const Format *a, const Format *b) {
        return std::pair(a->type, a->subtype) < std::pair(b->type, b->subtype);
    });
    return out;
}

std::vector<const Format *> FormatRegistry::all() const {
    std::vector<const Format *> out;
    for (const auto &f : formats_) out.push_back(f.get());
    return out;
}

}  // namespace tb
