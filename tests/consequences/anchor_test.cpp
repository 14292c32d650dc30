// The evidence log anchored in the server's own TPM (a real swtpm): each entry's hash is
// extended into a PCR, so that a log cut short or rolled back, which its own chain cannot
// show, shows against the TPM.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "demo_fleet.h"
#include "swtpm.h"

using namespace tbtest;
using nlohmann::json;

TEST(AnchorTest, ALogRolledBackShowsAgainstTheServersTpm) {
    TempDir dir;
    Swtpm tpm(dir.file("server_tpm"));
    if (!tpm.ok()) GTEST_SKIP() << "swtpm cannot start here: " << tpm.why();
    DemoFleet fleet(dir);
    ASSERT_TRUE(fleet.lay_out({{"accept", "first_use"}, {"period_s", 3600}, {"stale_after_s", 3600},
                               {"answer_timeout_s", 30}},
                              {{"evidence_log", {{"dir", "server/evidence"}, {"anchor", {{"tcti", tpm.tcti()}, {"pcr", 16}}}}}}));
    ASSERT_TRUE(fleet.start_all());
    EXPECT_EQ(fleet.quote("ctl"), 1);
    ASSERT_GE(fleet.cluster().stop("server"), 0);
    // A restart anchors again, where the chain goes on.
    fleet.cluster().start("server");
    ASSERT_TRUE(fleet.cluster().wait_connected("client", "server"));
    EXPECT_EQ(fleet.quote("ctl"), 1);
    ASSERT_GE(fleet.cluster().stop("server"), 0);

    std::string folder = dir.file("demo/server/evidence");
    auto verify = [&](const std::string &path, int &rc) {
        return run_capture(bin("trustbusctl") + " evidence verify " + path + " --tpm '" + tpm.tcti() + "' 2>&1", &rc);
    };
    int rc = -1;
    std::string out = verify(folder, rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("the TPM's PCR holds the log's head"), std::string::npos) << out;
    std::string log = run_capture(bin("trustbusctl") + " evidence export " + folder, &rc);
    EXPECT_GE(std::count(log.begin(), log.end(), '\n') - 0, 4);
    EXPECT_NE(log.find(R"("kind":"anchor")"), std::string::npos);

    // The last entries cut off: the chain still holds, the TPM does not agree.
    std::string cut = log.substr(0, log.rfind('\n', log.size() - 2) + 1);
    cut = cut.substr(0, cut.rfind('\n', cut.size() - 2) + 1);
    std::ofstream(dir.file("cut.jsonl")) << cut;
    out = run_capture(bin("trustbusctl") + " evidence verify " + dir.file("cut.jsonl") + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << "without the TPM nothing shows: " << out;
    out = verify(dir.file("cut.jsonl"), rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("the log was rolled back or its last entries removed"), std::string::npos) << out;

    // The server started again on the cut log (a store and log restored from a backup): the
    // anchor it writes holds what the TPM saw, which the entries before it do not give.
    for (const auto &f : std::filesystem::directory_iterator(folder)) std::filesystem::remove(f.path());
    std::ofstream(folder + "/evidence-00000000000000000001.jsonl") << cut;
    fleet.cluster().start("server");
    ASSERT_TRUE(fleet.cluster().wait_connected("client", "server"));
    EXPECT_EQ(fleet.quote("ctl"), 1);
    ASSERT_GE(fleet.cluster().stop("server"), 0);
    out = verify(folder, rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("were removed (the log was rolled back)"), std::string::npos) << out;
}
