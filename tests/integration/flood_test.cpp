// A server node under floods: tens of thousands of connect-and-close attempts, thousands of
// held half-open connections, a frame claiming the largest record count. The node stays up
// within a stated memory bound, each kind of refusal is a counted line rather than a line per
// attempt, and a legitimate sign-on still answers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "cluster.h"
#include "network/wire.h"
#include "rogue_peer.h"

using namespace tbtest;
using nlohmann::json;

namespace {


// Closes with a reset, so that tens of thousands of closes leave no ports in TIME_WAIT for
// the tests running beside this one.
void reset_close(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// A TCP connection to 127.0.0.1:`port` from `source` (an address of 127.0.0.0/8), begun and
// not waited for, as a flood holds them. -1 when it could not be begun.
int dial_from(const std::string &source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection to a control socket, or -1.
int dial_control(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The answer to one GET of the metrics port: what came before the responder closed, or
// before nothing came for `ms`.
std::string scrape(int port, int ms) {
    int fd = dial_loopback(port);
    if (fd < 0) return "";
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
    std::string answer;
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    }
    close(fd);
    return answer;
}

size_t count_lines(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

}  // namespace

class FloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        ASSERT_TRUE(cluster.lay_out_demo());
        rogue = std::make_unique<RoguePeer>(dir.file("rogue.key"), TB_FORMATS_DIR, dir.file("demo/routes.json"));
        json server = json::parse(read_file(dir.file("demo/server.json")));
        server["network"]["peers"].push_back(
            {{"name", "client-2"}, {"roles", {"client-2"}}, {"fingerprint", rogue->fingerprint_hex()}});
        server["network"]["handshake_timeout_ms"] = 1000;
        tune(server);
        std::ofstream(dir.file("demo/server.json")) << server.dump(2);
        port = cluster.demo_port();
        ASSERT_TRUE(cluster.start_demo());
    }
    // What a test changes in the server's configuration before it starts.
    virtual void tune(json &) {}
    int sign_on() {
        json r = cluster.command("client", "login", "alice:alice-pass", 10);
        return r.contains("ended") ? r["ended"]["records"][0]["return_code"].get<int>() : -1;
    }
    TempDir dir;
    Cluster cluster{dir};
    std::unique_ptr<RoguePeer> rogue;
    int port = 0;
};

TEST_F(FloodTest, TheServerStaysUpWithinItsBoundsAndStillSignsOn) {
    ASSERT_EQ(sign_on(), 1);
    pid_t server = cluster.node("server").pid;
    long before = rss_kib(server);
    ASSERT_GT(before, 0);
    ASSERT_TRUE(rogue->connect(port));

    // Connect and close, as fast as the loopback takes them.
    int refused_dials = 0;
    for (int i = 0; i < 20000; i++) {
        int fd = dial_loopback(port);
        if (fd < 0) {
            refused_dials++;
            continue;
        }
        reset_close(fd);
    }
    EXPECT_LT(refused_dials, 2000);

    // Held half-open: a TCP connection that never begins its handshake.
    std::vector<int> held;
    for (int i = 0; i < 3000; i++)
        if (int fd = dial_loopback(port); fd >= 0) held.push_back(fd);
    EXPECT_GT(held.size(), 2000u);

    // A frame that claims 65,535 records, from a pinned peer that connected before the flood.
    // An empty message's frame, with the record count it ends on made the largest there is.
    tb::Message empty(576, 2);
    std::string payload = tb::encode_frame(empty, rogue->routes()).substr(tb::kFrameHeader);
    payload.resize(payload.size() - 4);  // the record and expansion counts
    uint16_t records = 65535;
    payload.append(reinterpret_cast<const char *>(&records), 2);
    rogue->send_payload(payload);
    EXPECT_TRUE(cluster.wait_for_text("server", "error.log", "65535 records, more than the bound of 256: connection closed"));

    // The control socket: connect and close, and clients that connect and say nothing.
    std::string control = cluster.node("server").dir + "/control.sock";
    for (int i = 0; i < 20000; i++)
        if (int fd = dial_control(control); fd >= 0) close(fd);
    std::vector<int> silent;  // fewer than the control socket's bound on clients
    for (int i = 0; i < 200; i++)
        if (int fd = dial_control(control); fd >= 0) silent.push_back(fd);
    int rc = -1;
    cluster.ctl("server", "status", &rc);
    EXPECT_EQ(rc, 0) << "status answers while the control socket is flooded";
    for (int fd : silent) close(fd);

    EXPECT_EQ(sign_on(), 1) << "a legitimate sign-on answers during the flood";
    for (int fd : held) reset_close(fd);

    long after = rss_kib(server);
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kBoundKiB = 512 * 1024;  // ASan's quarantine holds on to what was freed
#else
    constexpr long kBoundKiB = 64 * 1024;
#endif
    EXPECT_LT(after - before, kBoundKiB) << "KiB grown: " << after - before;
    EXPECT_EQ(kill(server, 0), 0) << "the server is up";
    std::string log = cluster.file("server", "error.log");
    // Thousands of refusals, each kind a handful of counted lines.
    EXPECT_GE(count_lines(log, "handshakes from that address are pending"), 1u);
    EXPECT_LE(count_lines(log, "handshakes from that address are pending"), 10u);
    EXPECT_LE(count_lines(log, "TLS handshake with"), 10u);
    EXPECT_LT(log.size(), 64u * 1024) << "the log stays small";
    if (HasFailure()) ADD_FAILURE() << "server log:\n" << log << "client log:\n" << cluster.file("client", "error.log");
}

// Connections that are held and say nothing take no slot that someone with a claim to it
// needs: a pinned peer that reconnects, a scrape of the metrics, the operator's command.
class HeldConnectionsTest : public FloodTest {
protected:
    void tune(json &server) override {
        server["network"]["max_connections"] = 2048;        // fewer than the flood below holds
        server["network"]["handshake_timeout_ms"] = 60000;  // held for as long as the test runs
        metrics_port = free_port();
        server["metrics_port"] = metrics_port;
    }
    int metrics_port = 0;
};

TEST_F(HeldConnectionsTest, WhoHasAClaimIsServedPastHeldConnections) {
    std::string control = cluster.node("server").dir + "/control.sock";
    struct Row {
        const char *name;
        std::function<std::vector<int>()> hold;
        std::function<void()> served;
    };
    Row rows[] = {
        {"half-open connections from 270 addresses of 27 networks, while a pinned peer reconnects",
         [&] {
             std::vector<int> fds;
             for (int net = 1; net <= 27; net++)
                 for (int host = 1; host <= 10; host++)
                     for (int i = 0; i < 10; i++)
                         if (int fd = dial_from("127.0." + std::to_string(net) + "." + std::to_string(host), port);
                             fd >= 0)
                             fds.push_back(fd);
             EXPECT_GT(fds.size(), 2048u);
             // The server has taken in more than its handshakes' share: the oldest give way.
             EXPECT_TRUE(cluster.wait_for_text("server", "error.log", "closed to make room"));
             return fds;
         },
         [&] {
             for (int i = 0; i < 11; i++) {
                 SCOPED_TRACE("reconnect " + std::to_string(i));
                 ASSERT_TRUE(rogue->connect(port));
                 rogue->send(sign_on_request("bob", "bob-pass", *rogue, uint64_t(i + 1)));
                 auto answer = rogue->receive(10000);
                 ASSERT_NE(answer, nullptr) << "the pinned peer's link was not taken in";
                 EXPECT_EQ(rogue->record_json(*answer, 0)["return_code"], 1);
             }
         }},
        {"idle connections on the metrics port, while it is scraped",
         [&] {
             std::vector<int> fds;
             for (int i = 0; i < 50; i++)
                 if (int fd = dial_from("127.0.0.1", metrics_port); fd >= 0) fds.push_back(fd);
             EXPECT_EQ(fds.size(), 50u);
             return fds;
         },
         [&] {
             // Well within the time the idle ones have to send a request: they still hold on.
             for (int i = 0; i < 3; i++) {
                 std::string answer = scrape(metrics_port, 1500);
                 EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK", 0), 0u) << answer;
                 EXPECT_NE(answer.find("trustbus_peer_handovers{"), std::string::npos);
             }
         }},
        {"idle control-socket connections of the node's own user, while the operator asks",
         [&] {
             std::vector<int> fds;
             for (int i = 0; i < 300; i++)
                 if (int fd = dial_control(control); fd >= 0) fds.push_back(fd);
             EXPECT_EQ(fds.size(), 300u);
             return fds;
         },
         [&] {
             int rc = -1;
             json status = cluster.ctl_json("server", "status", &rc);
             EXPECT_EQ(rc, 0);
             EXPECT_TRUE(status.is_object() && status.value("node", "") == "server") << status.dump();
         }},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<int> held = row.hold();
        row.served();
        for (int fd : held) reset_close(fd);
    }
    EXPECT_EQ(sign_on(), 1) << "the honest client's link stayed up through all of it";
    if (HasFailure()) ADD_FAILURE() << "server log:\n" << cluster.file("server", "error.log").substr(0, 8000);
}

// A server that pins thousands of client nodes spends a descriptor on each one connected, not
// on each one pinned, and their links coming up are counted lines, not a line each.
TEST(ManyPeers, PinnedPeersCostNoDescriptorsAndTheirLinksFewLines) {
    constexpr int kPinned = 3000, kConnecting = 100;
    TempDir dir;
    Cluster cluster(dir);
    ASSERT_TRUE(cluster.lay_out_demo());
    json server = json::parse(read_file(dir.file("demo/server.json")));
    std::vector<std::unique_ptr<RoguePeer>> clients;
    for (int i = 0; i < kPinned; i++) {
        std::string fingerprint;
        if (i < kConnecting) {
            clients.push_back(std::make_unique<RoguePeer>(dir.file("c" + std::to_string(i) + ".key"), TB_FORMATS_DIR,
                                                          dir.file("demo/routes.json")));
            fingerprint = clients.back()->fingerprint_hex();
        } else {
            char hex[65];
            snprintf(hex, sizeof hex, "%064x", i);  // a key nobody holds
            fingerprint = hex;
        }
        server["network"]["peers"].push_back(
            {{"name", "c" + std::to_string(i)}, {"roles", {"c" + std::to_string(i)}}, {"fingerprint", fingerprint}});
    }
    std::ofstream(dir.file("demo/server.json")) << server.dump(1);
    cluster.adopt("server", dir.file("demo/server"), dir.file("demo/server.json"));
    cluster.start("server");
    pid_t pid = cluster.node("server").pid;
    ASSERT_GT(pid, 0);
    auto descriptors = [pid] {
        size_t n = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            n++;
        return n;
    };
    size_t idle = descriptors();
    EXPECT_LT(idle, 200u) << "descriptors of a server pinning " << kPinned << " peers, none connected";

    auto began = std::chrono::steady_clock::now();
    for (auto &c : clients) ASSERT_TRUE(c->connect(cluster.demo_port()));
    bool all_up = false;
    for (int i = 0; i < 1500 && !all_up; i++) {
        all_up = cluster.ctl_json("server", "status").value("connected", 0) >= kConnecting;
        if (!all_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(all_up);
    EXPECT_LT(descriptors(), idle + kConnecting + 50);
    // The first line, then at most one for each 10 s interval the links took to come up.
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    std::string log = cluster.file("server", "error.log");
    EXPECT_GE(count_lines(log, " connected ("), 1u);
    EXPECT_LE(count_lines(log, " connected ("), size_t(2 + took / 10)) << log.substr(0, 4000);
}
