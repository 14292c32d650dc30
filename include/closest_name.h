// The known name closest to a misspelt one, for error lines that say "did you mean ...".
// Shared by the host's configuration reader and the modules that read their para.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

// Edit distance (insertions, deletions, substitutions) between two names.
inline size_t name_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " (did you mean 'NAME'?)" for the closest of `known`, or "" when none is close: a name
// that shares less than half of the misspelt one is no hint.
inline std::string closest_name_hint(std::string_view name, const std::vector<std::string> &known) {
    const std::string *best = nullptr;
    size_t best_distance = 0;
    for (const std::string &k : known) {
        size_t d = name_distance(name, k);
        if (!best || d < best_distance) {
            best = &k;
            best_distance = d;
        }
    }
    if (!best || best_distance > std::max<size_t>(2, std::max(name.size(), best->size()) / 2))
        return "";
    return " (did you mean '" + *best + "'?)";
}
