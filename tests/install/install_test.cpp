// The installed layout: `cmake --install` into a temporary prefix, then what an operator and a
// module author use from there alone: binaries and modules that find their libraries from
// where they lie, the systemd unit, the CMake package and the template module, built out of
// tree and run in a node both through the embedding API and by the installed trustbusd.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "test_node.h"

using namespace tbtest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs a shell command; returns its exit code, with standard output and error in `out`.
int run(const std::string &cmd, std::string *out = nullptr) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh install of this build.
struct Install {
    TempDir dir;
    std::string prefix = dir.file("prefix");
    Install() {
        std::string out;
        int rc = run(std::string("'") + TB_CMAKE + "' --install '" + TB_BUILD_DIR + "' --prefix '" + prefix + "'", &out);
        if (rc != 0) ADD_FAILURE() << "cmake --install failed:\n" << out;
    }
    std::string path(const std::string &rel) const { return prefix + "/" + rel; }
};

bool is_elf(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return in.gcount() == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// The compiler and flags of this build, so the example links with what the install holds
// (a sanitizer build's libraries need the sanitizer in the example too).
std::string example_cmake_args() {
    std::string args = std::string(" -G '") + TB_GENERATOR + "' -DCMAKE_C_COMPILER='" + TB_C_COMPILER +
                       "' -DCMAKE_CXX_COMPILER='" + TB_CXX_COMPILER + "'";
    std::string sanitize = TB_SANITIZE_FLAGS;
    if (!sanitize.empty())
        args += " -DCMAKE_C_FLAGS='" + sanitize + "' -DCMAKE_CXX_FLAGS='" + sanitize +
                "' -DCMAKE_EXE_LINKER_FLAGS='" + sanitize + "' -DCMAKE_SHARED_LINKER_FLAGS='" + sanitize +
                "' -DTRUSTBUS_MODULE_ALLOW_UNDEFINED=ON";
    return args;
}

// A datagram socket standing in for systemd's notification socket.
struct NotifySocket {
    int fd = -1;
    std::string path;
    explicit NotifySocket(const std::string &p) : path(p) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << path;
    }
    ~NotifySocket() { close(fd); }
    // The next notification, or "" when none came within `ms`.
    std::string next(int ms = 30000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return "";
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
};

// One request on a node's control socket, one answer line.
json control(const std::string &socket_path, const json &req) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return json();
    }
    std::string line = req.dump() + "\n";
    (void)!write(fd, line.data(), line.size());
    std::string answer;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    close(fd);
    return json::parse(answer, nullptr, false);
}

bool wait_for_file(const std::string &path, int ms = 15000) {
    for (int i = 0; i < ms / 10; i++) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(Install, EveryInstalledBinaryAndModuleFindsItsLibrariesFromWhereItLies) {
    Install install;
    int elf_files = 0;
    for (const char *top : {"bin", "lib"})
        for (const auto &e : fs::recursive_directory_iterator(install.path(top))) {
            if (!e.is_regular_file() || e.is_symlink() || !is_elf(e.path())) continue;
            elf_files++;
            std::string dyn;
            ASSERT_EQ(run("readelf -d '" + e.path().string() + "'", &dyn), 0) << dyn;
            EXPECT_EQ(dyn.find(TB_BUILD_DIR), std::string::npos) << e.path() << " points into the build:\n" << dyn;
            std::istringstream lines(dyn);
            for (std::string line; std::getline(lines, line);) {
                auto at = line.find("runpath: [");
                if (at == std::string::npos) at = line.find("rpath: [");
                if (at == std::string::npos) continue;
                std::string paths = line.substr(line.find('[') + 1);
                paths.pop_back();
                std::istringstream each(paths);
                for (std::string p; std::getline(each, p, ':');)
                    EXPECT_EQ(p.rfind("$ORIGIN", 0), 0u) << e.path() << ": " << p;
            }
        }
    EXPECT_EQ(elf_files, 2 + 1 + 12 + 15) << "trustbusd, trustbusctl, the host library, the modules, the peers";

    for (const char *tool : {"trustbusd", "trustbusctl"}) {
        std::string out;
        EXPECT_EQ(run(install.path("bin/") + tool + " --version", &out), 0);
        EXPECT_EQ(out, std::string(tool) + " " + TB_VERSION + "\n");
    }
    std::string formats;
    ASSERT_EQ(run("PKG_CONFIG_PATH='" + install.path("lib/pkgconfig") + "' pkg-config --variable=formatsdir trustbus",
                  &formats), 0) << formats;
    formats.pop_back();
    EXPECT_TRUE(fs::exists(formats + "/user_define_login.json")) << formats;
}

TEST(Install, TheSystemdUnitVerifies) {
    std::string out;
    if (run("command -v systemd-analyze", &out) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed: the unit file is not verified";
    // Can it run here at all (some containers refuse)? A unit known to be good says.
    TempDir probe;
    probe.write("probe.service", "[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n");
    if (run("systemd-analyze verify '" + probe.file("probe.service") + "'", &out) != 0 || !out.empty())
        GTEST_SKIP() << "systemd-analyze cannot verify units in this environment: " << out;

    Install install;
    std::string unit = install.path("lib/systemd/system/trustbusd.service");
    ASSERT_TRUE(fs::exists(unit));
    // MANPATH: the unit's Documentation= names the installed man pages, which verify checks.
    EXPECT_EQ(run("MANPATH='" + install.path("share/man") + "' systemd-analyze verify '" + unit + "'", &out), 0) << out;
    EXPECT_EQ(out, "") << "systemd-analyze warns";
    std::string text = slurp(unit);
    for (const char *line : {"Type=notify", "ExecReload=/bin/kill -HUP $MAINPID", "ProtectSystem=strict",
                             "NoNewPrivileges=yes", "User=trustbus", "StateDirectory=trustbus",
                             "ConfigurationDirectory=trustbus", "WatchdogSec=30s",
                             "After=network-online.target postgresql.service"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("ExecStartPre=" + install.path("bin/trustbusd") + " check --config /etc/trustbus/trustbusd.json"),
              std::string::npos) << text;
    EXPECT_NE(text.find("ExecStart=" + install.path("bin/trustbusd") + " --config /etc/trustbus/trustbusd.json"),
              std::string::npos) << text;
    EXPECT_NE(slurp(install.path("lib/sysusers.d/trustbus.conf")).find("u trustbus -"), std::string::npos);

    // The unit for one of several nodes on a host: trustbusd@NAME, in folders of its own.
    std::string instance = install.dir.file("trustbusd@node-a.service");
    fs::copy_file(install.path("lib/systemd/system/trustbusd@.service"), instance);
    EXPECT_EQ(run("MANPATH='" + install.path("share/man") + "' systemd-analyze verify '" + instance + "'", &out), 0) << out;
    EXPECT_EQ(out, "") << "systemd-analyze warns";
    text = slurp(instance);
    for (const char *line : {"Type=notify", "User=trustbus", "StateDirectory=trustbus/%i", "RuntimeDirectory=trustbus/%i",
                             "LogsDirectory=trustbus/%i", "ConfigurationDirectory=trustbus/%i"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("ExecStart=" + install.path("bin/trustbusd") + " --config /etc/trustbus/%i/trustbusd.json"),
              std::string::npos) << text;
}

// Each node template as installed, beside the installed routes and an empty seed, with its
// key made: `trustbusd check` finds nothing to refuse. The templates name their folders as
// ${STATE_DIRECTORY}, ..., which stand for the configuration's own folder outside /etc/trustbus.
// A client needs its server: unpinned, it has that one problem, said once.
TEST(Install, EveryInstalledNodeTemplatePassesCheck) {
    Install install;
    std::string templates = install.path("share/trustbus/config"), trustbusd = install.path("bin/trustbusd");
    int checked = 0;
    for (const auto &e : fs::directory_iterator(templates)) {
        std::string name = e.path().filename().string();
        if (name == "routes.json") continue;
        SCOPED_TRACE(name);
        std::string node = install.dir.file("node-" + e.path().stem().string());
        fs::create_directories(node);
        fs::copy_file(e.path(), node + "/trustbusd.json");
        fs::copy_file(templates + "/routes.json", node + "/routes.json");
        std::ofstream(node + "/seed.json") << "[]\n";
        fs::create_directories(node + "/files");  // the file service's root, which its para check wants
        std::string config = node + "/trustbusd.json", out;
        ASSERT_EQ(run(trustbusd + " keygen --config '" + config + "'", &out), 0) << out;
        EXPECT_TRUE(fs::exists(node + "/node.key")) << "the key lies in ${STATE_DIRECTORY}";
        json c = json::parse(slurp(config));
        if (name == "client.json") {
            EXPECT_EQ(run(trustbusd + " check --config '" + config + "'", &out), 1) << out;
            EXPECT_NE(out.find("no node 'server': neither this node nor one of its peers"), std::string::npos) << out;
            EXPECT_NE(out.find(": 1 problem\n"), std::string::npos) << out;
            c["network"]["peers"].push_back({{"name", "server-1"}, {"roles", {"server"}},
                                             {"connect", "127.0.0.1:7001"}, {"fingerprint", std::string(64, '0')}});
            std::ofstream(config) << c.dump(2);
        }
        EXPECT_EQ(run(trustbusd + " check --config '" + config + "'", &out), 0) << out;
        EXPECT_NE(out.find("are in order"), std::string::npos) << out;
        checked++;
    }
    EXPECT_EQ(checked, 2) << "server.json and client.json";

    // The installed roads are the deployment's: none begins at a demonstration's fault injector.
    json routes = json::parse(slurp(templates + "/routes.json"));
    ASSERT_GT(routes["routes"].size(), 5u);
    for (const json &r : routes["routes"]) {
        const json &from = r["start"]["from"];  // one sender or a list of them
        json senders = from.is_array() ? from : json::array({from});
        for (const json &sender : senders)
            for (const char *demo_only : {"tamper", "replay"})
                EXPECT_NE(sender.get<std::string>(), demo_only) << r.value("name", "");
    }
}

// The words a tool's --help lists: its subcommands ("Subcommands:") and its long options.
std::vector<std::string> help_words(const std::string &help) {
    std::vector<std::string> words;
    std::istringstream lines(help);
    bool subcommands = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "Subcommands:") { subcommands = true; continue; }
        if (line.empty()) { subcommands = false; continue; }
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (subcommands) words.push_back(first);
        for (size_t at = first.find("--"); at != std::string::npos; at = first.find("--", at + 2)) {
            std::string option = first.substr(at, first.find(',', at) - at);
            if (option != "--help" && option != "--version") words.push_back(option);
        }
    }
    return words;
}

// Every verb and option the installed tools take is in their installed man page.
TEST(Install, TheManPagesCoverEveryVerbAndOption) {
    Install install;
    struct Tool {
        const char *name, *page;
        std::vector<std::string> with_verbs;  // verbs whose own subcommands count as "VERB SUB"
    } tools[] = {{"trustbusd", "share/man/man8/trustbusd.8", {}},
                 {"trustbusctl", "share/man/man1/trustbusctl.1", {"store"}}};
    for (const Tool &t : tools) {
        SCOPED_TRACE(t.name);
        std::string bin = install.path(std::string("bin/") + t.name), help, page;
        ASSERT_EQ(run(bin + " --help", &help), 0) << help;
        ASSERT_EQ(run("MANWIDTH=1000 man -l '" + install.path(t.page) + "' | col -b", &page), 0) << page;
        std::vector<std::string> words = help_words(help);
        for (const std::string &verb : t.with_verbs) {
            std::string sub;
            ASSERT_EQ(run(bin + " " + verb + " --help", &sub), 0) << sub;
            for (const std::string &w : help_words(sub)) words.push_back(w.rfind("--", 0) == 0 ? w : verb + " " + w);
        }
        if (std::string(t.name) == "trustbusctl")
            for (const char *w : {"nodes approve", "nodes history", "--json"}) words.push_back(w);
        EXPECT_GT(words.size(), 3u) << help;
        for (const std::string &w : words) EXPECT_NE(page.find(w), std::string::npos) << "'" << w << "' is not in " << t.page;
    }
}

// Under a systemd watchdog (WATCHDOG_USEC), the node says it lives twice an interval while its
// control socket answers.
TEST(Install, TheNodeFeedsTheWatchdogWhileItsControlSocketAnswers) {
    Install install;
    install.dir.write("routes.json", R"({"routes": []})");
    json config = {{"name", "watched"}, {"formats", install.path("share/trustbus/formats")},
                   {"routes", install.dir.file("routes.json")}, {"control", install.dir.file("control.sock")},
                   {"audit_log", "none"}, {"error_log", install.dir.file("error.log")}, {"modules", json::array()}};
    install.dir.write("node.json", config.dump());
    NotifySocket notify(install.dir.file("notify.sock"));
    pid_t pid = fork();
    if (pid == 0) {
        setenv("NOTIFY_SOCKET", notify.path.c_str(), 1);
        setenv("WATCHDOG_USEC", "400000", 1);
        std::string bin = install.path("bin/trustbusd"), cfg = install.dir.file("node.json");
        execl(bin.c_str(), "trustbusd", "--config", cfg.c_str(), (char *)nullptr);
        _exit(127);
    }
    EXPECT_EQ(notify.next().rfind("READY=1", 0), 0u) << slurp(install.dir.file("error.log"));
    for (int i = 0; i < 3; i++) EXPECT_EQ(notify.next(5000), "WATCHDOG=1") << "ping " << i;
    kill(pid, SIGTERM);
    std::string last;
    for (int i = 0; i < 5 && last.rfind("STOPPING=1", 0) != 0; i++) last = notify.next();
    EXPECT_EQ(last.rfind("STOPPING=1", 0), 0u);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Install, TheTemplateModuleBuildsOutOfTreeAndRunsInANode) {
    Install install;
    // A clean folder holding only the example.
    std::string src = install.dir.file("template_module"), build = install.dir.file("template_build");
    fs::copy(std::string(TB_SOURCE_DIR) + "/examples/template_module", src, fs::copy_options::recursive);
    std::string out;
    ASSERT_EQ(run("'" + std::string(TB_CMAKE) + "' -S '" + src + "' -B '" + build + "' -DCMAKE_PREFIX_PATH='" +
                      install.prefix + "'" + example_cmake_args(), &out), 0) << out;
    ASSERT_EQ(run("'" + std::string(TB_CMAKE) + "' --build '" + build + "'", &out), 0) << out;

    // Built by the package's rules, and by hand with pkg-config's flags and map, the module
    // exports its entry points (the frame's fixed one among them) and handler only.
    std::string pc = "PKG_CONFIG_PATH='" + install.path("lib/pkgconfig") + "' pkg-config ";
    std::string by_hand = install.dir.file("libby_hand.so");
    ASSERT_EQ(run(std::string("'") + TB_C_COMPILER + "' -shared -fPIC -fvisibility=hidden " + TB_SANITIZE_FLAGS +
                      " $(" + pc + "--cflags trustbus) '" + src + "/template_echo.c' -o '" + by_hand + "' $(" + pc +
                      "--libs trustbus) -Wl,-Bsymbolic -Wl,--version-script=$(" + pc +
                      "--variable=exportsmap trustbus)", &out), 0) << out;
    for (const std::string &lib : {build + "/libtemplate_echo.so", by_hand}) {
        ASSERT_EQ(run("nm -D --defined-only '" + lib + "' | awk '{print $3}' | sort | tr '\\n' ' '", &out), 0);
        EXPECT_EQ(out, "proc_template_echo tb_module_frame template_echo_init template_echo_start ") << lib;
    }

    // Through the embedding API: the example's own check.
    ASSERT_EQ(run("'" + build + "/template_echo_check'", &out), 0) << out;
    EXPECT_NE(out.find("template_echo answered 'echo: hello' (count 1)"), std::string::npos) << out;

    // Through the installed trustbusd, with the module's formats beside the installed ones and
    // a para of its own, reporting readiness as under systemd and reopening its log on SIGHUP.
    json config = {
        {"name", "template-node"},
        {"formats", {install.path("share/trustbus/formats"), src + "/formats"}},
        {"routes", src + "/routes.json"},
        {"control", install.dir.file("control.sock")},
        {"audit_log", install.dir.file("audit.log")},
        {"error_log", install.dir.file("error.log")},
        {"modules", {{{"name", "template_echo"}, {"library", build + "/libtemplate_echo.so"},
                      {"para", {{"prefix", "daemon: "}}}}}}};
    install.dir.write("node.json", config.dump(2));
    NotifySocket notify(install.dir.file("notify.sock"));
    pid_t pid = fork();
    if (pid == 0) {
        setenv("NOTIFY_SOCKET", notify.path.c_str(), 1);
        FILE *err = freopen(install.dir.file("stderr.log").c_str(), "a", stderr);
        (void)err;
        std::string bin = install.path("bin/trustbusd"), cfg = install.dir.file("node.json");
        execl(bin.c_str(), "trustbusd", "--config", cfg.c_str(), (char *)nullptr);
        _exit(127);
    }
    std::string ready = notify.next();
    EXPECT_EQ(ready.rfind("READY=1", 0), 0u) << ready << slurp(install.dir.file("stderr.log"));

    auto echo = [&](const std::string &text) {
        json answer = control(install.dir.file("control.sock"),
                              {{"op", "send"}, {"kind", "32256,1"}, {"wait_ms", 10000},
                               {"record", {{"text", text}, {"count", 0}}}});
        EXPECT_TRUE(answer.contains("ended")) << answer.dump();
        return answer.contains("ended") ? answer["ended"]["records"][0] : json();
    };
    json first = echo("hi");
    EXPECT_EQ(first.value("text", ""), "daemon: hi");
    EXPECT_EQ(first.value("count", 0), 1);

    fs::rename(install.dir.file("audit.log"), install.dir.file("audit.log.1"));
    kill(pid, SIGHUP);
    EXPECT_TRUE(wait_for_file(install.dir.file("audit.log"))) << "SIGHUP reopens the audit log";
    EXPECT_EQ(echo("again").value("text", ""), "daemon: again");
    EXPECT_NE(slurp(install.dir.file("audit.log.1")).find("echoed 'daemon: hi'"), std::string::npos);
    EXPECT_NE(slurp(install.dir.file("audit.log")).find("echoed 'daemon: again'"), std::string::npos);

    kill(pid, SIGTERM);
    EXPECT_EQ(notify.next().rfind("STOPPING=1", 0), 0u);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
