/*
 * Turns the configuration's retention section into a RetentionConfig, taking each rule through the
 * same checks before it joins the list. Bad input ends the parse through the reader's fail, so a
 * caller gets either a complete configuration or an exception. Whether a kind or field exists is
 * not checked here.
 */
#include "store/retention.h"

#include "json/json_reader.h"

namespace tb {

using nlohmann::json;

namespace {

// A kind as the configuration names it: [TYPE, SUBTYPE].
void read_kind(JsonReader &r, const char *key, int &type, int &subtype) {
    const json *k = r.raw(key);
    // The order matters: type and size are tested before any element is read. Values are compared
    // as 64-bit, so 4294967297 is refused instead of being narrowed to 1.
    if (!k || !k->is_array() || k->size() != 2 || !(*k)[0].is_number_integer() || !(*k)[1].is_number_integer() ||
        (*k)[0].get<int64_t>() < 0 || (*k)[0].get<int64_t>() > INT32_MAX || (*k)[1].get<int64_t>() < 0 ||
        (*k)[1].get<int64_t>() > INT32_MAX)
        r.fail(key, "expected [TYPE, SUBTYPE]");
    type = (*k)[0].get<int>();
    subtype = (*k)[1].get<int>();
}

RetentionRule read_rule(JsonReader &rr, const std::string &where) {
    RetentionRule rule;
    rule.where = where;
    read_kind(rr, "kind", rule.type, rule.subtype);
    // The default 0 lies below the range's minimum of 1, so the checks below read 0 as a bound not
    // given.
    rule.max_age_s = rr.integer("max_age_s", 1, RetentionConfig::kMaxAgeS, 0);
    rule.max_count = size_t(rr.integer("max_count", 1, INT32_MAX, 0));
    rule.per = rr.text("per", "");
    if (!rule.per.empty() && !rule.max_count) rr.fail("per", "counts per a field's value: give max_count too");
    if (!rule.max_age_s && !rule.max_count) rr.fail("max_age_s", "a rule needs max_age_s, max_count or both");
    if (rr.has("keep_referenced")) {
        JsonReader kr = rr.object("keep_referenced");
        read_kind(kr, "kind", rule.ref_type, rule.ref_subtype);
        rule.ref_field = kr.text("field");
        if (rule.ref_field.empty()) kr.fail("field", "expected a BYTE[32] field of that kind");
        kr.finish();
    }
    rr.finish();
    return rule;
}

}  // namespace

RetentionConfig parse_retention(JsonReader &r) {
    RetentionConfig c;
    // Without the section there are no rules, but the defaults still hold, so removal markers keep
    // their 3600 s limit.
    if (!r.has("store_retention")) return c;
    JsonReader sr = r.object("store_retention");
    std::vector<JsonReader> rules = sr.objects("rules");
    for (size_t i = 0; i < rules.size(); i++) {
        RetentionRule rule = read_rule(rules[i], r.file() + ": field '" + sr.where("rules") + "[" + std::to_string(i) + "]");
        // Only rules already accepted are compared, so of two rules for one kind the later is
        // reported: kinds [3,1], [4,1], [3,1] fail at index 2.
        for (const RetentionRule &other : c.rules)
            if (other.type == rule.type && other.subtype == rule.subtype)
                rules[i].fail("kind", "another rule has this kind");
        c.rules.push_back(rule);
    }
    c.removed_max_age_s = sr.integer("removed_max_age_s", 0, RetentionConfig::kMaxAgeS, c.removed_max_age_s);
    c.batch = size_t(sr.integer("batch", 1, 10000, int64_t(c.batch)));
    c.pause_ms = int(sr.integer("pause_ms", 0, 10000, c.pause_ms));
    sr.finish();
    return c;
}

}  // namespace tb
