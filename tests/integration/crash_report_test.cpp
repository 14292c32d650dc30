// A module that crashes takes its node down, and the node says why before it dies: the
// signal and its cause, the thread and the module, the kind, route and step of the message the
// module was handling, and a backtrace down to the module's faulting function, in the error
// log's own format. The node then dies of that signal, as a supervisor expects.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "cluster.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// The road to the crashing module `module`, through a forwarder.
std::string crash_road(const std::string &module) {
    return R"({"routes": [{"name": "crash-road", "start": {"from": "ctl", "kind": [576, 4]},
   "steps": [{"module": "forwarder1", "node": "solo"}, {"module": ")" + module + R"(", "node": "solo"}]}]})";
}

// Waits for the process to end; its wait status, or -1 when it did not end within 15 s.
int wait_exit(pid_t pid) {
    for (int i = 0; i < 1500; i++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace

TEST(CrashReport, ACrashingModuleIsNamedWithItsMessageAndBacktraceBeforeTheNodeDies) {
    struct rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // the node's core file is not the point here
    struct Case {
        const char *command;
        const char *module;
        const char *log_format;
        int signal;
        std::vector<std::string> said;
    } cases[] = {
        {"segv", "crash_probe", "text", SIGSEGV,
         {"FATAL crash_probe: trustbusd: node solo crashed: signal 11 (SIGSEGV, address not mapped) at address 0x10 "
          "on thread 'crash_probe' of module crash_probe",
          "trustbusd: module crash_probe was handling a message (576, 4) of route 'crash-road' at step 1, trace ",
          "trustbusd: backtrace, the faulting frame first:", "  #0 0x", "proc_crash_probe_cmd+0x",
          "crash_probe_start+0x", "libcrash_probe.so", "trustbusd: node solo ends with signal 11"}},
        {"abort", "crash_probe", "json", SIGABRT,
         {"trustbusd: node solo crashed: signal 6 (SIGABRT, aborted) on thread 'crash_probe' of module crash_probe",
          "of route 'crash-road' at step 1", "crash_probe_fault", "trustbusd: node solo ends with signal 6"}},
        // Run on the forwarder's thread, the module that crashed is still the one named, with
        // the message it was handed.
        {"abort", "crash_inline", "json", SIGABRT,
         {"on thread 'forwarder1' of module crash_inline",
          "trustbusd: module crash_inline was handling a message (576, 4) of route 'crash-road' at step 1, trace ",
          "crash_probe_fault", "trustbusd: node solo ends with signal 6"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.command);
        TempDir dir;
        Cluster cluster(dir);
        cluster.add("solo", false);
        cluster.configure({}, {{"solo", {"forwarder1", c.module}}}, {}, crash_road(c.module), {},
                          {{"solo", json{{"log_format", c.log_format}}.dump()}});
        cluster.start("solo");
        pid_t pid = cluster.node("solo").pid;
        ASSERT_GT(pid, 0);
        int rc = 0;
        cluster.ctl("solo", std::string("cmd ") + c.command + " --wait 5", &rc);
        int status = wait_exit(pid);
        cluster.node("solo").pid = -1;
        ASSERT_NE(status, -1) << "the node did not die";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;

        std::string log = cluster.file("solo", "error.log");
        for (const std::string &part : c.said) EXPECT_NE(log.find(part), std::string::npos) << part << " in:\n" << log;
        std::vector<std::string> report = lines_of(log, "fatal");
        if (std::string(c.log_format) == "json") {
            ASSERT_GE(report.size(), 5u) << log;
            for (const std::string &line : report) {
                json j = json::parse(line, nullptr, false);
                EXPECT_TRUE(j.is_object()) << "not a JSON line: " << line;
                EXPECT_EQ(j.value("level", ""), "fatal");
                EXPECT_EQ(j.value("module", ""), c.module);
                EXPECT_NE(j.value("time", "").find('T'), std::string::npos);
            }
        }
        // The frame that faulted comes first (the module's own code for a fault, libc's for
        // an abort): the handler's own frames are left out.
        size_t first = log.find("  #0 0x");
        ASSERT_NE(first, std::string::npos) << log;
        std::string frame0 = log.substr(first, log.find('\n', first) - first);
        if (c.signal == SIGSEGV) {
            EXPECT_NE(frame0.find("libcrash_probe.so"), std::string::npos) << frame0;
        }
        EXPECT_EQ(log.find("on_fatal_signal"), std::string::npos) << log;
    }
}
