// Reads one JSON object of a file the operator writes (node configuration, network, routes,
// record formats, seed files),
// keeping the path to each value for error lines and refusing fields it was not asked about:
//   "node.json: field 'network.peers[1].conect': unknown field (did you mean 'connect'?)"
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tb {

// The JSON in `text` or in the file at `path`. Throws ConfigError naming the file and, as `what`,
// the kind of file: "routes.json: routes file is not valid JSON: ...".
nlohmann::json parse_json_text(const std::string &text, const std::string &file, const std::string &what);
nlohmann::json read_json_file(const std::string &path, const std::string &what);

class JsonReader {
  public:
    // `j` must outlive the reader. Throws ConfigError when `j` is not an object.
    JsonReader(const nlohmann::json &j, std::string file, std::string path = "");

    // Throws ConfigError: "FILE: field 'PATH.KEY': WHAT".
    [[noreturn]] void fail(const std::string &key, const std::string &what) const;
    // For a required field that is missing: " ('fromats' is given: a typo of 'formats'?)"
    // when a field no accessor asked about is that close to it, else "".
    std::string typo_of(const char *key) const;
    // The full path of a field of this object ("network.peers[0].name").
    std::string where(const std::string &key) const;
    const std::string &file() const { return file_; }

    // Each accessor marks `key` as known. Absent fields give the default, or fail when the
    // field is required (no default given).
    bool has(const char *key);
    std::string text(const char *key, std::optional<std::string> fallback = std::nullopt);
    int64_t integer(const char *key, int64_t min, int64_t max,
                    std::optional<int64_t> fallback = std::nullopt);
    // true or false; the default when absent.
    bool flag(const char *key, bool fallback);
    // An array of non-empty texts; empty when absent. With `unique`, a repeated text fails.
    std::vector<std::string> texts(const char *key, bool unique = false);
    // The field's raw value (null when absent), for values read elsewhere.
    const nlohmann::json *raw(const char *key);
    // A nested object; fails when it is there and is not an object.
    JsonReader object(const char *key);
    // The objects of an array field (empty when absent), each with its own path.
    std::vector<JsonReader> objects(const char *key);

    // Fails on the first field no accessor asked about, naming the closest known one.
    void finish() const;

  private:
    const nlohmann::json &j_;
    std::string file_;
    std::string path_;
    std::set<std::string> known_;
};

}  // namespace tb
