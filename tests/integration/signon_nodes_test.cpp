// Two (and more) real trustbusd processes on loopback: the sign-on road across TLS, pinned
// peers, authenticated senders, malformed frames and stopping.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cluster.h"

using namespace tbtest;
using nlohmann::json;

namespace {

const std::string kRoutes = routes_file({kSignOnRoute});

// The only account, so any other name gives NOUSER. Tests that replace the seed keep this type and
// subtype, so that their record lands on the same account.
const char *kAccounts = R"([{"type": 4112, "subtype": 3, "records": [
   {"user_name": "alice", "passwd": "secret", "role": 2}]}])";

}  // namespace

// Configures four nodes but starts only the server and client1. A test that needs client2 or rogue
// starts it itself, which lets one of them use client2's key while no client2 process runs.
class SignonNodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        cluster.add("server", true);
        for (const char *c : {"client1", "client2", "rogue"}) cluster.add(c, false);
        std::map<std::string, std::vector<std::string>> modules = {
            {"server", {"subject_binder", "signon_verifier"}},
            {"client1", {"signon_client"}}, {"client2", {"signon_client"}}, {"rogue", {"signon_client"}}};
        // The peer lists are uneven on purpose: rogue lists the server and will dial it, but the
        // server does not list rogue.
        cluster.configure({{"server", {"client1", "client2"}},  // rogue is not pinned
                           {"client1", {"server"}}, {"client2", {"server"}}, {"rogue", {"server"}}},
                          modules, {{"server", {kAccounts}}}, kRoutes,
                          {{"server", {"server"}}, {"client1", {"client"}}, {"client2", {"client"}},
                           {"rogue", {"client"}}});
        cluster.start("server");
        cluster.start("client1");
        // The tests send as soon as SetUp returns, so the link has to be up by then.
        ASSERT_TRUE(cluster.wait_connected("client1", "server"));
    }
    TempDir dir;
    Cluster cluster{dir};
};

TEST_F(SignonNodesTest, TheSignOnRoadAcrossTwoNodes) {
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), SUCCEED);
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "alice:wrong")), AUTHFAIL);
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "nobody:secret")), NOUSER);
    // The outcome picks the log: a success is looked for in audit.log, a failure in error.log,
    // both on the client that asked.
    EXPECT_TRUE(cluster.wait_for_text("client1", "audit.log", "user alice login succeed!"));
    EXPECT_TRUE(cluster.wait_for_text("client1", "error.log", "user nobody login failed!"));
    json ended = cluster.command("client1", "login", "alice:secret")["ended"];
    EXPECT_EQ(ended["route"], "signon");
    EXPECT_EQ(ended["expansions"].size(), 0u) << "the address label stays on the server";
}

TEST_F(SignonNodesTest, TheBindingIsTheAuthenticatedSenderAndASecondClientTakesIt) {
    ASSERT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), SUCCEED);
    json acct = cluster.ctl_json("server", "store get 4112,3 user_name=alice");
    // The request carries only a name and a password, so the fingerprint stored here has to come
    // from the connection's key.
    EXPECT_EQ(acct["record"]["proc_uuid"], cluster.node("client1").fingerprint);
    EXPECT_EQ(acct["record"]["curr_state"], SUCCEED);

    cluster.start("client2");
    ASSERT_TRUE(cluster.wait_connected("client2", "server"));
    ASSERT_EQ(ended_return_code(cluster.command("client2", "login", "alice:secret")), SUCCEED);
    acct = cluster.ctl_json("server", "store get 4112,3 user_name=alice");
    // An account holds one proc_uuid, so the second client's sign-on replaces the first one's
    // instead of adding to it.
    EXPECT_EQ(acct["record"]["proc_uuid"], cluster.node("client2").fingerprint);
    // Each result went back to the client that asked.
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "alice:wrong")), AUTHFAIL);
    // The two clients expect different codes, so a result delivered to the wrong one would show.
    EXPECT_EQ(ended_return_code(cluster.command("client2", "login", "alice:secret")), SUCCEED);
}

TEST_F(SignonNodesTest, AClientWithAnUnpinnedKeyIsRefused) {
    cluster.start("rogue");
    // Waiting for the refusal first means that the login below is sent by a node already known to
    // be turned away.
    EXPECT_TRUE(cluster.wait_for_text("server", "error.log",
                                      "peer key with fingerprint " + cluster.node("rogue").fingerprint +
                                          " is not pinned"));
    json resp = cluster.command("rogue", "login", "alice:secret", 1);
    // The default is false, so a reply without the timeout field fails the check instead of
    // passing unnoticed.
    EXPECT_TRUE(resp.value("timeout", false));
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), SUCCEED);
}

TEST_F(SignonNodesTest, AMalformedFrameClosesOnlyItsOwnConnection) {
    // client2's key, used by a raw TLS client that sends garbage as a frame.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // client2 is pinned, so the handshake is accepted and what the server then rejects is the
    // frame, not the key.
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, (cluster.node("client2").dir + "/node.key.crt").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (cluster.node("client2").dir + "/node.key").c_str(), SSL_FILETYPE_PEM), 1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(cluster.node("server").port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    // The first four bytes read as a big-endian 8 and exactly eight bytes follow. The frame is
    // therefore complete, and the server has to judge its content instead of waiting for more.
    const char garbage[] = {0, 0, 0, 8, 1, 'n', 'o', 't', 'a', 'm', 's', 'g'};
    ASSERT_EQ(SSL_write(ssl, garbage, sizeof garbage), int(sizeof garbage));
    char c;
    // Blocks until the server acts. A result of 0 or less means that the connection ended or
    // failed, while a 1 would mean that the server had answered.
    EXPECT_LE(SSL_read(ssl, &c, 1), 0) << "the server closes this connection";
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    // Under TLS 1.3 a client's SSL_connect can succeed before the server has checked its
    // certificate, so this line, which names client2, is the proof that the key was accepted.
    EXPECT_TRUE(cluster.wait_for_text("server", "error.log", "malformed frame from peer client2"));
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), SUCCEED);
}

TEST_F(SignonNodesTest, AStoppedServerIsReconnectedAndKeepsItsBindings) {
    ASSERT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), SUCCEED);
    int ms = cluster.stop("server");
    // The stop time is in milliseconds, and a negative value means that the stop failed.
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 3000) << "a stopped node flushes and exits promptly";
    cluster.start("server");
    ASSERT_TRUE(cluster.wait_connected("client1", "server"));
    // Read before the next sign-on, which would write the binding again and hide its loss.
    json acct = cluster.ctl_json("server", "store get 4112,3 user_name=alice");
    EXPECT_EQ(acct["record"]["proc_uuid"], cluster.node("client1").fingerprint);
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), SUCCEED);
}

// The operator's seed decides: a changed password takes effect at the next start while the
// account keeps its binding, and `store delete` removes an account at once.
TEST_F(SignonNodesTest, AChangedSeedTakesEffectAndStoreDeleteRemovesTheAccount) {
    // This sign-on creates the binding that has to survive the change of seed.
    ASSERT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), SUCCEED);
    ASSERT_GE(cluster.stop("server"), 0);
    // Overwrites the seed file the server was configured with, while the server is down. Both the
    // password and the role change, so each can be checked on its own.
    std::ofstream(cluster.node("server").dir + "/seed0.json") << R"([{"type": 4112, "subtype": 3, "records": [
       {"user_name": "alice", "passwd": "changed", "role": 1}]}])";
    cluster.start("server");
    ASSERT_TRUE(cluster.wait_connected("client1", "server"));
    json acct = cluster.ctl_json("server", "store get 4112,3 user_name=alice");
    // The two fields come from different places: role 1 from the new seed, proc_uuid from the
    // sign-on before the restart. A start that simply replaced the record would lose the second.
    EXPECT_EQ(acct["record"]["role"], 1);
    EXPECT_EQ(acct["record"]["proc_uuid"], cluster.node("client1").fingerprint);
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), AUTHFAIL);
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "alice:changed")), SUCCEED);
    int rc = 0;
    json gone = cluster.ctl_json("server", "store delete 4112,3 user_name=alice", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(gone["ok"], true);
    // There is no restart between the delete and this sign-on, so the running server itself has to
    // see that the account is gone.
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "alice:changed")), NOUSER);
    cluster.ctl("server", "store delete 4112,3 user_name=alice", &rc);
    EXPECT_NE(rc, 0) << "nothing left to delete";
}

// A damaged store stops trustbusd with the problem named, until the operator starts it with
// --load-damaged-store.
TEST_F(SignonNodesTest, ADamagedStoreRefusesTheStartUntilTheOperatorAccepts) {
    // The server has to be down before its store file is cut to zero bytes, so that a running
    // process neither holds the file nor writes it again.
    ASSERT_GE(cluster.stop("server"), 0);
    const NodeProcess &server = cluster.node("server");
    std::filesystem::resize_file(server.dir + "/store.db", 0);
    // Run directly and not through the cluster, because this start is meant to end by itself and
    // its exit status and output are what is checked. The redirection brings the error text into
    // the same pipe.
    std::string cmd = bin("trustbusd") + " --config " + server.config + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The loop above reads until the process closes its output, so the text is whole before the
    // status is collected.
    int status = pclose(p);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first and a
    // crash cannot pass for status 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find("the store file is empty (0 bytes)"), std::string::npos) << out;
    EXPECT_NE(out.find("--load-damaged-store"), std::string::npos) << out;
    cluster.start("server", {"--load-damaged-store"});
    EXPECT_TRUE(cluster.wait_for_text("server", "error.log", "the store file is empty (0 bytes)"));
    ASSERT_TRUE(cluster.wait_connected("client1", "server"));
    // The emptied store held no account, so alice can sign on only because the seed was loaded
    // again.
    EXPECT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), SUCCEED) << "the seed is there";
}

// Does without the fixture, whose SetUp starts the server and waits for the link, while this test
// needs the client to run alone first.
TEST(SignonNodes, MessagesWaitForADownPeerWithinABound) {
    TempDir dir;
    Cluster cluster{dir};
    cluster.add("server", true);
    cluster.add("client1", false);
    cluster.configure({{"server", {"client1"}}, {"client1", {"server"}}},
                      {{"server", {"subject_binder", "signon_verifier"}}, {"client1", {"signon_client"}}},
                      {{"server", {kAccounts}}}, kRoutes, {{"server", {"server"}}, {"client1", {"client"}}},
                      {{"client1", R"({"network": {"queue_limit": 2}})"}});
    cluster.start("client1");  // the server is not up yet
    // Three requests against a limit of two, so exactly one is too many. A wait of 0 returns
    // without a result, and even the dropped request is answered with ok, so the drop shows only
    // in the log.
    for (int i = 0; i < 3; i++) {
        json r = cluster.command("client1", "login", "alice:secret", 0);
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
    }
    EXPECT_TRUE(cluster.wait_for_text("client1", "error.log", "queue for peer server is full (2 messages): message dropped"));
    cluster.start("server");
    // The two queued requests go out once the link is up, and their results come back.
    EXPECT_TRUE(cluster.wait_for_text("client1", "audit.log", "user alice login succeed!"));
    // The wait above ends at the first success. This pause gives the second time to arrive, and
    // also a third, should the dropped message have been kept after all.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string audit = cluster.file("client1", "audit.log");
    size_t n = 0;
    // Counts the matches. Stepping at forward by one keeps find from returning the same match for
    // ever.
    for (size_t at = 0; (at = audit.find("login succeed!", at)) != std::string::npos; at++) n++;
    EXPECT_EQ(n, 2u);
}

TEST_F(SignonNodesTest, WatchShowsEveryMessageThatEndsItsRoute) {
    std::string out = dir.file("watch.txt");
    // The shell puts watch in the background and prints its process id. As watch writes to the
    // file, the pipe carries only that id, and pclose returns while watch still runs.
    std::string cmd = bin("trustbusctl") + " --node " + cluster.node("client1").dir + " watch > " + out + " 2>&1 & echo $!";
    FILE *p = popen(cmd.c_str(), "r");
    char pid[32] = {0};
    ASSERT_NE(fgets(pid, sizeof pid, p), nullptr);
    pclose(p);
    // Watch needs time to attach before the sign-on, or the message could end its route unseen.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(ended_return_code(cluster.command("client1", "login", "alice:secret")), SUCCEED);
    bool seen = false;
    // Polls for up to 100 times 20 ms, about two seconds, because watch writes the file from
    // another process.
    for (int i = 0; i < 100 && !seen; i++) {
        seen = read_file(out).find("\"return_code\":1") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stopped before the checks that can return early, so a failed assert below does not leave
    // watch running.
    kill(atoi(pid), SIGTERM);
    EXPECT_TRUE(seen) << read_file(out);
    // Watch writes one JSON object to a line, so the text up to the first newline parses by
    // itself.
    json line = json::parse(read_file(out).substr(0, read_file(out).find('\n')));
    EXPECT_EQ(line["route"], "signon");
    struct stat st {};
    ASSERT_EQ(stat((cluster.node("client1").dir + "/control.sock").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions alone to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the control socket is the owner's only";
    int rc = 0;
    std::string help = cluster.ctl("client1", "store --help", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(help.find("every stored record of a kind"), std::string::npos) << help;
}
