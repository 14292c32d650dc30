// The whole scenario on two trustbusd processes laid out from the demo configuration: every
// road, and a restart of the server between two quotes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "cluster.h"
#include "swtpm.h"

using namespace tbtest;
using nlohmann::json;

// Each test gets a new fixture object, so no node, store or registered value passes from one test
// to the next. The helpers drive the nodes through the control tool and reduce each JSON reply to
// the one number a test compares.
class ScenarioTest : public ::testing::Test {
protected:
    void SetUp() override { lay_out_and_start(""); }
    // The demo's two nodes; with `tcti`, the client quotes and extends PCRs with that TPM.
    void lay_out_and_start(const std::string &tcti) {
        // Both asserts return from this function alone. When SetUp has called it, gtest still
        // skips the test body after such a failure.
        ASSERT_TRUE(cluster.lay_out_demo(tcti));
        ASSERT_TRUE(cluster.start_demo());
        // The demo's server approves keys by hand; its first quote registers PCR 8.
        cluster.enroll("server", "client-1");
    }
    // Sends a hand-built message into a node and returns the control tool's reply. Every call
    // overwrites the same msg.json, so calls within one test have to follow one another.
    json send(const std::string &node, const json &msg, double wait = 5) {
        std::string f = dir.file("msg.json");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the control tool reads it.
        std::ofstream(f) << msg.dump();
        return cluster.ctl_json(node, "send " + f + " --wait " + std::to_string(wait));
    }
    int sign_on(const std::string &text) {
        // The result is read from the message that ended its route within 1.5 seconds, or failing
        // that from the last message sent.
        json r = cluster.command("client", "login", text, 1.5);
        const json &m = r.contains("ended") ? r["ended"] : r["last_sent"]["message"];
        return m["records"][0]["return_code"].get<int>();
    }
    // Finds the verify_result in the expansion of type 25344. Without one it returns -1000, which
    // no test expects, so a missing verdict cannot pass for a real one.
    static int verdict(const json &r) {
        for (const auto &e : r["ended"]["expansions"])
            if (e["type"] == 25344) return e["record"]["verify_result"];
        return -1000;
    }
    // With no sender named, the quote goes out as an ordinary command. With one, the same pcrquote
    // record is sent under that sender name, so only the origin of the request differs.
    int quote(const std::string &from = "") {
        if (from.empty()) return verdict(cluster.command("server", "pcrquote", "8@client-1"));
        return verdict(send("server", {{"from", from}, {"kind", "576,4"},
                                       {"record", {{"name", "pcrquote"}, {"return_value", "8@client-1"}}}}));
    }
    // Quotes on PCR 8 (registered by the enrollment's first quote): same, different after a
    // pcrwrite, tampered, replayed.
    void check_the_quote_road() {
        EXPECT_EQ(cluster.node_view("server", "client-1")["last_verdict"], 0) << "the first quote registers";
        EXPECT_EQ(quote(), 1);
        json w = cluster.command("client", "policy_pcrwrite", "8:boot|kernel");
        ASSERT_TRUE(w.contains("ended")) << w.dump();
        EXPECT_EQ(quote(), 2) << "after a pcrwrite on PCR 8";
        // PCR 8 was changed just before, yet the expected verdict is 5 and not 2: a bad signature
        // is reported rather than the differing value.
        EXPECT_EQ(quote("tamper"), 5) << "a bad signature";
        json reports = cluster.ctl_json("server", "store list 13088,5");
        ASSERT_FALSE(reports["records"].empty());
        // The report goes along as an expansion, and the return value is "8" with no node after
        // it. The extra braces around the expansion matter: they make the JSON an array holding
        // one object instead of a bare object.
        json replay = send("server", {{"from", "replay"}, {"kind", "576,4"},
                                      {"record", {{"name", "pcrquote"}, {"return_value", "8"}}},
                                      {"expansions", {{{"kind", "13088,5"}, {"record", reports["records"][0]["record"]}}}}});
        EXPECT_EQ(verdict(replay), 6) << "a nonce already used";
        json u = cluster.command("client", "unitset_pcrwrite", "9:bootloader|services");
        ASSERT_TRUE(u.contains("ended")) << u.dump();
        EXPECT_EQ(u["ended"]["expansions"][0]["record"]["size"], 96);
        // The size is checked at both ends: 96 in the message that ended its route, and the same
        // 96 in what the client says it extended.
        EXPECT_TRUE(cluster.wait_for_text("client", "stdout.log", "pcr_extender: pcr 9 extended with 96 bytes"));
    }
    // Must stay declared before the cluster, which is built on it and is destroyed first.
    TempDir dir;
    Cluster cluster{dir};
};

TEST_F(ScenarioTest, SignOnEnrollmentFilesAndKeySets) {
    EXPECT_EQ(sign_on("alice:wrong"), AUTHFAIL);
    EXPECT_EQ(sign_on("mallory:x"), NOUSER);
    // The successful sign-on comes last because the key checks further down expect alice's name,
    // and remotekey_send is given no user.
    EXPECT_EQ(sign_on("alice:alice-pass"), SUCCEED);
    // The key state leads to pik_gen, its stamp, the user information and the role probe.
    EXPECT_TRUE(cluster.wait_for_text("server", "stdout.log", "userinfo role is  server_state role is 2 \n"));
    EXPECT_TRUE(cluster.wait_for_text("client", "stdout.log", " enroll_trigger : proc_keyevent_return!"));

    // The result column is compared only for subtype 5, the refusals. For readme.txt the 0 is
    // unused, and a positive data_size is checked instead.
    struct File {
        const char *name;
        int subtype, result;
    } files[] = {{"readme.txt", 2, 0}, {"secret.txt", 5, -2}, {"notes.txt", 5, -1}};
    for (const File &f : files) {
        json r = send("client", {{"kind", "769,3"}, {"record", {{"filename", f.name}}}});
        ASSERT_TRUE(r.contains("ended")) << f.name << r.dump();
        EXPECT_EQ(r["ended"]["subtype"], f.subtype) << f.name;
        if (f.subtype == 5) EXPECT_EQ(r["ended"]["records"][0]["result"], f.result) << f.name;
        else EXPECT_GT(r["ended"]["records"][0]["data_size"].get<int>(), 0);
    }

    // The client's own uuid is known only at run time, so it is asked for here and placed in the
    // expansion below.
    json status = cluster.ctl_json("client", "status");
    json lk = send("client", {{"kind", "576,4"},
                              {"record", {{"name", "localkeyset_gen"}, {"return_value", ""}}},
                              {"expansions", {{{"kind", "512,13"},
                                               {"record", {{"node_uuid", status["uuid"]}, {"user_name", "alice"}}}}}}});
    ASSERT_TRUE(lk.contains("ended")) << lk.dump();
    EXPECT_EQ(lk["ended"]["type"], 512);
    EXPECT_EQ(lk["ended"]["records"][0]["node_uuid"], std::string(64, '0'));
    json rk = cluster.command("client", "remotekey_send", "");
    ASSERT_TRUE(rk.contains("ended")) << rk.dump();
    EXPECT_EQ(rk["ended"]["route"], "remotekey-stamped");
    EXPECT_EQ(rk["ended"]["records"][0]["user_name"], "alice");
}

TEST_F(ScenarioTest, QuotesAreRegisteredComparedAndRejected) { check_the_quote_road(); }

// The same road with the client's quotes and PCR writes on a real TPM (swtpm).
class TpmScenarioTest : public ScenarioTest {
protected:
    // Replaces the base SetUp without calling it, since that would start the nodes with no TPM.
    // The TPM comes first because its tcti goes into the layout. A skip here also skips the test
    // body.
    void SetUp() override {
        tpm = std::make_unique<Swtpm>(dir.file("swtpm"));
        if (!tpm->ok()) GTEST_SKIP() << "swtpm cannot start here, so the TPM road does not run: " << tpm->why();
        lay_out_and_start(tpm->tcti());
    }
    std::unique_ptr<Swtpm> tpm;
};

TEST_F(TpmScenarioTest, QuotesFromTheClientsTpmAreRegisteredComparedAndRejected) {
    check_the_quote_road();
    // The verdicts are the same numbers with or without a TPM, so this description is what shows
    // that the quote came from one.
    json report = cluster.ctl_json("server", "store list 13088,5")["records"][0]["record"];
    EXPECT_EQ(report["userinfo"]["describe"], "tpm2 quote, sha256 bank, sm2 key");
}

TEST_F(ScenarioTest, ARestartedServerStillKnowsTheRegisteredValue) {
    EXPECT_EQ(cluster.node_view("server", "client-1")["last_verdict"], 0) << "the first quote registers";
    EXPECT_GE(cluster.stop("server"), 0);
    cluster.start("server");
    ASSERT_TRUE(cluster.wait_connected("client", "server"));
    // A server that had lost the value would register this quote as new and answer 0, so 1 shows
    // that the value outlived the restart.
    EXPECT_EQ(quote(), 1);
}
