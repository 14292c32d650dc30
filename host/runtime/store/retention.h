// What the record store keeps of kinds that would otherwise grow without end (stored quote
// reports, issued nonces) and of the markers removals leave: the node configuration's
// "store_retention" (docs/config.md; what is kept and when it goes: docs/store.md, "Retention").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tb {

class JsonReader;

// One kind's bounds. A record goes once it is older than `max_age_s`, or once `max_count`
// newer records share its value of the field `per` (of the kind when `per` is empty); a
// record that a record of kind `ref` names in its field `ref_field` stays while it is named.
struct RetentionRule {
    int type = 0, subtype = 0;
    int64_t max_age_s = 0;  // 0: no bound in age
    size_t max_count = 0;   // 0: no bound in count
    std::string per;        // a field of the kind, "userinfo.node_uuid" for a nested one
    int ref_type = 0, ref_subtype = 0;
    std::string ref_field;  // empty: nothing keeps the kind's records
    std::string where;      // "FILE: field 'store_retention.rules[0]'": the rule's place, for error lines
};

struct RetentionConfig {
    std::vector<RetentionRule> rules;
    // A shared store's removed rows and the markers removals leave in memory go after this
    // long; 0 keeps them.
    int64_t removed_max_age_s = 3600;
    size_t batch = 256;  // records removed per transaction
    int pause_ms = 20;   // between two batches, so that the nodes' own writes go first

    static constexpr int64_t kMaxAgeS = 100LL * 365 * 86400;
};

// Reads "store_retention" through `r` (the configuration's reader, at its top level).
// Throws ConfigError naming the field; kinds and fields are checked against the formats when
// the store takes the rules (RecordStore::set_retention).
RetentionConfig parse_retention(JsonReader &r);

}  // namespace tb
