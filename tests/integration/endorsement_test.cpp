// Enrollment rooted in a TPM on two trustbusd processes laid out from the demo configuration:
// a client on a swtpm with an EK certificate is enrolled through its endorsement and credential
// activation with no operator, and the trust gate grants a file whose label asks for a key
// rooted in a TPM; a software client's key is marked as such everywhere and refused there.
#include <gtest/gtest.h>

#include <tss2/tss2_tpm2_types.h>

#include <fstream>

#include "cluster.h"
#include "swtpm.h"

using namespace tbtest;
using nlohmann::json;

class EndorsedEnrollmentTest : public ::testing::Test {
protected:
    // The demo's nodes, the client on `tcti` (software when empty), with the server's
    // attest_registry para replaced and readme.txt's label asking for a key rooted in a TPM.
    void lay_out_and_start(const std::string &tcti, const json &registry) {
        ASSERT_TRUE(cluster.lay_out_demo(tcti));
        json server = json::parse(read_file(dir.file("demo/server.json")));
        json gate = {{"require", "good"},
                     {"labels", {{{"sec_class", 1}, {"sec_label", 1}, {"inte_label", 1}, {"root", "tpm"}}}}};
        for (json &m : server["modules"])
            if (m.is_object() && m["name"] == "attest_registry") m["para"] = registry;
            else if (m.is_object() && m["name"] == "trust_gate") m["para"] = gate;
        std::ofstream(dir.file("demo/server.json")) << server.dump(2);
        ASSERT_TRUE(cluster.start_demo());
    }
    // The subtype a read of `file` by the signed-on client ended with, and a notice's result.
    std::pair<int, int> read(const std::string &file) { return cluster.read("client", file); }
    json view() { return cluster.node_view("server", "client-1"); }
    // The PCR verdict of a quote of client-1's PCR 8 asked for on the server.
    int quote_verdict() {
        json r = cluster.command("server", "pcrquote", "8@client-1");
        for (const auto &e : r["ended"]["expansions"])
            if (e["type"] == 25344) return e["record"]["verify_result"];
        return -1000;
    }

    TempDir dir;
    Cluster cluster{dir};
};

TEST_F(EndorsedEnrollmentTest, ATpmClientIsEnrolledThroughItsEndorsementWithNoOperator) {
    Swtpm tpm(dir.file("swtpm"), true);
    if (!tpm.ok()) GTEST_SKIP() << "swtpm cannot start here: " << tpm.why();
    lay_out_and_start(tpm.tcti(), {{"accept", "ek_ca"}, {"ek_ca_dir", tpm.makers_roots()}, {"period_s", 3600},
                                   {"stale_after_s", 3600}});
    ASSERT_TRUE(cluster.wait_node("server", "client-1", "standing", "good")) << "no operator was asked";
    json v = view();
    EXPECT_EQ(v["key"], "approved");
    EXPECT_EQ(v["root"], "ek_ca");
    EXPECT_EQ(v["class"], "tpm");
    EXPECT_EQ(v["ek"]["issuer"], "CN=swtpm-localca");
    EXPECT_FALSE(v["ek"]["subject"].get<std::string>().empty());
    EXPECT_EQ(v["key_fingerprint"].get<std::string>().size(), 64u);
    std::string table = cluster.ctl("server", "nodes");
    EXPECT_NE(table.find("ek_ca      tpm"), std::string::npos) << table;
    EXPECT_NE(table.find("EK certificate subject \"" + v["ek"]["subject"].get<std::string>() + "\""), std::string::npos)
        << table;
    EXPECT_TRUE(cluster.wait_for_text("server", "audit.log", "activated its credential"));
    EXPECT_TRUE(cluster.wait_for_text("server", "audit.log", "root ek_ca, class tpm"));

    ASSERT_EQ(ended_return_code(cluster.command("client", "login", "alice:alice-pass")), 1);
    EXPECT_EQ(read("readme.txt"), std::make_pair(2, 0)) << "its label asks for a key rooted in a TPM";

    // The client's machine reboots: its TPM is reset, and the next quote shows it.
    EXPECT_EQ(v["reboots"], 0);
    ASSERT_TRUE(tpm.power_cycle(TPM2_SU_CLEAR)) << tpm.why();
    EXPECT_EQ(quote_verdict(), 1) << "PCR 8 as registered: a reboot is no fault";
    EXPECT_EQ(view()["reboots"], 1);
    EXPECT_TRUE(cluster.wait_for_text("server", "audit.log", "rebooted (a TPM reset"));
    std::string history = cluster.ctl("server", "nodes history client-1");
    EXPECT_NE(history.find("reset"), std::string::npos) << history;
    EXPECT_NE(history.find("compared"), std::string::npos) << history;
}

TEST_F(EndorsedEnrollmentTest, ASoftwareKeyIsMarkedAsSuchAndRefusedWhereALabelAsksForATpm) {
    lay_out_and_start("", {{"accept", "first_use"}, {"period_s", 3600}, {"stale_after_s", 3600}});
    ASSERT_TRUE(cluster.wait_node("server", "client-1", "standing", "good"));
    json v = view();
    EXPECT_EQ(v["root"], "first_use");
    EXPECT_EQ(v["class"], "software");
    EXPECT_TRUE(v["ek"].is_null());
    EXPECT_NE(cluster.ctl("server", "nodes").find("first_use  software"), std::string::npos);

    ASSERT_EQ(ended_return_code(cluster.command("client", "login", "alice:alice-pass")), 1);
    EXPECT_EQ(read("readme.txt"), std::make_pair(5, -3));
    EXPECT_TRUE(cluster.wait_for_text("server", "audit.log",
                                      "refused: the node's quote key is of the software class (root first_use), the "
                                      "file's label asks for a key rooted in a TPM"));
}
