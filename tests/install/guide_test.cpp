// The operator guide's road, run as docs/operator.md prints it: install, the trustbus user,
// a server and two clients (keys, pins, seed), check, start, approve the clients' quote keys,
// sign on, quote, read a file; then a second server on a PostgreSQL store shared with the
// first (server-a's records migrated into it), a read that fails over from the server a client
// uses to the other, and a client's store backed up and restored. tests/install/guide_road.sh runs the page's `sh` blocks in
// namespaces of their own (overlays over /etc, /var and /usr/local, a loopback of their own),
// so the commands run unchanged and the host keeps nothing of them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "test_node.h"

using namespace tbtest;
using nlohmann::json;

namespace {

int run(const std::string &cmd, std::string &out) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The install prefix the build was configured with.
std::string install_prefix() {
    std::ifstream cache(std::string(TB_BUILD_DIR) + "/CMakeCache.txt");
    for (std::string line; std::getline(cache, line);)
        if (line.rfind("CMAKE_INSTALL_PREFIX:", 0) == 0) return line.substr(line.find('=') + 1);
    return "";
}

// The text between a "-- NAME" line of the road's epilogue and the next such line.
std::string section(const std::string &out, const std::string &name) {
    size_t at = out.find("\n-- " + name + "\n");
    if (at == std::string::npos) return "";
    at += name.size() + 5;
    size_t end = out.find("\n-- ", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(Guide, TheOperatorsRoadRunsAsPrinted) {
    if (geteuid() != 0) GTEST_SKIP() << "the guide's road installs and runs as root (in namespaces of its own)";
    if (install_prefix() != "/usr/local")
        GTEST_SKIP() << "the guide installs to /usr/local; this build installs to " << install_prefix();
    TempDir dir;
    std::string out;
    int rc = run("unshare --mount --net --ipc --pid --fork --mount-proc bash '" + std::string(TB_SOURCE_DIR) +
                     "/tests/install/guide_road.sh' '" + TB_SOURCE_DIR + "' '" + TB_BUILD_DIR + "' '" + dir.path() + "'",
                 out);
    if (rc == 77 || out.find("unshare failed") != std::string::npos)
        GTEST_SKIP() << "this machine does not let the road run in namespaces of its own:\n" << out;
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("== road status 0"), std::string::npos);

    // Each step answered as the guide says it does.
    const std::string road = out.substr(0, out.find("== road status"));
    EXPECT_EQ(count(road, "are in order"), 3u + 4u) << "check passes on every node, before and after server-b joins";
    // And the units ran it too, before each start (ExecStartPre).
    EXPECT_NE(section(out, "/run/fake-systemd/trustbusd@server-b.service.pre.log").find("are in order"),
              std::string::npos) << out;
    EXPECT_EQ(count(out, ": approved\n"), 2u) << out;
    EXPECT_EQ(count(out, ": already approved\n"), 2u) << "the approvals came over with server-a's records:\n" << out;
    EXPECT_NE(out.find("migrated "), std::string::npos) << out;
    EXPECT_EQ(out.find("is an SQLite store file"), std::string::npos) << "nothing was left behind unread:\n" << out;
    EXPECT_NE(out.find("\"records\": "), std::string::npos) << "client-2's store was backed up:\n" << out;
    EXPECT_EQ(count(out, "\"return_info\": \"login succeed!\""), 2u) << out;
    std::regex verdict(R"(\{"pcr_index":8,"verify_result":[01]\})");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), verdict), std::sregex_iterator()), 3)
        << "both clients' quotes verified by server-a, and client-1's by server-b";
    EXPECT_EQ(count(out, R"({"filename":"readme.txt","data_size":6})"), 2u)
        << "alice read the file, and again with the server client-1 used stopped";
    EXPECT_NE(out.find(R"(+ used=server-)"), std::string::npos);
    size_t used = out.find("+ used=server-");
    if (used != std::string::npos) {
        std::string stopped = out.substr(used + 7, 8), other = stopped == "server-a" ? "server-b" : "server-a";
        EXPECT_NE(out.find(R"({"peer":")" + other + R"(","up":true})"), std::string::npos)
            << "client-1 moved to " << other << " when " << stopped << " stopped";
    }

    // And left the deployment as the guide describes it.
    json nodes = json::parse(section(out, "server-a nodes"), nullptr, false);
    ASSERT_TRUE(nodes.is_array()) << section(out, "server-a nodes");
    ASSERT_EQ(nodes.size(), 2u);
    for (const json &n : nodes) {
        EXPECT_EQ(n.value("key", ""), "approved") << n.dump();
        EXPECT_EQ(n.value("standing", ""), "good") << n.dump();
    }
    for (const char *client : {"client-1", "client-2"}) {
        json status = json::parse(section(out, std::string(client) + " status"), nullptr, false);
        EXPECT_EQ(status.value("connected", 0), 2) << client << ": linked to both servers";
        EXPECT_EQ(status["roles"]["server"].value("up", false), true) << client;
    }
}
