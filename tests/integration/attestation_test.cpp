// Continuous attestation and the trust-aware file gate on two trustbusd processes laid out
// from the demo configuration: a node turns stale when it stops and good when it returns,
// and a read is refused from a stale, failing or not fresh enough node and granted again
// after a good quote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cluster.h"

using namespace tbtest;
using nlohmann::json;

class AttestationTest : public ::testing::Test {
protected:
    // The demo's nodes with the server's attest_registry and trust_gate para replaced.
    void lay_out_and_start(const json &registry, const json &gate) {
        ASSERT_TRUE(cluster.lay_out_demo());
        json server = json::parse(read_file(dir.file("demo/server.json")));
        for (json &m : server["modules"])
            if (m.is_object() && m["name"] == "attest_registry") m["para"] = registry;
            else if (m.is_object() && m["name"] == "trust_gate") m["para"] = gate;
        std::ofstream(dir.file("demo/server.json")) << server.dump(2);
        ASSERT_TRUE(cluster.start_demo());
    }
    json view() { return cluster.node_view("server", "client-1"); }
    bool standing_becomes(const std::string &s) { return cluster.wait_node("server", "client-1", "standing", s); }
    // The subtype a read of `file` by the signed-on client ended with, and a notice's result.
    std::pair<int, int> read(const std::string &file) { return cluster.read("client", file); }
    int quote(const std::string &from = "ctl") {
        std::string f = dir.file("q.json");
        std::ofstream(f) << json{{"from", from}, {"kind", "576,4"},
                                 {"record", {{"name", "pcrquote"}, {"return_value", "8@client-1"}}}}.dump();
        json r = cluster.ctl_json("server", "send " + f + " --wait 5");
        for (const auto &e : r["ended"]["expansions"])
            if (e["type"] == 25344) return e["record"]["verify_result"];
        return -1000;
    }
    std::string audit() { return cluster.file("server", "audit.log"); }

    TempDir dir;
    Cluster cluster{dir};
};

TEST_F(AttestationTest, ANodeTurnsStaleWhenItStopsAndGoodWhenItReturns) {
    // Accepted on first use, quoted every 0.3 s or so, stale a second after its last good quote.
    lay_out_and_start({{"accept", "first_use"}, {"period_s", 0.3}, {"jitter_s", 0.1}, {"stale_after_s", 1},
                       {"answer_timeout_s", 5}, {"history", 3}},
                      {{"require", "good"}});
    ASSERT_TRUE(standing_becomes("good"));
    EXPECT_EQ(view()["key"], "approved") << "no operator was asked";
    json history;
    for (int i = 0; i < 300 && history.size() < 3; i++) {
        history = cluster.ctl_json("server", "nodes history client-1 --json");
        if (history.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(history.size(), 3u);
    // More quotes than the history holds: it keeps the latest three, in order.
    for (int i = 0; i < 300 && cluster.ctl_json("server", "nodes history client-1 --json")[0]["seq"] < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    history = cluster.ctl_json("server", "nodes history client-1 --json");
    ASSERT_EQ(history.size(), 3u);
    int first = history[0]["seq"];
    EXPECT_GE(first, 2);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(history[i]["seq"], first + i);
        EXPECT_EQ(history[i]["verdict"], 1);
        EXPECT_EQ(history[i]["verify_result"], 0);
        EXPECT_NE(history[i]["nonce"], std::string(64, '0'));
    }
    EXPECT_NE(history[0]["nonce"], history[1]["nonce"]);

    cluster.stop("client");
    ASSERT_TRUE(standing_becomes("stale"));
    EXPECT_EQ(view()["last_verdict"], 1) << "stale: the last verdict was good, but too long ago";
    EXPECT_TRUE(cluster.wait_for_text("server", "audit.log", "is now stale (last verdict 1, was 1"));
    cluster.start("client");
    ASSERT_TRUE(standing_becomes("good"));
    EXPECT_EQ(view()["failures"], 0);
    std::string table = cluster.ctl("server", "nodes");
    EXPECT_NE(table.find("client-1"), std::string::npos) << table;
    EXPECT_NE(table.find("approved  good"), std::string::npos) << table;
}

TEST_F(AttestationTest, TheFileGateRefusesReadsFromNodesThatAreNotGood) {
    // One quote at approval, then none unless asked; stale 6 s after a good quote (room for a
    // slow, sanitized build between "not fresh" and "stale"). readme.txt's
    // label asks for a good quote at most 1 s old; every other label for a good standing.
    lay_out_and_start({{"accept", "operator"}, {"period_s", 3600}, {"stale_after_s", 6}, {"answer_timeout_s", 30}},
                      {{"require", "good"},
                       {"labels", {{{"sec_class", 1}, {"sec_label", 1}, {"inte_label", 1}, {"require", "fresh"},
                                    {"fresh_s", 1}}}}});
    ASSERT_EQ(cluster.command("client", "login", "alice:alice-pass")["ended"]["records"][0]["return_code"], 1);
    EXPECT_EQ(read("readme.txt"), std::make_pair(5, -3)) << "a node not attested yet";
    EXPECT_NE(audit().find("trust_gate: read of readme.txt from node"), std::string::npos);
    // One access event per decision, each naming its step: the label gate passed the read on,
    // the trust gate refused it; no event calls it granted.
    auto accesses = [&](const std::string &file) {
        std::vector<json> out;
        json logs = cluster.ctl_json("server", "logs");
        for (const json &e : logs["events"])
            if (e.value("event", "") == "access" && e.value("object", "") == file) out.push_back(e);
        return out;
    };
    std::vector<json> decided;
    wait_until([&] { return (decided = accesses("readme.txt")).size() >= 2; }, 5000);
    ASSERT_EQ(decided.size(), 2u) << json(decided).dump();
    EXPECT_EQ(decided[0].value("outcome", ""), "passed") << decided[0].dump();
    EXPECT_EQ(decided[0].value("step", ""), "object_gate") << decided[0].dump();
    EXPECT_EQ(decided[0].value("user", ""), "alice") << decided[0].dump();
    EXPECT_EQ(decided[1].value("outcome", ""), "refused") << decided[1].dump();
    EXPECT_EQ(decided[1].value("step", ""), "trust_gate") << decided[1].dump();
    EXPECT_EQ(decided[1].value("module", ""), "trust_gate") << decided[1].dump();
    EXPECT_EQ(decided[1].value("from_node", "").size(), 16u) << "the asking node: " << decided[1].dump();
    // notes.txt gets a label alice may read, other than readme.txt's.
    std::string label = dir.file("label.json");
    std::ofstream(label) << json{{"kind", "4368,3"},
                                 {"record", {{"file_name", "notes.txt"},
                                             {"label", {{"sec_class", 1}, {"sec_label", 0}, {"inte_label", 1}}}}}}.dump();
    ASSERT_EQ(cluster.ctl_json("server", "store put " + label).value("ok", false), true);

    cluster.enroll("server", "client-1");
    ASSERT_EQ(read("notes.txt"), std::make_pair(2, 0)) << "a node quoted good";
    wait_until([&] { return (decided = accesses("notes.txt")).size() >= 2; }, 5000);
    ASSERT_EQ(decided.size(), 2u) << json(decided).dump();
    EXPECT_EQ(decided[0].value("outcome", ""), "passed") << decided[0].dump();
    EXPECT_EQ(decided[1].value("outcome", ""), "granted") << decided[1].dump();
    EXPECT_EQ(decided[1].value("step", ""), "file_service") << "the step that served it:\n" << decided[1].dump();
    struct Case {
        const char *when;
        std::pair<int, int> readme, notes;
    };
    auto check = [&](const Case &c) {
        SCOPED_TRACE(c.when);
        EXPECT_EQ(read("readme.txt"), c.readme);
        EXPECT_EQ(read("notes.txt"), c.notes);
    };
    const std::pair<int, int> granted{2, 0}, refused{5, -3};
    EXPECT_EQ(read("secret.txt"), std::make_pair(5, -2)) << "the user's label is still asked first";

    // A node that turns stale or failing has its users signed off (revocation); alice signs
    // on again from it, and the gate still refuses her reads while it stands so.
    auto sign_on_again_once_revoked = [&](const char *why) {
        ASSERT_TRUE(cluster.wait_for_text("server", "audit.log", std::string("revoked: ") + why));
        ASSERT_EQ(cluster.command("client", "login", "alice:alice-pass")["ended"]["records"][0]["return_code"], 1);
    };
    ASSERT_TRUE(standing_becomes("stale"));
    sign_on_again_once_revoked("stale");
    check({"stale", refused, refused});
    EXPECT_NE(audit().find("refused: the node is stale"), std::string::npos);
    EXPECT_EQ(quote(), 1);
    check({"after a good quote", granted, granted});

    EXPECT_EQ(quote("tamper"), 5);
    ASSERT_EQ(view()["standing"], "failing");
    sign_on_again_once_revoked("failing (last verdict 5)");
    check({"failing", refused, refused});
    EXPECT_NE(audit().find("refused: the node is failing (last verdict 5)"), std::string::npos);
    EXPECT_EQ(quote(), 1);
    check({"good again", granted, granted});

    // Good, but older than readme.txt's label allows.
    for (int i = 0; i < 100 && read("readme.txt") == granted; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(view()["standing"], "good");
    check({"good but not fresh", refused, granted});
    EXPECT_NE(audit().find("the file's label asks for 1 s"), std::string::npos);
}

TEST_F(AttestationTest, ANewKeyWaitsForTheOperatorWhileTheEnrolledOneStaysInForce) {
    lay_out_and_start({{"accept", "operator"}, {"period_s", 3600}, {"stale_after_s", 3600}, {"answer_timeout_s", 30}},
                      {{"require", "good"}});
    cluster.enroll("server", "client-1");
    // The client comes back with another quote key: its offer waits, and its quotes are
    // judged with the key the operator approved, which it no longer signs with.
    cluster.stop("client");
    std::filesystem::remove(dir.file("demo/client/quote.key"));
    cluster.start("client");
    ASSERT_TRUE(cluster.wait_connected("client", "server"));
    ASSERT_TRUE(cluster.wait_node("server", "client-1", "key", "pending"));
    EXPECT_NE(audit().find("offers a new quote key"), std::string::npos);
    EXPECT_EQ(quote(), 5) << "signed by a key the server does not trust yet";
    EXPECT_EQ(view()["standing"], "failing");
    int rc = -1;
    EXPECT_NE(cluster.ctl("server", "nodes approve client-1", &rc).find("client-1: approved"), std::string::npos);
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(standing_becomes("good")) << "approval quotes the node at once";
    EXPECT_EQ(quote(), 1);
}
