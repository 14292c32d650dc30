/*
 * Reads typed fields out of one JSON object and turns a mismatch into a ConfigError carrying the
 * file name and the dotted path of the value. The accessors all go through raw or has, which enter
 * the key in known_. finish then holds the object's keys against that set, so it has to run after
 * the last accessor. object and objects make child readers with a longer path and a set of their
 * own, so a parent's finish does not look inside nested objects.
 */
#include "json/json_reader.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <closest_name.h>

#include "formats/format.h"

namespace tb {

using nlohmann::json;

json parse_json_text(const std::string &text, const std::string &file, const std::string &what) {
    try {
        return json::parse(text);
    } catch (const json::exception &e) {
        throw ConfigError(file + ": " + what + " is not valid JSON: " + e.what());
    }
}

json read_json_file(const std::string &path, const std::string &what) {
    std::ifstream in(path);
    if (!in) throw ConfigError(path + ": " + what + " cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    return parse_json_text(text.str(), path, what);
}

JsonReader::JsonReader(const json &j, std::string file, std::string path)
    : j_(j), file_(std::move(file)), path_(std::move(path)) {
    if (!j_.is_object()) {
        if (path_.empty()) throw ConfigError(file_ + ": expected a JSON object");
        throw ConfigError(file_ + ": field '" + path_ + "': expected an object");
    }
}

std::string JsonReader::where(const std::string &key) const {
    return path_.empty() ? key : path_ + "." + key;
}

void JsonReader::fail(const std::string &key, const std::string &what) const {
    throw ConfigError(file_ + ": field '" + where(key) + "': " + what);
}

std::string JsonReader::typo_of(const char *key) const {
    if (!j_.is_object()) return "";
    for (auto it = j_.begin(); it != j_.end(); ++it)
        if (!known_.count(it.key()) && it.key() != key && !closest_name_hint(it.key(), {key}).empty())
            return " ('" + it.key() + "' is given: a typo of '" + key + "'?)";
    return "";
}

bool JsonReader::has(const char *key) {
    known_.insert(key);
    return j_.contains(key);
}

// The const operator[] of the library needs the key to exist, so has is asked first. A field
// written as null still gives a non-null pointer, and text or integer then refuse it instead of
// using the fallback.
const json *JsonReader::raw(const char *key) { return has(key) ? &j_[key] : nullptr; }

std::string JsonReader::text(const char *key, std::optional<std::string> fallback) {
    const json *v = raw(key);
    if (!v) {
        if (!fallback) fail(key, "missing; expected a string" + typo_of(key));
        return *fallback;
    }
    // The fallback was returned above without this test, so a default may be "" while an empty
    // string in the file is refused.
    if (!v->is_string() || v->get_ref<const std::string &>().empty())
        fail(key, "expected a non-empty string");
    return v->get<std::string>();
}

int64_t JsonReader::integer(const char *key, int64_t min, int64_t max,
                            std::optional<int64_t> fallback) {
    const json *v = raw(key);
    if (!v) {
        if (!fallback) fail(key, "missing; expected an integer" + typo_of(key));
        return *fallback;
    }
    std::string range =
        "expected an integer from " + std::to_string(min) + " to " + std::to_string(max);
    if (!v->is_number_integer()) fail(key, range);
    // Unsigned values are compared as uint64_t, because 18446744073709551615 read as int64_t would
    // turn into -1 and slip under the maximum.
    if (v->is_number_unsigned() ? v->get<uint64_t>() > uint64_t(max) : v->get<int64_t>() > max)
        fail(key, v->dump() + " is too large; " + range);
    if (v->get<int64_t>() < min)
        fail(key, v->dump() + " is too small; " + range);  // fits: not above max
    return v->get<int64_t>();
}

bool JsonReader::flag(const char *key, bool fallback) {
    const json *v = raw(key);
    if (!v) return fallback;
    if (!v->is_boolean()) fail(key, "expected true or false");
    return v->get<bool>();
}

std::vector<std::string> JsonReader::texts(const char *key, bool unique) {
    std::vector<std::string> out;
    const json *v = raw(key);
    if (!v) return out;
    if (!v->is_array()) fail(key, "expected an array of names");
    for (size_t i = 0; i < v->size(); i++) {
        const json &x = (*v)[i];
        std::string at = std::string(key) + "[" + std::to_string(i) + "]";
        if (!x.is_string() || x.get_ref<const std::string &>().empty())
            fail(at, "expected a non-empty string");
        // Compares with the texts already taken, so the error points at the repeat: ["a", "b",
        // "a"] fails at index 2.
        if (unique && std::find(out.begin(), out.end(), x.get<std::string>()) != out.end())
            fail(at, "'" + x.get<std::string>() + "' is listed twice");
        out.push_back(x.get<std::string>());
    }
    return out;
}

JsonReader JsonReader::object(const char *key) {
    // Static because the returned reader keeps a reference to it; an absent object then acts like
    // an empty one, with defaults or "missing" errors under the full path.
    static const json empty = json::object();
    const json *v = raw(key);
    return JsonReader(v ? *v : empty, file_, where(key));
}

std::vector<JsonReader> JsonReader::objects(const char *key) {
    std::vector<JsonReader> out;
    const json *v = raw(key);
    if (!v) return out;
    if (!v->is_array()) fail(key, "expected an array of objects");
    for (size_t i = 0; i < v->size(); i++)
        out.emplace_back((*v)[i], file_, where(key) + "[" + std::to_string(i) + "]");
    return out;
}

// The library's default object keeps its keys sorted, so the field reported is the first unknown
// one by name, not by its place in the file.
void JsonReader::finish() const {
    std::vector<std::string> known(known_.begin(), known_.end());
    for (auto it = j_.begin(); it != j_.end(); ++it)
        if (!known_.count(it.key()))
            fail(it.key(), "unknown field" + closest_name_hint(it.key(), known));
}

}  // namespace tb
