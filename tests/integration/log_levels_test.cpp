// What went as it should is written at the level "notice", not as an error: a link that came
// up, a node that started, log files opened again; a link that went down is a warning.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "cluster.h"

using namespace tbtest;

TEST(LogLevels, AGoodLinkAStartedNodeAndAReopenedLogAreNotices) {
    TempDir dir;
    Cluster cluster(dir);
    cluster.add("server", true);
    cluster.add("client", false);
    cluster.configure({{"server", {"client"}}, {"client", {"server"}}},
                      {{"server", {"subject_binder", "signon_verifier"}}, {"client", {"signon_client"}}}, {}, routes_file({kSignOnRoute}),
                      {{"server", {"server"}}, {"client", {"client"}}});
    cluster.start("server");
    cluster.start("client");
    ASSERT_TRUE(cluster.wait_connected("client", "server"));
    const std::string stamp = R"(\d{4}-\d\d-\d\dT[\d:.]+Z )";
    struct Line {
        const char *what;
        std::string pattern;
    } lines[] = {
        {"the link up", "NOTICE host: trustbus: peer client connected \\(127\\.0\\.0\\.1"},
        {"the node started", "NOTICE host: trustbus: node server running \\(pid "},
        {"the logs reopened", "NOTICE host: trustbus: SIGHUP: log files opened again"},
        {"the link down", "WARNING host: trustbus: peer client disconnected"},
    };
    ::kill(cluster.node("server").pid, SIGHUP);
    ASSERT_TRUE(cluster.wait_for_text("server", "error.log", "opened again"));
    ASSERT_GE(cluster.stop("client"), 0);
    ASSERT_TRUE(cluster.wait_for_text("server", "error.log", "disconnected"));
    std::string log = cluster.file("server", "error.log");
    for (const Line &l : lines) EXPECT_TRUE(std::regex_search(log, std::regex(stamp + l.pattern))) << l.what << ":\n" << log;
    EXPECT_FALSE(std::regex_search(log, std::regex("ERROR host: trustbus: (peer client connected|SIGHUP|node server running)")))
        << log;
}
