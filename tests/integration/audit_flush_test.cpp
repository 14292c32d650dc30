// A node's audit events reach its file whole however it ends: every event a module wrote while
// the node was told to stop (SIGTERM), and every event written before a module crashed, each
// line as the log writes it, in the order the module wrote them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cluster.h"

using namespace tbtest;
using nlohmann::json;

namespace {

const char *kRoutes = R"({"routes": [
  {"name": "probe-road", "start": {"from": "ctl", "kind": [576, 4]},
   "steps": [{"module": "forwarder1", "node": "solo"}, {"module": "crash_probe", "node": "solo"}]}]})";

// The numbers of the probe's events in the audit log, in the file's order; each line must be
// the JSON object the log writes for it, byte for byte.
std::vector<int> probe_numbers(const std::string &log) {
    std::vector<int> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"event\":\"probe\"") == std::string::npos) continue;
        json j = json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object() && j.dump() == line) << line;
        if (!j.is_object()) continue;
        EXPECT_EQ(j.value("module", ""), "crash_probe");
        EXPECT_EQ(j.value("node", ""), "solo");
        EXPECT_EQ(j.value("user", ""), "tester");
        EXPECT_EQ(j.value("outcome", ""), "written");
        out.push_back(j.value("n", -1));
    }
    return out;
}

void expect_all_in_order(const std::vector<int> &numbers, int count) {
    ASSERT_EQ(numbers.size(), size_t(count));
    for (int i = 0; i < count; i++)
        if (numbers[size_t(i)] != i) {
            ADD_FAILURE() << "line " << i << " holds event " << numbers[size_t(i)];
            return;
        }
}

void start_solo(Cluster &cluster) {
    cluster.add("solo", false);
    cluster.configure({}, {{"solo", {"forwarder1", "crash_probe"}}}, {}, kRoutes, {},
                      {{"solo", json{{"log_format", "json"}}.dump()}});
    cluster.start("solo");
}

}  // namespace

TEST(AuditFlush, EveryEventWrittenWhileTheNodeStopsIsInTheFile) {
    constexpr int kEvents = 30000;
    TempDir dir;
    Cluster cluster(dir);
    start_solo(cluster);
    std::thread writer([&] { cluster.ctl("solo", "cmd audit " + std::to_string(kEvents) + " --wait 30"); });
    // SIGTERM while the module is writing, its buffer full of events not yet written. The
    // node ends once the module's handler has (a sanitizer's build takes its time).
    EXPECT_TRUE(cluster.wait_for_text("solo", "audit.log", "\"n\":100,"));
    pid_t pid = cluster.node("solo").pid;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    EXPECT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120000)) << "the node did not stop";
    cluster.node("solo").pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    writer.join();
    expect_all_in_order(probe_numbers(cluster.file("solo", "audit.log")), kEvents);
}

TEST(AuditFlush, EveryEventWrittenBeforeACrashIsInTheFileBeforeTheReport) {
    struct rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    constexpr int kEvents = 5000;
    TempDir dir;
    Cluster cluster(dir);
    start_solo(cluster);
    pid_t pid = cluster.node("solo").pid;
    ASSERT_GT(pid, 0);
    cluster.ctl("solo", "cmd audit_segv " + std::to_string(kEvents) + " --wait 5");
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 15000)) << "the node did not die";
    cluster.node("solo").pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    expect_all_in_order(probe_numbers(cluster.file("solo", "audit.log")), kEvents);
    EXPECT_NE(cluster.file("solo", "error.log").find("crashed: signal 11"), std::string::npos);
}
