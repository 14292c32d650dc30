// Revocation on real trustbusd processes: a server and two clients from the demo's
// configuration. A node that turns bad, or whose key the operator revokes, loses its signed-on
// users, and the other client is told and starts no road toward it; a node good again binds
// nobody by itself.
#include <gtest/gtest.h>

#include <fstream>

#include "demo_fleet.h"
#include "peer_kinds.h"

using namespace tbtest;
using nlohmann::json;

class RevocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fleet.lay_out({{"accept", "first_use"}, {"period_s", 3600}, {"stale_after_s", 3600},
                                   {"answer_timeout_s", 30}}));
        ASSERT_TRUE(fleet.start_all());
    }
    Cluster &cluster() { return fleet.cluster(); }
    // client-2's road toward client-1 and back: true when it came back.
    bool ping_from_client2() {
        int rc = -1;
        cluster().ctl("client2", "cmd ping hello --node client-1 --wait 3", &rc);
        return rc == 0;
    }
    bool alice_bound_to_client1() { return account(cluster(), "alice")["proc_uuid"] == fleet.fingerprint("client-1"); }
    bool client2_holds_revocation() {
        json r = cluster().ctl_json("client2", "store list 13136,2");
        for (const json &e : r.value("records", json::array()))
            if (e["record"]["address"] == fleet.fingerprint("client-1")) return true;
        return false;
    }
    // The subtype a file read by the client ended with, -1 without an end in time.
    int read_from_client1() {
        std::string f = dir.file("req.json");
        std::ofstream(f) << json{{"kind", "769,3"}, {"record", {{"filename", "readme.txt"}, {"requestor", "alice"}}}}.dump();
        json r = cluster().ctl_json("client", "send " + f + " --wait 2");
        return r.contains("ended") ? r["ended"]["subtype"].get<int>() : -1;
    }

    TempDir dir;
    DemoFleet fleet{dir};
};

TEST_F(RevocationTest, AFailingNodeLosesItsUsersAndTheOtherClientIsTold) {
    ASSERT_EQ(ended_return_code(cluster().command("client", "login", "alice:alice-pass")), 1);
    ASSERT_TRUE(alice_bound_to_client1());
    ASSERT_TRUE(cluster().wait_for_text("server", "audit.log", "subscribes to revocation notices"));
    EXPECT_TRUE(ping_from_client2()) << "client-2 reaches client-1 while it stands well";

    EXPECT_EQ(fleet.quote("tamper"), 5);
    ASSERT_TRUE(wait_until([&] { return !alice_bound_to_client1(); }));
    json alice = account(cluster(), "alice");
    EXPECT_EQ(alice["proc_uuid"], std::string(64, '0'));
    EXPECT_EQ(alice["curr_state"], 0);
    EXPECT_TRUE(cluster().wait_for_text("server", "audit.log", "revocation: user alice signed off: node"));
    EXPECT_TRUE(cluster().wait_for_text("server", "audit.log", "1 account(s) signed off, 1 node(s) told"))
        << "client-2 is told; client-1 is not told of itself";
    // Her next request from client-1 finds nobody signed on there.
    EXPECT_EQ(read_from_client1(), -1);
    EXPECT_TRUE(cluster().wait_for_text("server", "error.log", "subject_binder: can't find addr!"));

    // client-2 printed the notice, keeps it and begins no road toward client-1.
    ASSERT_TRUE(cluster().wait_for_text("client2", "stdout.log", "is revoked: it is failing (last verdict 5)"));
    ASSERT_TRUE(wait_until([&] { return client2_holds_revocation(); }));
    EXPECT_FALSE(ping_from_client2());
    EXPECT_TRUE(cluster().wait_for_text("client2", "error.log", "revocation_watch: a road toward node"));
    EXPECT_FALSE(cluster().file("client", "stdout.log").find("is revoked") != std::string::npos)
        << "the revoked node is not sent its own notice";

    // Good again: client-2 may reach it again, and nobody is bound again by that.
    EXPECT_EQ(fleet.quote("ctl"), 1);
    ASSERT_TRUE(cluster().wait_node("server", "client-1", "standing", "good"));
    ASSERT_TRUE(wait_until([&] { return !client2_holds_revocation(); }));
    EXPECT_TRUE(ping_from_client2());
    EXPECT_FALSE(alice_bound_to_client1());
    EXPECT_EQ(ended_return_code(cluster().command("client", "login", "alice:alice-pass")), 1);
    EXPECT_TRUE(alice_bound_to_client1()) << "she signs on anew";
}

TEST_F(RevocationTest, TheOperatorRevokesAKeyAndOnlyTheOperatorEnrollsItAgain) {
    ASSERT_EQ(ended_return_code(cluster().command("client", "login", "alice:alice-pass")), 1);
    ASSERT_TRUE(cluster().wait_for_text("server", "audit.log", "subscribes to revocation notices"));
    int rc = -1;
    std::string out = cluster().ctl("server", "nodes revoke client-1", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("client-1: revoked"), std::string::npos) << out;
    ASSERT_TRUE(wait_until([&] { return !alice_bound_to_client1(); }));
    EXPECT_TRUE(cluster().wait_for_text("server", "audit.log", "by the operator; 1 account(s) signed off"));
    json view = cluster().node_view("server", "client-1");
    EXPECT_EQ(view["key"], "revoked");
    EXPECT_EQ(view["standing"], "failing");
    EXPECT_EQ(view["last_verdict"], TRUST_REVOKED);
    ASSERT_TRUE(wait_until([&] { return client2_holds_revocation(); }));
    EXPECT_FALSE(ping_from_client2());
    EXPECT_EQ(fleet.quote("ctl"), 3) << "no key is trusted for the node any more";

    // Offered again on a restart, the key waits for the operator, first use or not.
    cluster().stop("client");
    cluster().start("client");
    ASSERT_TRUE(cluster().wait_node("server", "client-1", "key", "pending"));
    out = cluster().ctl("server", "nodes revoke client-2", &rc);
    EXPECT_EQ(rc, 0) << out;
    out = cluster().ctl("server", "nodes revoke nobody 2>&1", &rc);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find("no node 'nobody'"), std::string::npos) << out;
    cluster().enroll("server", "client-1");
    EXPECT_FALSE(alice_bound_to_client1());
}
