// Two trustbusd servers on one PostgreSQL store (the private cluster scripts/test.sh starts)
// and two client nodes: a binding made through one server is what the other one holds,
// sign-ons of one user through both at once lose no update, and when a server is killed its
// clients go on through the other with every acknowledged write there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "cluster.h"
#include "shared_database.h"

using namespace tbtest;
using nlohmann::json;

namespace {

const std::string kRoutes = routes_file({kSignOnRoute});

const char *kAccounts = R"([{"type": 4112, "subtype": 3, "records": [
   {"user_name": "alice", "passwd": "secret", "role": 2},
   {"user_name": "bob", "passwd": "hunter2", "role": 2}]}])";

const char *const kServers[] = {"server-a", "server-b"};
const char *const kClients[] = {"client1", "client2"};

}  // namespace

class SharedServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SharedDatabase::configured()) GTEST_SKIP() << "no PostgreSQL cluster (TB_TEST_PG is not set)";
    }
    // Both servers on the test's database; each client lists the servers `servers_of` gives.
    void start(const std::map<std::string, std::vector<std::string>> &servers_of) {
        ASSERT_TRUE(db.available());
        for (const char *s : kServers) cluster.add(s, true);
        for (const char *c : kClients) cluster.add(c, false);
        std::map<std::string, std::vector<std::string>> peers = servers_of, modules, seeds, roles;
        std::map<std::string, std::string> extra;
        std::string store = json{{"store", {{"postgresql", db.conninfo()},
                                            {"password_file", SharedDatabase::password_file()}}}}.dump();
        for (const char *s : kServers) {
            peers[s] = {kClients[0], kClients[1]};
            modules[s] = {"subject_binder", "signon_verifier"};
            seeds[s] = {kAccounts};
            roles[s] = {"server"};
            extra[s] = store;
        }
        for (const char *c : kClients) {
            modules[c] = {"signon_client"};
            roles[c] = {"client"};
        }
        cluster.configure(peers, modules, seeds, kRoutes, roles, extra);
        for (const char *s : kServers) cluster.start(s);
        for (const auto &[client, servers] : servers_of) {
            cluster.start(client);
            size_t want = servers.size();
            ASSERT_TRUE(wait_until([&] { return size_t(cluster.ctl_json(client, "status").value("connected", 0)) == want; }))
                << cluster.file(client, "error.log");
        }
    }

    json account(const std::string &server, const std::string &user) {
        return cluster.ctl_json(server, "store get 4112,3 user_name=" + user)["record"];
    }
    std::string bound_to(const std::string &server, const std::string &user) {
        return account(server, user).value("proc_uuid", "");
    }
    std::string chosen(const std::string &client) {
        json role = cluster.ctl_json(client, "status")["roles"]["server"];
        return role.is_object() && role.value("up", false) ? role.value("peer", "") : "";
    }
    static std::string other(const std::string &server) { return server == kServers[0] ? kServers[1] : kServers[0]; }

    SharedDatabase db;
    TempDir dir;
    Cluster cluster{dir};
};

TEST_F(SharedServersTest, ABindingMadeThroughOneServerIsHeldByTheOther) {
    start({{"client1", {"server-a"}}, {"client2", {"server-b"}}});
    ASSERT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), SUCCEED);
    EXPECT_EQ(bound_to("server-a", "alice"), cluster.node("client1").fingerprint);
    EXPECT_TRUE(wait_until([&] { return bound_to("server-b", "alice") == cluster.node("client1").fingerprint; }))
        << account("server-b", "alice").dump();
    // And back: a sign-on through b rebinds the user on a.
    ASSERT_EQ(ended_return_code(cluster.command("client2", "login", "alice:secret")), SUCCEED);
    EXPECT_TRUE(wait_until([&] { return bound_to("server-a", "alice") == cluster.node("client2").fingerprint; }));
    // A restarted server reads the binding from the database.
    ASSERT_GE(cluster.stop("server-a"), 0);
    cluster.start("server-a");
    EXPECT_EQ(bound_to("server-a", "alice"), cluster.node("client2").fingerprint);
}

// An account the seed brings at one server's restart signs on through the other server at
// once: the restart writes it to the shared store, which tells the running server.
TEST_F(SharedServersTest, AnAccountSeededAtOneServersRestartSignsOnAtTheOtherAtOnce) {
    start({{"client1", {"server-a"}}});
    ASSERT_EQ(ended_return_code(cluster.command("client1", "login", "carol:pw-carol")), NOUSER);
    json seed = json::parse(kAccounts);
    seed[0]["records"].push_back({{"user_name", "carol"}, {"passwd", "pw-carol"}, {"role", 2}});
    ASSERT_GE(cluster.stop("server-b"), 0);
    std::ofstream(cluster.node("server-b").dir + "/seed0.json") << seed.dump();
    cluster.start("server-b");
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "carol:pw-carol")), SUCCEED)
        << cluster.file("server-a", "error.log");
    EXPECT_EQ(bound_to("server-a", "carol"), cluster.node("client1").fingerprint);
}

// The verifier writes curr_state and the binder proc_uuid on each server, for one account,
// from two clients at once: every sign-on succeeds and both servers end with the same record.
TEST_F(SharedServersTest, SignOnsOfOneUserThroughBothServersAtOnceLoseNoUpdate) {
    start({{"client1", {"server-a"}}, {"client2", {"server-b"}}});
    constexpr int kEach = 15;
    auto sign_on = [&](const std::string &client) {
        int ok = 0;
        for (int i = 0; i < kEach; i++) ok += ended_return_code(cluster.command(client, "login", "alice:secret", 30)) == SUCCEED;
        return ok;
    };
    auto one = std::async(std::launch::async, sign_on, "client1");
    auto two = std::async(std::launch::async, sign_on, "client2");
    EXPECT_EQ(one.get(), kEach);
    EXPECT_EQ(two.get(), kEach);
    EXPECT_TRUE(wait_until([&] { return account("server-a", "alice") == account("server-b", "alice"); }))
        << account("server-a", "alice").dump() << " / " << account("server-b", "alice").dump();
    json alice = account("server-a", "alice");
    EXPECT_EQ(alice["curr_state"], SUCCEED);
    std::string bound = alice.value("proc_uuid", "");
    EXPECT_TRUE(bound == cluster.node("client1").fingerprint || bound == cluster.node("client2").fingerprint) << bound;
}

// Both clients list both servers. The server client1 uses is killed with SIGKILL while sign-ons
// are running: client1 goes on through the other, which holds every binding that was
// acknowledged, and the killed one, started again, holds them too.
TEST_F(SharedServersTest, AKilledServersClientsGoOnThroughTheOtherWithEveryAcknowledgedWrite) {
    start({{"client1", {"server-a", "server-b"}}, {"client2", {"server-a", "server-b"}}});
    ASSERT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), SUCCEED);
    ASSERT_EQ(ended_return_code(cluster.command("client2", "login", "bob:hunter2")), SUCCEED);
    std::string first = chosen("client1"), second = other(first);
    ASSERT_FALSE(first.empty());
    auto running = std::async(std::launch::async, [&] {
        int ok = 0;
        for (int i = 0; i < 10; i++) ok += ended_return_code(cluster.command("client2", "login", "bob:hunter2", 30)) == SUCCEED;
        return ok;
    });
    cluster.kill9(first);
    running.get();  // some of these may have been lost with the killed server: none is counted
    ASSERT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret", 30)), SUCCEED);
    EXPECT_EQ(chosen("client1"), second);
    EXPECT_EQ(bound_to(second, "alice"), cluster.node("client1").fingerprint);
    EXPECT_EQ(bound_to(second, "bob"), cluster.node("client2").fingerprint) << "acknowledged through " << first;
    cluster.start(first);
    EXPECT_EQ(bound_to(first, "alice"), cluster.node("client1").fingerprint);
    EXPECT_EQ(bound_to(first, "bob"), cluster.node("client2").fingerprint);
}

// The demo's deployment on two servers sharing the store: the PCR value registered through the
// server the client uses is what the other compares a quote with once the client has moved to
// it, and the first report replayed there is refused, its nonce taken at the first server.
TEST(SharedServersDemo, APcrValueRegisteredAtOneServerIsComparedAtTheOtherAndANonceIsUsedOnce) {
    if (!SharedDatabase::configured()) GTEST_SKIP() << "no PostgreSQL cluster (TB_TEST_PG is not set)";
    SharedDatabase db;
    ASSERT_TRUE(db.available());
    TempDir dir;
    Cluster cluster{dir};
    setenv("TRUSTBUS_DEMO_SERVERS", "2", 1);
    setenv("TRUSTBUS_DEMO_PG", db.conninfo().c_str(), 1);
    setenv("TRUSTBUS_DEMO_PG_PASSWORD_FILE", SharedDatabase::password_file().c_str(), 1);
    ASSERT_TRUE(cluster.lay_out_demo());
    // Folders and configurations are named server and server-2; the first node is server-1.
    cluster.adopt("server", dir.file("demo/server"), dir.file("demo/server.json"));
    cluster.adopt("server-2", dir.file("demo/server-2"), dir.file("demo/server-2.json"));
    cluster.adopt("client", dir.file("demo/client"), dir.file("demo/client.json"));
    for (const char *n : {"server", "server-2", "client"}) cluster.start(n);
    ASSERT_TRUE(wait_until([&] { return cluster.ctl_json("client", "status").value("connected", 0) == 2; }));
    std::string chosen;
    ASSERT_TRUE(wait_until([&] {
        json role = cluster.ctl_json("client", "status")["roles"]["server"];
        chosen = role.is_object() ? role.value("peer", "") : "";
        return !chosen.empty();
    }));
    std::string first = chosen == "server-1" ? "server" : chosen, second = first == "server" ? "server-2" : "server";
    cluster.enroll(first, "client-1");  // its first good quote registers PCR 8
    auto verdict = [](const json &r) {
        if (r.contains("ended"))
            for (const auto &e : r["ended"]["expansions"])
                if (e["type"] == 25344) return e["record"]["verify_result"].get<int>();
        return -1000;
    };
    EXPECT_EQ(verdict(cluster.command(first, "pcrquote", "8@client-1")), 1) << "the same as registered";
    json report = cluster.ctl_json(first, "store list 13088,5")["records"][0]["record"];
    ASSERT_TRUE(report.is_object());

    // The client moves to the second server: its quote compares with what the first registered.
    cluster.kill9(first);
    ASSERT_TRUE(wait_until([&] {
        json role = cluster.ctl_json("client", "status")["roles"]["server"];
        std::string now = role.is_object() && role.value("up", false) ? role.value("peer", "") : "";
        return now == (second == "server" ? "server-1" : second);
    }));
    EXPECT_EQ(verdict(cluster.command(second, "pcrquote", "8@client-1", 10)), 1);
    std::string replay = dir.file("replay.json");
    std::ofstream(replay) << json{{"from", "replay"}, {"kind", "576,4"},
                                  {"record", {{"name", "pcrquote"}, {"return_value", "8"}}},
                                  {"expansions", json::array({{{"kind", "13088,5"}, {"record", report}}})}}
                                 .dump();
    EXPECT_EQ(verdict(cluster.ctl_json(second, "send " + replay + " --wait 10")), 6) << "its nonce was taken at " << first;
}
