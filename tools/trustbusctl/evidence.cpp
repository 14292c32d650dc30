// trustbusctl evidence: exports the evidence log and replays it offline: the hash chain, then
// every verdict judged again from its evidence with the verifier's own code.
#include "evidence.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>

#include <evidence_chain.h>
#include <hex_text.h>
#include <evidence_replay.h>
#include <tpm2_device.h>

#include "nodes.h"

using nlohmann::json;

namespace trustbusctl {

// Reads the segments of an evidence log without a running node, either to print them joined or to
// check them. A check follows one path: the segments become entries, the hash chain is checked
// over all of them, the chosen verdicts are judged again, and the anchors are checked, against a
// TPM's PCR when one is named. The stages hand back their findings as text, gathered in one list,
// and whether that list is empty decides between exit code 0 and 1. Bad arguments and unreadable
// files leave by UsageError instead.
const char *kEvidenceHelp =
    "usage: trustbusctl evidence export DIR\n"
    "       trustbusctl evidence verify FILE|DIR [--node NODE_UUID] [--since TIME] [--tpm TCTI]\n"
    "export prints the evidence log in DIR (the evidence_log module's folder) as one file.\n"
    "verify replays an exported log (or the folder itself) offline: it checks the hash chain\n"
    "and names every entry deleted, reordered or changed, then judges each verdict again from\n"
    "its evidence and names every one that differs. --node (the beginning of a node's uuid,\n"
    "8 hex digits at least) and --since (seconds since the epoch, or YYYY-MM-DDTHH:MM:SSZ)\n"
    "choose the verdicts judged; the chain is checked whole. --tpm (the server's TPM, as its\n"
    "evidence_log's anchor names it) compares the log's head with the TPM's PCR, so that a\n"
    "log rolled back or cut short shows. Exit 0: all holds; 1: not.\n";

namespace {

// Tries the date form first, then a plain number. Both must use up the whole text: "12abc" stops
// stoul after 2 of 5 characters and is refused. The date is read as UTC by timegm, whatever the
// local time zone, so 1970-01-02T00:00:00Z gives 86400.
uint32_t time_of(const std::string &text) {
    struct tm tm {};
    if (const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm); end && !*end) return uint32_t(timegm(&tm));
    size_t used = 0;
    unsigned long v = 0;
    try {
        v = std::stoul(text, &used);
    } catch (...) {
        used = 0;
    }
    if (used != text.size() || text.empty()) throw UsageError("--since " + text + ": expected seconds since the epoch or YYYY-MM-DDTHH:MM:SSZ");
    return uint32_t(v);
}

// Prints the segments in the order segment_files gives them, with nothing added between them. One
// that cannot be opened ends the export by an exception after the earlier ones were written, so
// output alone does not prove a whole export; the exit code does.
int export_log(const std::string &dir) {
    for (const std::string &f : evidence::segment_files(dir)) {
        std::ifstream in(f, std::ios::binary);
        if (!in) throw UsageError("cannot read " + f);
        std::cout << in.rdbuf();
    }
    std::cout.flush();
    return 0;
}

// The defaults take everything: an empty node is a prefix of any uuid, and no time is below 0. An
// entry without "at" counts as time 0, so any later --since leaves it out. The tpm name plays no
// part in takes(); verify reads it.
struct Filter {
    std::string node, tpm;
    uint32_t since = 0;
    bool takes(const json &e) const {
        return e.value("at", 0u) >= since && e.value("node", std::string()).rfind(node, 0) == 0;
    }
};

// Judges the verdict entries the filter takes again; gives the problems, one a line.
std::vector<std::string> replay_verdicts(const std::vector<evidence::Entry> &entries, const Filter &filter, int &judged) {
    std::vector<std::string> problems;
    evidence::ReplayClocks clocks;  // in the log's order, as the server judged them
    for (const evidence::Entry &entry : entries) {
        const json &e = entry.value;
        if (e.is_null() || e.value("kind", "") != "verdict" || !filter.takes(e)) continue;
        std::string name = "entry " + std::to_string(e.value("seq", 0ull)) + " (" + entry.where + ")", why;
        evidence::Replayed again;
        // An entry that cannot be replayed becomes a problem but is not counted, so `judged` holds
        // only the verdicts really compared. The caller must start it at 0, since this loop only
        // adds.
        if (!evidence::replay(e, again, why, &clocks)) {
            problems.push_back(name + " cannot be judged again: " + why);
            continue;
        }
        judged++;
        int verify = e.value("verify_result", -1), pcr = e.value("pcr_verdict", -1);
        // A PCR verdict of 15 says the server could not record it: only the verifier's counts.
        bool same = again.verify_result == verify && (pcr == 15 || again.pcr_verdict == pcr);
        if (!same)
            problems.push_back(name + ": the verdict recorded (verify " + std::to_string(verify) + ", pcr " +
                               std::to_string(pcr) + ") is not what its evidence gives (verify " +
                               std::to_string(again.verify_result) + ", pcr " + std::to_string(again.pcr_verdict) + ")");
    }
    return problems;
}

// The value now of the PCR the log's last anchor entry names, read from the TPM `tcti` names.
std::string pcr_now(const std::vector<evidence::Entry> &entries, const std::string &tcti) {
    // The loop runs to the end without a break, so a later anchor overrides an earlier one and the
    // PCR read is the one the newest anchor names.
    int pcr = -1;
    for (const evidence::Entry &e : entries)
        if (!e.value.is_null() && e.value.value("kind", "") == "anchor") pcr = e.value.value("pcr", -1);
    if (pcr < 0) return "none";  // no anchor to compare with: check_anchors says so
    std::string error;
    std::optional<peer::tpm2::Device> device = peer::tpm2::Device::open(tcti, std::nullopt, error);
    uint8_t value[32];
    if (!device || !device->read_pcr(pcr, value, error)) throw UsageError("--tpm " + tcti + ": " + error);
    return hex_text(value, sizeof value);
}

// The filter narrows only the replay; the chain and the anchors are checked over all entries,
// because a chain cannot be judged from a selection.
int verify(const std::string &path, const Filter &filter) {
    std::vector<std::string> files = evidence::segment_files(path);
    for (const std::string &f : files)
        if (!std::ifstream(f)) throw UsageError("cannot read " + f);
    std::vector<evidence::Entry> entries = evidence::read_entries(files);
    std::vector<std::string> problems = evidence::check_chain(entries);
    int judged = 0;
    for (std::string &p : replay_verdicts(entries, filter, judged)) problems.push_back(std::move(p));
    std::vector<std::string> notes;
    // An empty string tells check_anchors that no TPM was asked for, which differs from the "none"
    // that pcr_now gives for a log without an anchor.
    for (std::string &p : evidence::check_anchors(entries, filter.tpm.empty() ? "" : pcr_now(entries, filter.tpm), notes))
        problems.push_back(std::move(p));
    uint64_t first = 0, last = 0;
    for (const evidence::Entry &e : entries)
        if (!e.value.is_null()) {
            uint64_t s = e.value.value("seq", 0ull);
            first = first ? std::min(first, s) : s;
            last = std::max(last, s);
        }
    printf("evidence: %s: %zu entries, %llu to %llu\n", path.c_str(), entries.size(), (unsigned long long)first,
           (unsigned long long)last);
    for (const std::string &n : notes) printf("evidence: %s\n", n.c_str());
    for (const std::string &p : problems) printf("evidence: %s\n", p.c_str());
    if (problems.empty()) printf("evidence: the chain holds; %d verdict(s) judged again, each as recorded\n", judged);
    return problems.empty() ? 0 : 1;
}

}  // namespace

int run_evidence(std::vector<std::string> args) {
    if (args.size() == 2 && args[0] == "export") return export_log(args[1]);
    if (args.size() >= 2 && args[0] == "verify") {
        Filter filter;
        for (size_t i = 2; i < args.size(); i += 2) {
            if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
            // A --node value under 8 characters fails this test and drops to the last branch,
            // which is why that message says "unknown or short". Arguments go in pairs, hence the
            // step of 2.
            if (args[i] == "--node" && args[i + 1].size() >= 8) filter.node = args[i + 1];
            else if (args[i] == "--since") filter.since = time_of(args[i + 1]);
            else if (args[i] == "--tpm") filter.tpm = args[i + 1];
            else throw UsageError("evidence verify: unknown or short argument " + args[i] + " " + args[i + 1]);
        }
        return verify(args[1], filter);
    }
    throw UsageError(
        "usage: evidence export DIR | evidence verify FILE|DIR [--node NODE_UUID] [--since TIME] [--tpm TCTI]");
}

}  // namespace trustbusctl
