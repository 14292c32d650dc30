// A server on one and on several network event loops: many pinned peers at once, each one's
// frames back in the order it sent them while another peer's link closes and comes back, the
// handshake bounds held over all loops together, and a stop with every link open.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "cluster.h"
#include "rogue_peer.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// A road a client begins on the server, whose last step is back on the client: each request
// comes back to the peer that sent it, through one single-instance module, in its order.
const char *const kEchoRoute =
    R"({"name": "echo", "start": {"from": "ctl", "kind": [576, 4], "cmd": "echo", "node": "client"},
   "steps": [{"module": "forwarder1", "node": "server"}, {"module": "forwarder2", "node": "client"}]})";

constexpr int kPeers = 12;
constexpr int kPerBatch = 300;
constexpr int kAddressBound = 2;

RogueMessage echo_request(const RoguePeer &peer, uint64_t trace) {
    RogueMessage m{576, 4, {{{"name", "echo"}, {"return_value", std::to_string(trace)}}}, {}, "echo", 0,
                   peer.fingerprint()};
    m.trace = trace;
    return m;
}

// Sends `count` requests with traces from `first` on, then reads as many answers: true when
// each came back, in the order sent.
bool echo_in_order(RoguePeer &peer, uint64_t first, int count, std::string &why) {
    for (int i = 0; i < count; i++) peer.send(echo_request(peer, first + uint64_t(i)));
    for (int i = 0; i < count; i++) {
        auto m = peer.receive(15000);
        if (!m) {
            why = "answer " + std::to_string(i) + " of " + std::to_string(count) + " did not come";
            return false;
        }
        if (m->route.trace != first + uint64_t(i)) {
            why = "answer " + std::to_string(i) + " has trace " + std::to_string(m->route.trace) + ", expected " +
                  std::to_string(first + uint64_t(i));
            return false;
        }
    }
    return true;
}

// The server's threads named after the network's loops.
int network_threads(pid_t pid) {
    int n = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string name = read_file(task.path().string() + "/comm");
        if (name.rfind("network", 0) == 0) n++;
    }
    return n;
}

}  // namespace

class NetworkLoopsTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // a link the server closed fails the test, not the process
        cluster.add("server", true);
        // The rogues read the routes file as they are made: it is written first.
        std::ofstream(dir.file("routes.json")) << routes_file({kEchoRoute});
        json peers = json::array();
        for (int i = 0; i < kPeers; i++) {
            clients.push_back(std::make_unique<RoguePeer>(dir.file("c" + std::to_string(i) + ".key"), TB_FORMATS_DIR,
                                                          dir.file("routes.json")));
            peers.push_back({{"name", "c" + std::to_string(i)},
                             {"roles", {"client"}},
                             {"fingerprint", clients.back()->fingerprint_hex()}});
        }
        json network{{"loops", GetParam()},
                     {"max_handshakes_per_address", kAddressBound},
                     {"handshake_timeout_ms", 60000},
                     {"peers", peers}};
        cluster.configure({}, {{"server", {"forwarder1"}}}, {}, routes_file({kEchoRoute}), {{"server", {"server"}}},
                          {{"server", json{{"network", network}}.dump()}});
        cluster.start("server");
        // One at a time: a client is through its handshake before the server has counted it
        // done, and the address's bound is small.
        for (size_t i = 0; i < clients.size(); i++) {
            ASSERT_TRUE(clients[i]->connect(cluster.node("server").port)) << cluster.file("server", "error.log");
            ASSERT_TRUE(wait_until(
                [&] { return cluster.ctl_json("server", "status").value("connected", 0) == int(i) + 1; }))
                << cluster.file("server", "error.log");
        }
    }

    TempDir dir;
    Cluster cluster{dir};
    std::vector<std::unique_ptr<RoguePeer>> clients;
};

// Every peer at once, each on its own thread; meanwhile the first one's link is closed and
// dialled again, again and again, on whichever loop is its.
TEST_P(NetworkLoopsTest, EachPeersFramesKeepTheirOrderWhileAnotherLinkCloses) {
    EXPECT_EQ(network_threads(cluster.node("server").pid), GetParam());
    std::vector<std::string> faults(kPeers);
    std::vector<std::thread> senders;
    for (int i = 1; i < kPeers; i++)
        senders.emplace_back([&, i] {
            for (int batch = 0; batch < 3 && faults[size_t(i)].empty(); batch++)
                echo_in_order(*clients[size_t(i)], uint64_t(batch * kPerBatch + 1), kPerBatch, faults[size_t(i)]);
        });
    for (int round = 0; round < 5 && faults[0].empty(); round++) {
        if (!clients[0]->connect(cluster.node("server").port)) faults[0] = "reconnect refused";
        else echo_in_order(*clients[0], uint64_t(round * 10 + 1), 10, faults[0]);
    }
    for (auto &t : senders) t.join();
    for (int i = 0; i < kPeers; i++) EXPECT_EQ(faults[size_t(i)], "") << "peer c" << i;
    EXPECT_EQ(cluster.ctl_json("server", "status").value("connected", 0), kPeers);
    if (HasFailure()) ADD_FAILURE() << cluster.file("server", "error.log").substr(0, 6000);
}

// Connections from one address that never begin their handshake: however the accepts spread
// over the loops, the server holds only the address's bound of them and closes the rest.
TEST_P(NetworkLoopsTest, TheHandshakeBoundHoldsOverAllLoops) {
    constexpr int kDialled = 8;
    std::vector<int> fds;
    for (int i = 0; i < kDialled; i++) {
        int fd = dial_loopback(cluster.node("server").port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    auto open_count = [&] {
        int open = 0;
        for (int fd : fds) {
            char b;
            ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) open++;
        }
        return open;
    };
    EXPECT_TRUE(wait_until([&] { return open_count() == kAddressBound; })) << open_count() << " held";
    // The held ones stay; a pinned peer's established link is no handshake and is untouched.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(open_count(), kAddressBound);
    std::string why;
    EXPECT_TRUE(echo_in_order(*clients[1], 1, 20, why)) << why;
    for (int fd : fds) close(fd);
    EXPECT_NE(cluster.file("server", "error.log").find("handshakes from that address are pending, the bound"),
              std::string::npos);
}

// A stop with every link open and frames on their way: each loop sends what it holds, the
// node exits within its shutdown bound and says nothing went wrong on the way.
TEST_P(NetworkLoopsTest, AStopWithEveryLinkOpenEndsCleanly) {
    for (int i = 0; i < kPeers; i++)
        for (int n = 0; n < 50; n++) clients[size_t(i)]->send(echo_request(*clients[size_t(i)], uint64_t(n + 1)));
    int ms = cluster.stop("server");
    EXPECT_GE(ms, 0) << "the server did not exit";
    for (auto &c : clients) {
        while (c->receive(200)) {
        }
        EXPECT_FALSE(c->open()) << "a link outlived the node";
    }
    std::string err = cluster.file("server", "stderr.log");
    EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err.substr(0, 4000);
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Loops, NetworkLoopsTest, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int> &info) { return "x" + std::to_string(info.param); });
