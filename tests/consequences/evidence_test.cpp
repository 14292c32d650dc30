// The evidence log on real trustbusd processes: every verdict and standing change is chained
// on the server's disk; trustbusctl evidence verify replays an export offline, judges each
// verdict again, and names the entry that was deleted, reordered or changed.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "demo_fleet.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// Each line gets its newline back, the last one too, so the result is again a file of one JSON
// entry per line.
std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &l : lines) out += l + "\n";
    return out;
}

// The chain's hash of an entry, computed here as the log's format says.
std::string rehash(json e) {
    // The hash cannot cover itself, so it is taken out first. `e` is a copy, and the caller's
    // entry keeps its old hash until the result is assigned to it.
    e.erase("hash");
    // prev is hashed twice, as the leading line and again inside the dump. nlohmann's json keeps
    // object keys sorted, so dump() gives the same bytes whatever order the fields were set in.
    std::string data = e["prev"].get<std::string>() + "\n" + e.dump();
    unsigned char d[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
    // Room for 64 digits and the terminator: each round writes two digits and a NUL that the next
    // round overwrites, and the last NUL lands on hex[64].
    char hex[65];
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

}  // namespace

class EvidenceTest : public ::testing::Test {
protected:
    // With the period and the staleness at an hour, no periodic quote falls due during a test, so
    // the verdicts in the log can be counted exactly.
    void start(const json &evidence_para) {
        ASSERT_TRUE(fleet.lay_out({{"accept", "first_use"}, {"period_s", 3600}, {"stale_after_s", 3600},
                                   {"answer_timeout_s", 30}},
                                  {{"evidence_log", evidence_para}}));
        ASSERT_TRUE(fleet.start_all());
    }
    // Runs verify on `text` as an exported file; its output, `rc` its exit code.
    std::string verify(const std::string &text, int &rc, const std::string &args = "") {
        std::string f = dir.file("export.jsonl");
        // The stream is a temporary, closed at the end of this statement, so trustbusctl reads a
        // complete file. Each call writes over the export of the one before.
        std::ofstream(f) << text;
        return run_capture(bin("trustbusctl") + " evidence verify " + f + " " + args + " 2>&1", &rc);
    }
    std::string exported() {
        int rc = -1;
        // stderr is not merged in here, unlike in verify: the output must hold nothing but log
        // lines, since the tests parse each one.
        std::string out = run_capture(bin("trustbusctl") + " evidence export " + dir.file("demo/server/evidence"), &rc);
        EXPECT_EQ(rc, 0);
        return out;
    }
    // The index of the first line of kind `kind` after line `after`.
    size_t line_of_kind(const std::vector<std::string> &lines, const std::string &kind, size_t after = 0) {
        // The search includes index `after` itself, so the default of 0 looks at the whole log.
        for (size_t i = after; i < lines.size(); i++)
            if (json::parse(lines[i])["kind"] == kind) return i;
        ADD_FAILURE() << "no " << kind << " entry";
        return 0;
    }

    // DemoFleet keeps a reference to this directory, so it has to be declared before the fleet and
    // is destroyed after it.
    TempDir dir;
    DemoFleet fleet{dir};
};

TEST_F(EvidenceTest, AnUntouchedExportHoldsAndEachTamperingIsNamed) {
    start({{"dir", "server/evidence"}, {"segment_bytes", 4096}});
    EXPECT_EQ(fleet.quote("ctl"), 1);
    EXPECT_EQ(fleet.quote("tamper"), 5);
    EXPECT_EQ(fleet.quote("ctl"), 1);
    ASSERT_GE(fleet.cluster().stop("server"), 0);  // every standing change written
    size_t segments = 0;
    for (const auto &f : std::filesystem::directory_iterator(dir.file("demo/server/evidence")))
        segments += f.path().extension() == ".jsonl";
    EXPECT_GT(segments, 1u) << "the log spans segments";
    std::string log = exported();
    std::vector<std::string> lines = lines_of(log);
    ASSERT_GE(lines.size(), 8u);

    int rc = -1;
    std::string out = verify(log, rc);
    EXPECT_EQ(rc, 0) << out;
    // Five verdicts: the three quotes asked for above and one for each of the two clients from the
    // start.
    EXPECT_NE(out.find("the chain holds; 5 verdict(s) judged again, each as recorded"), std::string::npos) << out;
    // The failing verdict is there with its evidence; the standing changes too.
    json bad;
    for (const std::string &l : lines)
        if (json e = json::parse(l); e["kind"] == "verdict" && e["verify_result"] == 5) bad = e;
    // `bad` stays null when no entry matched, and this stops the test before its fields are read.
    ASSERT_TRUE(bad.is_object()) << log;
    EXPECT_FALSE(bad["report"].is_null());
    EXPECT_FALSE(bad["request"].is_null());
    EXPECT_FALSE(bad["key"].is_null());
    EXPECT_NE(log.find(R"("standing":"failing")"), std::string::npos);

    // Only the chosen verdicts are judged again: client-1's four, none after 2100.
    out = verify(log, rc, "--node " + bad["node"].get<std::string>().substr(0, 12));
    EXPECT_NE(out.find("4 verdict(s) judged again"), std::string::npos) << out;
    out = verify(log, rc, "--since 2100-01-01T00:00:00Z");
    EXPECT_NE(out.find("0 verdict(s) judged again"), std::string::npos) << out;

    // Starting at index 2 leaves entries before the chosen verdict. The cases also need one after
    // it: the swap touches l[v + 1] and the last case names seq + 1.
    size_t v = line_of_kind(lines, "verdict", 2);
    uint64_t seq = json::parse(lines[v])["seq"];
    std::string s = std::to_string(seq), next = std::to_string(seq + 1);
    struct Case {
        const char *what;
        // The lines are taken by value, so each case spoils its own copy and the next one starts
        // from the untouched log.
        std::function<std::vector<std::string>(std::vector<std::string>)> tamper;
        std::string named;
    };
    Case cases[] = {
        {"deleted", [&](auto l) { l.erase(l.begin() + long(v)); return l; }, "entry " + s + " is missing (deleted)"},
        {"reordered", [&](auto l) { std::swap(l[v], l[v + 1]); return l; }, "entry " + s + " ("},
        {"edited",
         [&](auto l) {
             json e = json::parse(l[v]);
             // 1 - x differs from x for every integer (1 becomes 0, 0 becomes 1), so this is a
             // real change whatever was recorded.
             e["pcr_verdict"] = 1 - e["pcr_verdict"].get<int>();
             l[v] = e.dump();
             return l;
         },
         "entry " + s + " (" },
        {"edited and hashed anew",
         [&](auto l) {
             json e = json::parse(l[v]);
             e["verify_result"] = 0;
             e["report"]["nonce"] = std::string(64, 'a');
             // The entry now agrees with its own hash. What betrays it is the next entry, whose
             // prev still holds the old hash, so the message names both numbers.
             e["hash"] = rehash(e);
             l[v] = e.dump();
             return l;
         },
         "entry " + s + " was changed: entry " + next + " does not follow it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        out = verify(joined(c.tamper(lines)), rc);
        EXPECT_EQ(rc, 1) << out;
        EXPECT_NE(out.find(c.named), std::string::npos) << out;
    }
    // The loop looked only for the entry's number in these two cases; here the reasons are told
    // apart. The indexes rely on the order of the table.
    EXPECT_NE(verify(joined(cases[1].tamper(lines)), rc).find("is out of order"), std::string::npos);
    EXPECT_NE(verify(joined(cases[2].tamper(lines)), rc).find("was changed: its hash is not its content's"),
              std::string::npos);

    // A last entry whose verdict its evidence does not give, though the chain holds.
    size_t lv = lines.size();
    for (size_t i = 0; i < lines.size(); i++)
        if (json::parse(lines[i])["kind"] == "verdict") lv = i;
    // Cut right after the last verdict, no later entry's prev can contradict the new hash. Only
    // judging the evidence again can show the forgery.
    std::vector<std::string> forged(lines.begin(), lines.begin() + long(lv) + 1);
    json e = json::parse(forged.back());
    e["verify_result"] = e["verify_result"] == 0 ? 5 : 0;
    e["hash"] = rehash(e);
    forged.back() = e.dump();
    out = verify(joined(forged), rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("is not what its evidence gives"), std::string::npos) << out;
}

TEST_F(EvidenceTest, RetentionRemovesWholeOldSegmentsAndTheRestStillHolds) {
    // Segments of 1024 bytes under a cap of 4096 make the log outgrow its bound within six quotes.
    start({{"dir", "server/evidence"}, {"segment_bytes", 1024}, {"max_bytes", 4096}});
    for (int i = 0; i < 6; i++) EXPECT_EQ(fleet.quote("ctl"), 1);
    ASSERT_GE(fleet.cluster().stop("server"), 0);
    EXPECT_TRUE(fleet.cluster().wait_for_text("server", "audit.log", "removed: the log is past max_bytes"));
    std::vector<std::string> lines = lines_of(exported());
    ASSERT_FALSE(lines.empty());
    EXPECT_GT(json::parse(lines.front())["seq"].get<uint64_t>(), 1u) << "the oldest entries are gone";
    int rc = -1;
    // The first entry left names a predecessor that is gone, and verify must still accept the
    // chain from there on.
    std::string out = verify(joined(lines), rc);
    EXPECT_EQ(rc, 0) << out;
}
