// A client node with two servers of the role "server": its sign-ons go to one of them, the
// same one while it stays up; when that one is killed they go to the other, a request queued
// while no server was up goes to the first that comes up, and no step runs twice.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "cluster.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// A road a server begins, through a client and back to "server": the client's answer must go
// back to the server that asked, whichever server the client's own traffic goes to.
const char *const kRelayRoute =
    R"({"name": "relay", "start": {"from": "ctl", "kind": [576, 4], "cmd": "ping", "node": "server"},
   "steps": [{"module": "forwarder1", "node": "server"},
             {"module": "forwarder2", "node": "agent"},
             {"module": "forwarder3", "node": "server"}]})";

const std::string kRoutes = routes_file({kSignOnRoute, kRelayRoute});

// The same seed on both servers: each keeps its own store in these tests.
const char *kAccounts = R"([{"type": 4112, "subtype": 3, "records": [
   {"user_name": "alice", "passwd": "secret", "role": 2},
   {"user_name": "bob", "passwd": "hunter2", "role": 2}]}])";

const char *const kServers[] = {"server-a", "server-b"};
const char *const kClients[] = {"client1", "client2"};

// The server a client takes first when both are up: the lower SM3 of the client's and the
// server's fingerprints (docs/network.md).
std::string best_ranked(const NodeProcess &client, const NodeProcess &a, const NodeProcess &b) {
    auto rank = [&](const NodeProcess &server) {
        std::vector<uint8_t> both = unhex(client.fingerprint + server.fingerprint),
                             digest(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        EXPECT_EQ(EVP_Digest(both.data(), both.size(), digest.data(), &n, EVP_sm3(), nullptr), 1);
        digest.resize(n);
        return digest;
    };
    return rank(a) < rank(b) ? a.name : b.name;
}

}  // namespace

class FailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *s : kServers) cluster.add(s, true);
        for (const char *c : kClients) cluster.add(c, false);
        std::map<std::string, std::vector<std::string>> peers, modules, seeds, roles;
        for (const char *s : kServers) {
            peers[s] = {kClients[0], kClients[1]};
            modules[s] = {"subject_binder", "signon_verifier", "forwarder1", "forwarder3"};
            seeds[s] = {kAccounts};
            roles[s] = {"server"};
        }
        for (const char *c : kClients) {
            peers[c] = {kServers[0], kServers[1]};
            modules[c] = {"signon_client", "forwarder2"};
            roles[c] = {"client", "agent"};
        }
        cluster.configure(peers, modules, seeds, kRoutes, roles);
        for (const char *s : kServers) cluster.start(s);
    }

    // Starts a client and waits until both its links are up.
    void start_client(const std::string &client) {
        cluster.start(client);
        ASSERT_TRUE(wait_until([&] {
            return cluster.ctl_json(client, "status").value("connected", 0) == 2;
        })) << cluster.file(client, "error.log");
    }

    // The server the client's steps on the role "server" go to now, while its link is up.
    std::string chosen(const std::string &client) {
        json role = cluster.ctl_json(client, "status")["roles"]["server"];
        return role.is_object() && role.value("up", false) ? role.value("peer", "") : "";
    }

    bool link_up(const std::string &client, const std::string &server) {
        return cluster.ctl_json(client, "metrics")["metrics"]["peers"][server].value("up", false);
    }

    // Sign-ons the server's verifier has taken: the server-side effect of each request.
    int verified(const std::string &server) {
        return cluster.ctl_json(server, "metrics")["metrics"]["modules"]["signon_verifier"].value(
            "received", -1);
    }

    std::string bound_to(const std::string &server, const std::string &user) {
        return cluster.ctl_json(server, "store get 4112,3 user_name=" + user)["record"].value(
            "proc_uuid", "");
    }

    static std::string other(const std::string &server) {
        return server == kServers[0] ? kServers[1] : kServers[0];
    }

    TempDir dir;
    Cluster cluster{dir};
};

TEST_F(FailoverTest, AKilledServersClientSignsOnThroughTheOtherAndNoStepRunsTwice) {
    start_client("client1");
    ASSERT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret", 30)), SUCCEED);
    std::string first = chosen("client1"), second = other(first);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(bound_to(first, "alice"), cluster.node("client1").fingerprint);
    EXPECT_EQ(verified(first), 1);
    EXPECT_EQ(verified(second), 0);

    cluster.kill9(first);
    ASSERT_TRUE(wait_until([&] { return !link_up("client1", first); }));
    ASSERT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret", 30)), SUCCEED);
    EXPECT_EQ(chosen("client1"), second);
    EXPECT_EQ(bound_to(second, "alice"), cluster.node("client1").fingerprint);
    EXPECT_EQ(verified(second), 1);

    // With no server up, a request waits; the first server to come up answers it, and the
    // client stays with that one when the other comes back.
    cluster.kill9(second);
    ASSERT_TRUE(wait_until([&] { return !link_up("client1", second); }));
    auto queued = std::async(std::launch::async, [&] {
        return cluster.command("client1", "login", "alice:secret", 60);
    });
    ASSERT_TRUE(wait_until([&] {
        return cluster.ctl_json("client1", "metrics")["metrics"]["peers"][second].value("queued",
                                                                                        0) == 1;
    }));
    cluster.start(first);
    EXPECT_EQ(ended_return_code(queued.get()), SUCCEED);
    EXPECT_EQ(chosen("client1"), first);
    EXPECT_EQ(verified(first), 1)
        << "a restarted server counts from zero: this is the queued request";
    cluster.start(second);
    ASSERT_TRUE(wait_until([&] { return link_up("client1", second); }));
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret", 30)), SUCCEED);
    EXPECT_EQ(chosen("client1"), first);
    EXPECT_EQ(verified(first), 2);
    EXPECT_EQ(verified(second), 0);

    std::string audit = cluster.file("client1", "audit.log");
    size_t answered = 0;
    for (size_t at = 0; (at = audit.find("login succeed!", at)) != std::string::npos; at++)
        answered++;
    EXPECT_EQ(answered, 4u) << "each request was answered once";
}

TEST_F(FailoverTest, EachClientKeepsItsServerAcrossRequests) {
    const std::pair<const char *, const char *> users[] = {{"client1", "alice:secret"},
                                                           {"client2", "bob:hunter2"}};
    for (const auto &[client, login] : users) start_client(client);
    std::map<std::string, int> sent;
    for (const auto &[client, login] : users) {
        std::string server;
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(ended_return_code(cluster.command(client, "login", login, 30)), SUCCEED) << client;
            if (i == 0) {
                server = chosen(client);
                EXPECT_EQ(server, best_ranked(cluster.node(client), cluster.node(kServers[0]),
                                              cluster.node(kServers[1])));
            }
            EXPECT_EQ(chosen(client), server) << client << " request " << i;
        }
        ASSERT_FALSE(server.empty());
        sent[server] += 4;
        std::string user = std::string(login).substr(0, std::string(login).find(':'));
        EXPECT_EQ(bound_to(server, user), cluster.node(client).fingerprint);
        EXPECT_NE(bound_to(other(server), user), cluster.node(client).fingerprint);
    }
    for (const char *s : kServers) EXPECT_EQ(verified(s), sent[s]) << s;
}

TEST_F(FailoverTest, AnAnswerGoesBackToTheServerThatAsked) {
    start_client("client1");
    std::string mine =
        best_ranked(cluster.node("client1"), cluster.node(kServers[0]), cluster.node(kServers[1]));
    for (const std::string &server : {other(mine), mine}) {
        json resp = cluster.command(server, "ping", "x", 30);
        ASSERT_TRUE(resp.contains("ended")) << server << ": " << resp.dump();
        EXPECT_EQ(resp["ended"]["route"], "relay");
    }
    ASSERT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret", 30)), SUCCEED);
    EXPECT_EQ(chosen("client1"), mine);
}
