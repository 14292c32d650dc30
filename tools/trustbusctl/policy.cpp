// trustbusctl policy: policies are stored as one record per version (record_TRUST_EVENT_POLICY)
// and their documents apart (record_TRUST_EVENT_POLICY_TEXT, by digest); added and deleted here
// through the control socket's store operations, in policy_write.h's order.
#include "policy.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <hex_text.h>
#include <peer_kinds.h>

#include "measurement.h"
#include "policy_store.h"
#include "policy_write.h"

using nlohmann::json;
namespace m = peer::measure;

namespace trustbusctl {

// Runs the `policy` verbs on the server's store and on measurement logs. run_policy takes the
// options out of the arguments and matches the verb with its operand count. add and delete go
// through SocketPolicyRecords, which turns the record steps of add_policy_version and
// delete_policy into store requests; list and show read those records directly. check and learn
// store nothing: read_log makes an event log or a runtime list of raw bytes, from a file or from
// the server's record of a node, and that is judged by a policy or turned into one.
const char *kPolicyHelp =
    "policy add NAME FILE            validate FILE and store it as NAME's next version\n"
    "policy list [--json]            every policy: its current version, kind and digest\n"
    "policy show NAME [--version N]  the document of the current (or that) version\n"
    "policy delete NAME              remove every version of NAME\n"
    "policy check FILE --log LOG     judge LOG (event log or runtime list) by FILE, storing nothing\n"
    "policy check FILE --node NODE   judge NODE's last accepted boot log by FILE\n"
    "policy learn NODE | --log LOG... [--bank sha256]\n"
    "                                print a policy that allows what known-good logs hold";

namespace {

constexpr const char *kPolicyKind = "13136,5", *kTextKind = "13136,6";
// What one control socket answer carries (docs/control.md): a document is shown, and so
// stored, only when its answer fits.
constexpr size_t kMaxAnswerBytes = 8u << 20;
constexpr const char *kNodeMeasureKind = "13120,19";  // the verifier's record of a node's logs

// Tests for an object first, because value() throws a JSON type error on anything else. This is
// the throwing check for plain reads; SocketPolicyRecords reports through `why` instead.
json checked(const json &r, const std::string &what) {
    if (!r.is_object() || !r.value("ok", false))
        throw UsageError(what + ": " + (r.is_object() ? r.value("error", std::string("refused")) : "refused"));
    return r;
}

std::string read_bounded(const std::string &path, size_t bound) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError(path + ": cannot be read");
    std::string data;
    // Asks for one byte more than allowed, which is how an oversized file shows without being read
    // to its end. With a bound of 10, a file of 10 bytes yields 10 and passes, while one of 5000
    // yields 11 and is refused.
    data.resize(bound + 1);
    in.read(data.data(), std::streamsize(data.size()));
    // Most files are shorter than the request, which puts the stream in a failed state; gcount
    // still tells how many bytes arrived, and the string is cut to that.
    data.resize(size_t(in.gcount()));
    if (data.size() > bound) throw UsageError(path + ": over the bound of " + std::to_string(bound) + " bytes");
    return data;
}

// Every stored version of every policy, as the store lists them ({uuid, record}).
std::vector<json> all_versions(const Request &request) {
    json r = checked(request(json{{"op", "store_list"}, {"kind", kPolicyKind}}), "store_list");
    return r["records"].get<std::vector<json>>();
}

std::vector<json> versions_of(const Request &request, const std::string &name) {
    std::vector<json> out;
    // The list is a temporary that lives as long as the loop, so matching elements can be moved
    // out of it.
    for (json &v : all_versions(request))
        if (v["record"].value("name", "") == name) out.push_back(std::move(v));
    // Puts the versions in rising order whatever order the store lists them in, comparing numbers,
    // so version 10 follows 9.
    std::sort(out.begin(), out.end(),
              [](const json &a, const json &b) { return a["record"]["version"] < b["record"]["version"]; });
    return out;
}

json current_of(const Request &request, const std::string &name) {
    // The current version is the one that carries the policy's name in current_name, so one lookup
    // by that field finds it without a list. A refusal of whatever sort becomes null, and callers
    // read the fields under "record".
    json r = request(json{{"op", "store_get"}, {"kind", kPolicyKind}, {"field", "current_name"}, {"value", name}});
    return r.is_object() && r.value("ok", false) ? r : json();
}

// The document stored under `digest_hex`.
std::string text_of(const Request &request, const std::string &digest_hex) {
    json r = request(json{{"op", "store_get"}, {"kind", kTextKind}, {"field", "digest"}, {"value", digest_hex}});
    // A version whose document is missing is an error here, not an empty document.
    if (!r.is_object() || !r.value("ok", false)) throw UsageError("the policy text " + digest_hex + " is not in the store");
    return r["record"].value("text", "");
}

void check_name(const std::string &name) {
    // policy_name_fault returns null for a good name. add, show and remove call this before their
    // first request, so a bad name does not reach the store.
    if (const char *fault = m::policy_name_fault(name)) throw UsageError("'" + name + "': " + fault);
}

// The record operations over the control socket's store_* operations.
class SocketPolicyRecords final : public m::PolicyRecords {
public:
    // Keeps a reference, so the request function must outlive this object; add and remove create
    // one for a single operation.
    explicit SocketPolicyRecords(const Request &request) : request_(request) {}

    // Also fills records_, which unmark depends on, so a listing has to come before it. `out` is
    // cleared only after the store has answered, so a failure leaves it as it was.
    bool list_versions(std::vector<m::StoredPolicyVersion> &out, std::string &why) override {
        json r = request_(json{{"op", "store_list"}, {"kind", kPolicyKind}});
        if (!succeeded(r, "store_list", why)) return false;
        out.clear();
        for (const json &v : r["records"]) {
            const json &rec = v["record"];
            std::string id = v.value("uuid", "");
            records_[id] = rec;
            // The last value says whether this is the current version, which a non-empty
            // current_name marks.
            out.push_back({id, rec.value("name", ""), rec.value("version", 0), rec.value("digest", ""),
                           !rec.value("current_name", "").empty()});
        }
        return true;
    }
    bool put_text(const std::string &digest_hex, const std::string &text, std::string &why) override {
        json rec{{"digest", digest_hex}, {"text", text}};
        return succeeded(request_(json{{"op", "store_put"}, {"kind", kTextKind}, {"record", rec}}), "store_put", why);
    }
    // Writes the new version already marked as current. This does not touch the version that was
    // current before; clearing its mark is a separate call to unmark. `id` is set only on success,
    // to the uuid the store answered with.
    bool put_version(const m::StoredPolicyVersion &v, int kind, uint32_t stored_at, std::string &id,
                     std::string &why) override {
        json rec{{"name", v.name}, {"version", v.version}, {"kind", kind}, {"stored_at", stored_at},
                 {"digest", v.digest_hex}, {"current_name", v.name}};
        json r = request_(json{{"op", "store_put"}, {"kind", kPolicyKind}, {"record", rec}});
        if (!succeeded(r, "store_put", why)) return false;
        id = r.value("uuid", "");
        return true;
    }
    // Sends back the whole record as last listed, with just current_name emptied, so name, version
    // and digest go out unchanged. v.id must have been seen by list_versions: for an unknown id
    // operator[] would create an empty record, and one holding nothing but the cleared field would
    // be sent.
    bool unmark(const m::StoredPolicyVersion &v, std::string &why) override {
        json was = records_[v.id];
        was["current_name"] = "";
        json r = request_(json{{"op", "store_put"}, {"kind", kPolicyKind}, {"record", was}});
        if (r.is_object() && r.value("ok", false)) return true;
        // Passes on the store's own error without the operation's name in front, unlike succeeded,
        // and leaves `why` empty when the answer gives none.
        why = r.is_object() ? r.value("error", std::string()) : "";
        return false;
    }
    bool remove_version(const m::StoredPolicyVersion &v, std::string &why) override {
        // Deletes by uuid, because the versions of a policy share its name.
        return succeeded(request_(json{{"op", "store_delete"}, {"kind", kPolicyKind}, {"uuid", v.id}}), "store_delete", why);
    }
    bool remove_text(const std::string &digest_hex, std::string &why) override {
        // A version record refers to its document by digest and not by uuid, so the digest is the
        // field to delete by.
        json r = request_(json{{"op", "store_delete"}, {"kind", kTextKind}, {"field", "digest"}, {"value", digest_hex}});
        return succeeded(r, "store_delete", why);
    }

private:
    // Returns false and sets `why` instead of throwing, so the code driving these steps gets
    // control back when one of them fails. add and remove turn the final `why` into a UsageError.
    static bool succeeded(const json &r, const std::string &what, std::string &why) {
        if (r.is_object() && r.value("ok", false)) return true;
        why = what + ": " + (r.is_object() ? r.value("error", std::string("refused")) : "refused");
        return false;
    }

    const Request &request_;
    std::map<std::string, json> records_;  // by uuid, as last listed: what unmark writes again
};

int add(const Request &request, const std::string &name, const std::string &file) {
    check_name(name);
    std::string text = read_bounded(file, m::kMaxPolicyBytes);
    m::LoadedPolicy parsed;
    std::string why;
    // Version 0 is a placeholder, as add_policy_version hands back the real number through
    // `version`. Parsing comes before the store is touched, so a document that does not parse
    // exits 1 with nothing written.
    if (!m::parse_policy(name, 0, text, parsed, why)) {
        fprintf(stderr, "trustbusctl: %s: %s\n", file.c_str(), why.c_str());
        return 1;
    }
    json text_rec{{"digest", parsed.digest_hex}, {"text", text}};
    // Measures the record as JSON, since escaping makes it longer than the file: a newline takes
    // two bytes. 4096 bytes are kept for the rest of the answer, so the record may take up to
    // 8388608 - 4096 = 8384512 bytes. Without this a policy could be stored that show cannot
    // fetch.
    if (text_rec.dump().size() + 4096 > kMaxAnswerBytes) {
        fprintf(stderr, "trustbusctl: %s: the policy, escaped as JSON text, is over the 8 MiB one control socket "
                        "answer carries\n", file.c_str());
        return 1;
    }
    SocketPolicyRecords store(request);
    int version = 0;
    if (!m::add_policy_version(store, parsed, text, version, why)) throw UsageError(why);
    printf("policy %s version %d stored (%s, sha256 %s)\n", name.c_str(), version,
           parsed.kind == m::PolicyKind::Boot ? "boot" : "runtime", parsed.digest_hex.c_str());
    return 0;
}

int list(const Request &request, bool as_json) {
    struct Row {
        json current;
        int versions = 0;
    };
    // Keyed by name, so the policies come out in alphabetical order.
    std::map<std::string, Row> rows;
    for (const json &v : all_versions(request)) {
        const json &r = v["record"];
        Row &row = rows[r.value("name", "")];
        // Counts old and current versions alike; the other columns come from the record that
        // carries the current mark.
        row.versions++;
        if (!r.value("current_name", "").empty()) row.current = r;
    }
    // The table is printed from this same array, so both forms list the same policies; stored_at
    // appears in the JSON alone.
    json out = json::array();
    for (auto &[name, row] : rows) {
        if (row.current.is_null()) continue;  // versions of a name being deleted
        const json &c = row.current;
        out.push_back({{"name", name},
                       {"version", c["version"]},
                       {"kind", c.value("kind", 0) == POLICY_KIND_BOOT ? "boot" : "runtime"},
                       {"versions", row.versions},
                       {"stored_at", c["stored_at"]},
                       {"digest", c["digest"]}});
    }
    if (as_json) {
        printf("%s\n", out.dump(2).c_str());
        return 0;
    }
    printf("%-24s %-8s %-7s %-8s %s\n", "NAME", "KIND", "VERSION", "VERSIONS", "SHA256");
    for (const json &p : out)
        printf("%-24s %-8s %-7d %-8d %s\n", p["name"].get<std::string>().c_str(), p["kind"].get<std::string>().c_str(),
               p["version"].get<int>(), p["versions"].get<int>(), p["digest"].get<std::string>().c_str());
    return 0;
}

int show(const Request &request, const std::string &name, int version) {
    check_name(name);
    json rec;
    // 0 stands for the current version. run_policy refuses a --version below 1, so 0 gets here
    // only when the option is absent.
    if (version == 0) {
        json c = current_of(request, name);
        if (!c.is_null()) rec = c["record"];
    } else {
        for (const json &v : versions_of(request, name))
            if (v["record"].value("version", 0) == version) rec = v["record"];
    }
    if (rec.is_null())
        throw UsageError(version ? "no version " + std::to_string(version) + " of policy '" + name + "'"
                                 : "no policy '" + name + "'");
    // A record that holds its document itself is shown from it; otherwise the digest leads to the
    // separately stored text.
    std::string text = rec.contains("text") && rec["text"].is_string() ? rec["text"].get<std::string>() : "";
    if (text.empty()) text = text_of(request, rec.value("digest", ""));
    fputs(text.c_str(), stdout);
    // Adds a newline only where the document lacks one, so redirected output can be one byte
    // longer than the stored text.
    if (!text.empty() && text.back() != '\n') putchar('\n');
    return 0;
}

int remove(const Request &request, const std::string &name) {
    check_name(name);
    SocketPolicyRecords store(request);
    size_t removed = 0;
    std::string why;
    // A failed deletion is thrown with the reason from the store steps; the count is printed only
    // after success.
    if (!m::delete_policy(store, name, removed, why)) throw UsageError(why);
    printf("policy %s deleted (%zu versions)\n", name.c_str(), removed);
    return 0;
}

// The last boot log the server accepted from `node`, raw.
std::string stored_boot_log(const Request &request, const std::string &node) {
    // Resolving the node first gives an unknown or ambiguous word its own message, so the error
    // below is about a node the server does know.
    std::string uuid = node_uuid_of(request, node);
    json r = request(json{{"op", "store_get"}, {"kind", kNodeMeasureKind}, {"field", "node_uuid"}, {"value", uuid}});
    std::string raw;
    // The order matters: the record is read only once the answer is known to be ok. Bad hex and an
    // empty log are treated as no log.
    if (!r.value("ok", false) || !hex_bytes(r["record"].value("boot_log", ""), raw) || raw.empty())
        throw UsageError("the server keeps no accepted boot log of node '" + node + "'");
    return raw;
}

// `boot` tells which part is filled, events when true and entries when false, so it has to be
// tested before either is used.
struct Log {
    bool boot = false;
    m::EventLog events;
    std::vector<m::ImaEntry> entries;
};

// A log file of either kind: an event log, else a runtime list (ASCII or binary).
Log read_log(const std::string &bytes, const std::string &where) {
    Log log;
    std::string boot_why, list_why;
    // The event log format is tried first and the runtime list only if that fails. When neither
    // fits, the message gives both reasons, as the bytes do not say which kind was meant.
    if (m::parse_event_log(bytes, log.events, boot_why)) {
        log.boot = true;
        return log;
    }
    if (m::parse_ima_list(bytes, log.entries, list_why)) return log;
    throw UsageError(where + ": not an event log (" + boot_why + ") nor a runtime list (" + list_why + ")");
}

void print_judgement(const m::Judgement &j) {
    printf("%s: %s\n", m::outcome_name(j.outcome), j.why.c_str());
}

int check(const Request &request, const std::string &file, const std::string &log_file, const std::string &node) {
    std::string text = read_bounded(file, m::kMaxPolicyBytes);
    m::LoadedPolicy policy;
    std::string why;
    // Throws where add returns 1 for the same fault, which leaves exit code 1 here to mean that
    // the log was judged and did not pass. The name "check" merely fills the parser's argument.
    if (!m::parse_policy("check", 0, text, policy, why)) throw UsageError(file + ": " + why);
    // run_policy has made sure that exactly one of log_file and node is given, so an empty node
    // means a file.
    std::string bytes = node.empty() ? read_bounded(log_file, m::kMaxImaListBytes) : stored_boot_log(request, node);
    Log log = read_log(bytes, node.empty() ? log_file : "node " + node + "'s boot log");
    m::Judgement j;
    // boot() yields a null pointer for a runtime policy, which makes it both the test of the kind
    // and the access to the rules. The log must be of the matching kind, and a mismatch is a wrong
    // use rather than a failed judgement.
    if (policy.boot()) {
        if (!log.boot) throw UsageError("a boot policy judges an event log; the log is a runtime list");
        // No quote here: the log's own replay stands for it, so every PCR's entries are judged.
        m::PcrBank replayed;
        // A log that cannot be replayed ends as a Malformed judgement, not as an error, so it is
        // printed in the same form as other outcomes.
        if (!m::replay_event_log(log.events, policy.boot()->bank, replayed, why)) {
            j.outcome = m::Outcome::Malformed;
            j.why = why;
        } else {
            j = m::judge_boot(log.events, *policy.boot(), replayed);
        }
    } else {
        if (log.boot) throw UsageError("a runtime policy judges a runtime list; the log is an event log");
        m::ImaState after;
        // The call hands back a state in `after`; a single check has no later list to go on with,
        // so it is dropped.
        j = m::judge_runtime(log.entries, {}, m::ALG_SHA256, {}, *policy.runtime(), nullptr, after);
    }
    print_judgement(j);
    return j.passed() ? 0 : 1;
}

// Adds to `into` the digests `more` lists that it does not: per PCR and event type (boot) or
// per path (runtime). A rule of "any" stays "any".
void merge_learned(json &into, const json &more) {
    // The field is chosen by the kind of `into` alone, so both policies must be of one kind; learn
    // checks that before it calls. `more` is const and must therefore contain the field.
    const char *field = into["kind"] == "boot" ? "pcrs" : "allowed";
    auto add_all = [](json &list, const json &extra) {
        // A rule such as "any" is not an array and has no list to extend, so it is left as it
        // stands.
        if (!list.is_array() || !extra.is_array()) return;
        for (const json &d : extra)
            if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
    };
    // A PCR or path that only `more` knows is copied whole. For a path known to both, digests [a]
    // merged with [a, b] become [a, b], without a second a.
    for (auto &[key, value] : more[field].items()) {
        json &mine = into[field][key];
        if (mine.is_null()) {
            mine = value;
        } else if (into["kind"] == "boot") {
            // Boot rules lie one level deeper than runtime rules: PCR, then event type, then
            // digests. An event type new to this PCR is copied whole.
            for (auto &[type, digests] : value.items()) {
                if (mine[type].is_null()) mine[type] = digests;
                else add_all(mine[type], digests);
            }
        } else {
            add_all(mine, value);
        }
    }
    // Once false, it stays false: logs that give true, false and true merge to false. A missing
    // field counts as true and changes nothing.
    if (more.value("boot_aggregate", true) == false) into["boot_aggregate"] = false;
}

// A policy that allows what each known-good log holds: the logs (all boot logs, or all
// runtime lists) are learned one by one and their digests merged.
int learn(const Request &request, const std::string &node, const std::vector<std::string> &log_files,
          const std::string &bank) {
    // alg_from_name gives 0 for a name it does not know. The bank is checked even when the logs
    // are runtime lists, though learning from those does not use it.
    uint16_t alg = m::alg_from_name(bank);
    if (!alg) throw UsageError("--bank: expected sha1, sha256, sha384 or sm3_256");
    json merged;
    // A node's log becomes a single source with an empty name, and the loop takes an empty name to
    // mean the node. run_policy lets an empty node through only with at least one log file, so the
    // loop runs at least once.
    std::vector<std::string> sources = node.empty() ? log_files : std::vector<std::string>{""};
    for (const std::string &file : sources) {
        std::string where = file.empty() ? "node " + node + "'s boot log" : file;
        std::string bytes = file.empty() ? stored_boot_log(request, node) : read_bounded(file, m::kMaxImaListBytes);
        Log log = read_log(bytes, where);
        // Tested for each boot log, as one may carry the bank and the next not; learning from a
        // log without it would leave the policy with no digests of that bank.
        if (log.boot && !log.events.has_bank(alg)) throw UsageError(where + ": the log carries no " + bank + " bank");
        json learned = json::parse(log.boot ? m::learn_boot_policy(log.events, alg) : m::learn_runtime_policy(log.entries));
        // The first log becomes the base and later ones add to it, so their order decides the
        // order of digests in the output, not which digests are allowed.
        if (merged.is_null()) merged = learned;
        else if (merged["kind"] != learned["kind"])
            throw UsageError(where + ": learn takes logs of one kind (boot logs, or runtime lists)");
        else merge_learned(merged, learned);
    }
    // Bytes that are not valid UTF-8 are written as the replacement character; the default handler
    // would throw and print no policy at all.
    printf("%s\n", merged.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    return 0;
}

// Takes every `--NAME VALUE` out of `args`, in order.
std::vector<std::string> take_options(std::vector<std::string> &args, const std::string &name) {
    std::vector<std::string> values;
    // i moves on only past an argument that stays, because after an erase the next one has slid
    // into place i. {"--log", "a", "--log", "b"} gives {"a", "b"} and leaves nothing behind.
    for (size_t i = 0; i < args.size();) {
        if (args[i] != name) {
            i++;
            continue;
        }
        // The option as last argument has no value to take. Otherwise the argument after it is
        // taken whatever it looks like, even if it starts with dashes.
        if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
        values.push_back(args[i + 1]);
        args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
    }
    return values;
}

// The one `--NAME VALUE` of `args`; empty when absent.
std::string take_option(std::vector<std::string> &args, const std::string &name) {
    // Takes out every occurrence before counting, so a repeated option is reported as such and not
    // left over as a stray operand.
    std::vector<std::string> values = take_options(args, name);
    if (values.size() > 1) throw UsageError(name + " is given once");
    return values.empty() ? std::string() : values[0];
}

}  // namespace

int run_policy(std::vector<std::string> args, const Request &request) {
    auto flag = std::find(args.begin(), args.end(), "--json");
    bool as_json = flag != args.end();
    if (as_json) args.erase(flag);
    // Options go before the operands are counted, so they may stand anywhere; args.size() == 2
    // below then means a verb and one operand.
    std::vector<std::string> logs = take_options(args, "--log");
    std::string node = take_option(args, "--node"), version = take_option(args, "--version"),
                bank = take_option(args, "--bank");
    const std::string verb = args.empty() ? "" : args[0];
    if (verb == "list" && args.size() == 1) return list(request, as_json);
    // list has had its turn, so a --json still set belongs to another verb or to a list call with
    // surplus operands.
    if (as_json) throw UsageError("--json is for policy list");
    if (verb == "add" && args.size() == 3) return add(request, args[1], args[2]);
    if (verb == "show" && args.size() == 2) {
        // Stays 0 when --version is absent, which show takes as the current version.
        int v = 0;
        if (!version.empty() && (sscanf(version.c_str(), "%d", &v) != 1 || v < 1))
            throw UsageError("--version needs a number from 1");
        return show(request, args[1], v);
    }
    if (verb == "delete" && args.size() == 2) return remove(request, args[1]);
    // !node.empty() adds 0 or 1 to the number of logs, so the sum is 1 for one --log or for one
    // --node. One of each gives 2 and neither gives 0; both end at the usage error.
    if (verb == "check" && args.size() == 2 && logs.size() + !node.empty() == 1)
        return check(request, args[1], logs.empty() ? "" : logs[0], node);
    // Takes either a NODE operand or one or more --log options, not both. Without --bank the
    // sha256 bank is learned.
    if (verb == "learn" && ((args.size() == 2 && logs.empty()) || (args.size() == 1 && !logs.empty())))
        return learn(request, args.size() == 2 ? args[1] : "", logs, bank.empty() ? "sha256" : bank);
    throw UsageError(std::string("usage:\n") + kPolicyHelp);
}

}  // namespace trustbusctl
