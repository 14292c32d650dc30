// Loading: every way it can fail is refused with a clear error and nothing left running.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <functional>
#include <iterator>

#include "loading/config.h"
#include "test_node.h"

using namespace tbtest;

// Drives configuration parsing, module loading and node start into refusals and matches the text
// of the messages, then covers set-ups that must work, such as two nodes side by side. Nodes are
// started in this process through make_node and EmbeddedNode, or trustbusd is run as a child with
// its output sent to a file that the test reads back. Most tests walk a table of cases, each with
// its own temporary folder. case_config and CheckedNode supply a configuration that is accepted as
// it stands, so that a refusal can be put down to the one thing a case changes.
TEST(Loading, FailuresNameTheFileTheSymbolAndTheCause) {
    struct Case {
        std::vector<std::string> modules;
        const char *expected;
    } cases[] = {
        {{"no_such_module"}, "cannot load"},
        {{"no_init"}, "has no symbol no_init_init"},
        {{"forwarder1", "init_fails"}, "init_fails_init returned -12"},
        // Caught before the module is unloaded, and reported with its name.
        {{"forwarder1", "init_throws"},
         "init_throws_init threw: para field 'limit' is not a number"},
    };
    // The last module of a case is the one that fails, and the message has to name it. Where
    // forwarder1 comes first, a module is already loaded when the failure happens, so the start
    // has something to undo.
    for (const Case &c : cases) {
        TempDir dir;
        NodePlan plan;
        plan.modules = c.modules;
        try {
            auto node = make_node(plan, dir);
            ADD_FAILURE() << "started with " << c.modules.back();
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.modules.back()), std::string::npos) << e.what();
        }
        // Nothing half-loaded stays behind: a good node starts right after.
        NodePlan good;
        good.modules = {"forwarder1"};
        EXPECT_NO_THROW(make_node(good, dir));
    }
}

TEST(Loading, BadConfigurationNamesTheField) {
    // The formats field takes one folder or a list of folders. An empty list and a list with a
    // number in it are both refused by field name. In the last case the first folder exists and
    // the second does not, so the message must name the second.
    struct Case {
        const char *config;
        const char *expected;
    } cases[] = {
        {R"({"formats": "/x", "routes": "/y", "modules": []})", "field 'name'"},
        {R"({"name": "n", "routes": "/y", "modules": []})", "field 'formats'"},
        {R"({"name": "n", "formats": "/x", "routes": "/y"})", "field 'modules'"},
        {R"({"name": "n", "formats": "/x", "routes": "/y", "modules": [5]})", "field 'modules[0]'"},
        {R"({"name": "n", "formats": "/x", "routes": "/y", "modules": ["a", "a"]})", "listed twice"},
        {R"({"name": "n", "formats": "/x", "routes": "/y", "modules": [], "uuid": "12"})", "field 'uuid'"},
        {R"({"name": "n", "formats": "/x", "routes": "/y", "modules": [], "time_val_usec": -1})",
         "field 'time_val_usec'"},
        {R"({"name": "n", "formats": "/nonexistent", "routes": "/y", "modules": []})",
         "formats folder not found"},
        {R"({"name": "n", "formats": [], "routes": "/y", "modules": []})", "field 'formats'"},
        {R"({"name": "n", "formats": ["/x", 3], "routes": "/y", "modules": []})", "field 'formats'"},
        {R"({"name": "n", "formats": [")" TB_FORMATS_DIR R"(", "/nonexistent"], "routes": "/y",
             "modules": []})", "/nonexistent: formats folder not found"},
    };
    for (const Case &c : cases) {
        try {
            // No node is kept: the call is expected to throw, and reaching the line after it is
            // the failure.
            trustbus::EmbeddedNode::from_json(c.config, "/tmp");
            ADD_FAILURE() << "accepted " << c.config;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

TEST(Loading, DaemonRefusesABadConfigurationAndExplainsItself) {
    std::string bin = std::string(TB_BIN_DIR) + "/trustbusd";
    TempDir dir;
    dir.write("bad.json", R"({"name": "n"})");
    // Only stderr goes to the file, so the explanation has to be written there and not to stdout.
    std::string cmd = bin + " --config " + dir.file("bad.json") + " 2>" + dir.file("err.txt");
    int rc = std::system(cmd.c_str());
    EXPECT_NE(rc, 0);
    FILE *f = fopen(dir.file("err.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // One byte is held back from the read, so at most 511 bytes are looked at; the file name and
    // the field must appear within them.
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    std::string err(buf, n);
    EXPECT_NE(err.find("bad.json"), std::string::npos) << err;
    EXPECT_NE(err.find("field 'formats'"), std::string::npos) << err;
    // Asking for help is no error and needs no configuration.
    EXPECT_EQ(std::system((bin + " --help >/dev/null").c_str()), 0);
}

namespace {

// A node configuration that starts, with `patch` merged in (RFC 7386) and its own routes and seed.
struct ConfigCase {
    // A merge patch merges objects key by key but replaces arrays whole. A case that gives its own
    // modules list therefore loses the library path set in case_config, while one that sets only
    // hop_limit keeps everything else.
    const char *patch;
    const char *expected;  // in the refusal line: the field and what is wrong
    // A null here stands for the default routes. The table needs it because the fields are filled
    // in order, and a case that changes only the seed must still write something in this place.
    const char *routes = R"({"routes": [{"name": "r", "start": {"from": "ctl"},
                            "steps": [{"module": "forwarder1", "node": "n"}]}]})";
    const char *seed = "[]";
};

// Writes the routes and seed files into the folder and returns the configuration text that points
// to them. The folder has to outlive whatever is started from that text.
std::string case_config(const ConfigCase &c, const TempDir &dir) {
    dir.write("routes.json", c.routes);
    dir.write("seed.json", c.seed);
    // The JSON library turns a braced list of pairs that each begin with a string into an object,
    // and other lists into an array. The extra braces around the module therefore make modules an
    // array holding one object, and seed becomes an array holding one path.
    nlohmann::json j = {{"name", "n"},
                        {"formats", TB_FORMATS_DIR},
                        {"routes", dir.file("routes.json")},
                        {"seed", {dir.file("seed.json")}},
                        {"audit_log", "none"},
                        {"error_log", dir.file("error.log")},
                        {"modules",
                         {{{"name", "forwarder1"},
                           {"library", std::string(TB_TEST_MODULE_DIR) + "/libforwarder.so"}}}}};
    j.merge_patch(nlohmann::json::parse(c.patch));
    return j.dump();
}

}  // namespace

TEST(Loading, EveryBadValueIsRefusedWithItsField) {
    // Both peers below carry this same fingerprint. That makes the pair a, b a clash of keys
    // alone, while a listed twice clashes in its name as well, and the message looked for there is
    // the one about the name.
    const char *fp =
        R"("fingerprint": "0000000000000000000000000000000000000000000000000000000000000001")";
    const std::string peer_a = std::string(R"({"name": "a", )") + fp + "}";
    const std::string peer_b = std::string(R"({"name": "b", )") + fp + "}";
    const std::string dup_names =
        R"({"network": {"key": "k", "peers": [)" + peer_a + ", " + peer_a + "]}}";
    const std::string typo =
        R"({"network": {"key": "k", "peers": [{"name": "a", "conect": "127.0.0.1:1", )" +
        std::string(fp) + "}]}}";
    const std::string dup_keys =
        R"({"network": {"key": "k", "peers": [)" + peer_a + ", " + peer_b + "]}}";
    // Limits are tried from outside: loops at 0 and at 65, sec_class at -1 where 0 to 65535 is
    // allowed, role at 1099511627776, which is 2 to the power 40 and too big for 32 bits. The
    // network cases name a key file that does not exist in the folder, so they also show that a
    // missing key does not hide a field's own error. The table holds plain pointers, so the
    // strings built above must live as long as it does.
    const ConfigCase cases[] = {
        {R"({"modluse": []})", "field 'modluse': unknown field (did you mean 'modules'?)"},
        {R"({"hop_limit": 0})", "field 'hop_limit'"},
        {R"({"time_val_usec": 5000000})", "field 'time_val_usec': 5000000 is too large"},
        {R"({"roles": ["a", "a"]})", "field 'roles[1]': 'a' is listed twice"},
        {R"({"store_synchronous": "always"})",
         "field 'store_synchronous': expected \"off\", \"normal\", \"full\" or \"extra\""},
        {R"({"modules": [{"name": "forwarder1", "libary": "x"}]})",
         "field 'modules[0].libary': unknown field (did you mean 'library'?)"},
        {R"({"modules": [{"name": "forwarder1", "parallel": 0}]})",
         "field 'modules[0].parallel': expected a thread count from 1 to 256 or \"cores\""},
        {R"({"modules": [{"name": "forwarder1", "parallel": "all"}]})", "field 'modules[0].parallel'"},
        {R"({"network": {"key": "k", "listen": "127.0.0.1:99999"}})",
         "field 'network.listen': port 99999 is out of range"},
        {R"({"network": {"key": "k", "listen": "127.0.0.1:http"}})", "field 'network.listen'"},
        {R"({"network": {"key": "k", "max_frame": 1000000000000}})",
         "field 'network.max_frame': 1000000000000 is too large"},
        {R"({"network": {"key": "k", "queue_limit": -1}})", "field 'network.queue_limit'"},
        {R"({"network": {"key": "k", "shutdown_ms": 600000}})", "field 'network.shutdown_ms'"},
        {R"({"network": {"key": "k", "loops": 0}})", "field 'network.loops'"},
        {R"({"network": {"key": "k", "loops": 65}})", "field 'network.loops'"},
        {dup_names.c_str(), "field 'network.peers[1].name': peer 'a' is listed twice"},
        {dup_keys.c_str(), "field 'network.peers[1].fingerprint': the same key as peer 'a'"},
        {typo.c_str(), "field 'network.peers[0].conect': unknown field (did you mean 'connect'?)"},
        {R"({"network": {"key": "k", "lisen": "127.0.0.1:0"}})", "(did you mean 'listen'?)"},
        {R"({"network": {"key": "no-such.key"}})", "no node key at"},
        {"{}", "module 'nosuch' is not loaded on this node",
         R"({"routes": [{"name": "r", "start": {"from": "ctl"}, "steps": [{"module": "nosuch", "node": "n"}]}]})"},
        {"{}", "no node 'elsewhere': neither this node nor one of its peers",
         R"({"routes": [{"name": "r", "start": {"from": "ctl"}, "steps": [{"module": "forwarder1", "node": "elsewhere"}]}]})"},
        // One cause, one line, however many steps it stops.
        {"{}", "no node 'elsewhere': neither this node nor one of its peers (3 steps: route 'r' steps 0, 1; route 's' step 0)",
         R"({"routes": [{"name": "r", "start": {"from": "ctl"}, "steps": [{"module": "forwarder1", "node": "elsewhere"},
                                                                        {"module": "forwarder2", "node": "elsewhere"}]},
                        {"name": "s", "start": {"from": "ctl"}, "steps": [{"module": "forwarder1", "node": "elsewhere"}]}]})"},
        {"{}", "field 'routes[0].steps[0].kindz': unknown field (did you mean 'kinds'?)",
         R"({"routes": [{"name": "r", "start": {"from": "ctl"}, "steps": [{"module": "forwarder1", "node": "n", "kindz": []}]}]})"},
        {"{}", "field 'routes[1].name': route 'r' is named twice",
         R"({"routes": [{"name": "r", "start": {"from": "ctl"}, "steps": []}, {"name": "r", "start": {"from": "ctl"}, "steps": []}]})"},
        {"{}", "label.sec_class: -1 is out of range; expected an integer from 0 to 65535", nullptr,
         R"([{"type": 4368, "subtype": 2, "records": [{"user_name": "eve", "label": {"sec_class": -1}}]}])"},
        {"{}", "role: 1099511627776 is out of range", nullptr,
         R"([{"type": 4112, "subtype": 3, "records": [{"user_name": "eve", "role": 1099511627776}]}])"},
        {"{}",
         "user_nme: record_USER_DEFINE_SERVER_STATE has no such field (did you mean 'user_name'?)",
         nullptr, R"([{"type": 4112, "subtype": 3, "records": [{"user_nme": "eve"}]}])"},
    };
    for (const ConfigCase &given : cases) {
        // The table is constant, so the default routes are put into a copy.
        ConfigCase c = given;
        if (!c.routes) c.routes = ConfigCase{}.routes;
        TempDir dir;
        try {
            trustbus::EmbeddedNode::from_json(case_config(c, dir), dir.path());
            ADD_FAILURE() << "accepted " << c.patch << " " << c.routes << " " << c.seed;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    TempDir dir;
    // If the unchanged configuration did not start, the refusals above would say little about the
    // values the cases put in.
    EXPECT_NO_THROW(
        trustbus::EmbeddedNode::from_json(case_config(ConfigCase{"{}", ""}, dir), dir.path()))
        << "the configuration the cases change starts as it is";
}

TEST(Loading, CheckListsEveryProblemWithoutStarting) {
    TempDir dir;
    // Four separate faults are planted: no key file, a route step on a module that is not loaded,
    // a seed value of 2 to the power 40, and a library path that does not exist. The role of -1 in
    // the same seed record adds nothing to the total.
    ConfigCase c{
        R"({"store": "store.db", "control": "control.sock", "network": {"key": "node.key"},
                     "modules": [{"name": "forwarder1", "library": "/nonexistent/libforwarder1.so"}]})",
        "",
        R"({"routes": [{"name": "r", "start": {"from": "ctl"}, "steps": [{"module": "gone", "node": "n"}]}]})",
        R"([{"type": 4112, "subtype": 3, "records": [{"user_name": "eve", "role": -1, "curr_state": 1099511627776}]}])"};
    dir.write("node.json", case_config(c, dir));
    std::string bin = std::string(TB_BIN_DIR) + "/trustbusd";
    std::string out = dir.file("out.txt");
    // The order of the redirections matters: stdout goes to the file first, then stderr is sent to
    // the same place, so one file holds both.
    int rc = std::system(
        (bin + " check --config " + dir.file("node.json") + " >" + out + " 2>&1").c_str());
    std::string text = read_file(out);
    // std::system returns a wait status and not the exit code itself; on Linux an exit code of 1
    // arrives as 256, so it has to be unpacked.
    EXPECT_EQ(WEXITSTATUS(rc), 1) << text;
    // Six texts stand for four problems: the advice to run keygen belongs to the missing key, and
    // the last text is the total.
    for (const char *line :
         {"no node key at", "run `trustbusd keygen", "module 'gone' is not loaded on this node",
          "curr_state: 1099511627776 is out of range",
          "no library at /nonexistent/libforwarder1.so", "4 problems"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
    // The configuration names both a store and a control socket in this folder, so either would
    // show up here if check had opened it.
    EXPECT_FALSE(std::filesystem::exists(dir.file("store.db"))) << "check touches no store";
    EXPECT_FALSE(std::filesystem::exists(dir.file("control.sock")));

    TempDir good_dir;
    // The counterpart: the unchanged configuration must pass with exit code 0, otherwise a check
    // that refused everything would satisfy the part above.
    good_dir.write("node.json", case_config(ConfigCase{"{}", ""}, good_dir));
    rc = std::system(
        (bin + " check --config " + good_dir.file("node.json") + " >" + out + " 2>&1").c_str());
    EXPECT_EQ(rc, 0) << read_file(out);
    EXPECT_NE(read_file(out).find("are in order"), std::string::npos);
}

// A node's key is made before the peer it will pin is known: keygen reads only the key's path,
// while starting the node still insists on every peer's fingerprint.
TEST(Loading, KeygenRunsBeforeAnyPeerFingerprintIsKnown) {
    std::string bin = std::string(TB_BIN_DIR) + "/trustbusd";
    TempDir dir;
    // The peer is given by name only, without a fingerprint. That is enough for keygen and is
    // exactly what the start refuses at the end of the test.
    dir.write("node.json", std::string(R"({"name": "server", "formats": ")") + TB_FORMATS_DIR +
                               R"(", "routes": "routes.json", "modules": [],
        "network": {"key": "node.key", "peers": [{"name": "client-1"}]}})");
    dir.write("routes.json", R"({"routes": []})");
    // Runs trustbusd with the given arguments, replaces the text in out with what it printed on
    // both streams, and returns the raw wait status, which is 0 only for a clean exit.
    auto run = [&](const std::string &args, std::string &out) {
        std::string cmd = bin + " " + args + " --config " + dir.file("node.json") + " >" + dir.file("out.txt") +
                          " 2>&1";
        int rc = std::system(cmd.c_str());
        std::ifstream in(dir.file("out.txt"));
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return rc;
    };
    std::string out;
    ASSERT_EQ(run("keygen", out), 0) << out;
    EXPECT_EQ(out.size(), 65u) << out;  // 64 hex digits and a line feed
    std::string again;
    // The second run finds the key already there. It must succeed and print the same digits, since
    // a new key would break each peer that had pinned the first one.
    ASSERT_EQ(run("keygen", again), 0);
    EXPECT_EQ(again, out) << "keygen keeps the key it made";
    // With no subcommand the daemon tries to start, and here the missing fingerprint counts.
    EXPECT_NE(run("", out), 0);
    EXPECT_NE(out.find("network.peers[0].fingerprint"), std::string::npos) << out;
}

// Two nodes in one process: each thread's host calls act for the node it attached to, and
// each node's modules for their own node.
TEST(Loading, TwoNodesRunInOneProcess) {
    // Each node is seeded with one user of its own, so a lookup shows which node's data the
    // calling thread is working on.
    auto plan_for = [](const char *user) {
        NodePlan plan;
        plan.modules = {"forwarder1"};
        plan.seeds = {std::string(R"([{"type": 4112, "subtype": 3, "records": [{"user_name": ")") + user +
                      R"(", "passwd": "pw"}]}])"};
        return plan;
    };
    TempDir dir_a, dir_b;
    auto a = make_node(plan_for("alice"), dir_a);
    auto b = make_node(plan_for("bob"), dir_b);
    for (auto [node, own, other] : {std::tuple{a.get(), "alice", "bob"}, std::tuple{b.get(), "bob", "alice"}}) {
        // Both nodes are alive and share this thread, so it has to attach again before the
        // lookups; otherwise they would act for whichever node it was attached to before. Finding
        // the own user and not the other one proves the switch.
        node->attach();
        EXPECT_NE(memdb_find_first(4112, 3, "user_name", own), nullptr) << own;
        EXPECT_EQ(memdb_find_first(4112, 3, "user_name", other), nullptr) << other;
        ASSERT_TRUE(node->push("forwarder1", command("ping", own)));
    }
    // Replies are read only after both nodes have been given their command. A message that strayed
    // to the wrong node would then turn up as a second one, which the short wait after the first
    // would catch.
    for (auto [node, own, other] : {std::tuple{a.get(), "alice", "bob"}, std::tuple{b.get(), "bob", "alice"}}) {
        node->attach();
        auto sent = node->next_sent();
        ASSERT_TRUE(sent) << own;
        EXPECT_STREQ(record0<record_GENERAL_RETURN_STRING>(sent->msg)->return_value, own);
        EXPECT_FALSE(node->next_sent(std::chrono::milliseconds(50))) << "nothing of the other node";
    }
}

// A configuration names its node's folders as the units' directory variables: the environment
// gives them (systemd sets them per unit); unset, a configuration in TB_CONFIG_DIR/NAME gets the
// deployment's folders for NAME, one kept anywhere else its own folder.
TEST(Loading, FolderVariablesComeFromTheEnvironmentOrTheConfigurationsPlace) {
    const nlohmann::json config = {
        {"name", "n"}, {"formats", TB_FORMATS_DIR}, {"routes", "routes.json"},
        {"store", "${STATE_DIRECTORY}/store.db"}, {"control", "${RUNTIME_DIRECTORY}/control.sock"},
        {"audit_log", "${LOGS_DIRECTORY}/audit.log"},
        {"modules", {{{"name", "m"}, {"para", {{"key", "${STATE_DIRECTORY}/quote.key"}}}}}}};
    // The test may itself run where these variables are set, for example under systemd, and the
    // first three cases need them absent.
    for (const char *v : {"STATE_DIRECTORY", "RUNTIME_DIRECTORY", "LOGS_DIRECTORY"}) unsetenv(v);
    const std::string deployed = std::string(TB_TEST_CONFIG_DIR) + "/node-a";
    // Holds the folder the configuration lies in and the three folders expected for it.
    // TB_TEST_CONFIG_DIR/node-a leads to TB_TEST_STATE_DIR/node-a, the configuration folder itself
    // to TB_TEST_STATE_DIR with no name added, and /srv/nodes/b, which lies outside, to itself for
    // all three.
    struct Case {
        std::string base_dir, state, runtime, logs;
        bool from_environment;
    } cases[] = {
        {deployed, std::string(TB_TEST_STATE_DIR) + "/node-a", std::string(TB_TEST_RUNTIME_DIR) + "/node-a",
         std::string(TB_TEST_LOG_DIR) + "/node-a", false},
        {TB_TEST_CONFIG_DIR, TB_TEST_STATE_DIR, TB_TEST_RUNTIME_DIR, TB_TEST_LOG_DIR, false},
        {"/srv/nodes/b", "/srv/nodes/b", "/srv/nodes/b", "/srv/nodes/b", false},
        {deployed, "/var/lib/other", "/run/other", "/var/log/other", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.base_dir);
        // Variables set here stay set for the whole process, so the case that uses them has to
        // come last. It reuses the deployed folder, which shows that the environment wins over the
        // place of the file.
        if (c.from_environment) {
            setenv("STATE_DIRECTORY", c.state.c_str(), 1);
            setenv("RUNTIME_DIRECTORY", c.runtime.c_str(), 1);
            setenv("LOGS_DIRECTORY", c.logs.c_str(), 1);
        }
        tb::NodeConfig nc = tb::NodeConfig::parse(config, "node.json", c.base_dir);
        EXPECT_EQ(nc.store_file, c.state + "/store.db");
        EXPECT_EQ(nc.control_socket, c.runtime + "/control.sock");
        EXPECT_EQ(nc.audit_log, c.logs + "/audit.log");
        // The para is kept as JSON text, so it is parsed again here. Variables are replaced inside
        // it too, not only in the node's own path fields.
        EXPECT_EQ(nlohmann::json::parse(nc.modules[0].para)["key"], c.state + "/quote.key");
        EXPECT_EQ(nc.routes_file, c.base_dir + "/routes.json") << "other paths stay relative to the file";
    }
    // Clears the process environment again, so that later tests do not pick up the folders of the
    // last case.
    for (const char *v : {"STATE_DIRECTORY", "RUNTIME_DIRECTORY", "LOGS_DIRECTORY"}) unsetenv(v);

    nlohmann::json unknown = config;
    // HOME is usually set in the environment, so the refusal shows that a variable is not accepted
    // merely because it has a value. The message gives the full path of the field, down into the
    // module's para.
    unknown["modules"][0]["para"]["key"] = "${HOME}/quote.key";
    try {
        tb::NodeConfig::parse(unknown, "node.json", "/srv/nodes/b");
        ADD_FAILURE() << "accepted ${HOME}";
    } catch (const tb::ConfigError &e) {
        EXPECT_NE(std::string(e.what()).find("node.json: field 'modules[0].para.key': unknown variable ${HOME}"),
                  std::string::npos) << e.what();
    }
}

// A peer named like the role its steps use takes every step on that word by its name, so a
// second peer of the role never gets one (no failover). check warns and passes; the start says
// the same in the error log.
TEST(Loading, APeerNamedLikeARoleIsWarnedOfByCheckAndAtStart) {
    std::string bin = std::string(TB_BIN_DIR) + "/trustbusd";
    TempDir dir;
    const std::string fp_a(64, 'a'), fp_b(64, 'b');
    // The patch is left empty for now, because its text needs the fingerprints and is built below.
    // The single step names server, which is both a role and, in the first set-up, the name of a
    // peer.
    ConfigCase c{"", "",
                 R"({"routes": [{"name": "r", "start": {"from": "ctl"}, "steps": [{"module": "forwarder1", "node": "server"}]}]})"};
    std::string patch = R"({"network": {"key": "node.key", "peers": [
        {"name": "server", "roles": ["server"], "connect": "127.0.0.1:9", "fingerprint": ")" + fp_a + R"("},
        {"name": "server-2", "roles": ["server"], "connect": "127.0.0.1:9", "fingerprint": ")" + fp_b + R"("}]}})";
    // Only the pointer is stored, so the string must stay alive and unchanged until case_config
    // has used it.
    c.patch = patch.c_str();
    dir.write("node.json", case_config(c, dir));
    std::string out = dir.file("out.txt");
    // The key has to exist before check runs, otherwise the missing key would be a problem and the
    // exit code would not be 0.
    ASSERT_EQ(std::system((bin + " keygen --config " + dir.file("node.json") + " >/dev/null").c_str()), 0);
    int rc = std::system((bin + " check --config " + dir.file("node.json") + " >" + out + " 2>&1").c_str());
    std::string text = read_file(out);
    EXPECT_EQ(WEXITSTATUS(rc), 0) << "a warning does not refuse the start:\n" << text;
    const char *warning =
        "field 'network.peers[0].name': peer 'server' is named like the role 'server' that server-2 also holds: "
        "steps on 'server' go to this peer by its name, never to another of the role";
    // On the console the warning carries a prefix and the path of the configuration; the error log
    // is searched below for the bare text alone.
    EXPECT_NE(text.find(std::string("warning: ") + dir.file("node.json") + ": " + warning), std::string::npos) << text;
    EXPECT_NE(text.find("are in order (1 warning)"), std::string::npos) << text;
    EXPECT_EQ(text.find("peers[1]"), std::string::npos) << "server-2 is named apart from its role:\n" << text;

    {
        // The block ends the node before the configuration file is rewritten for the further
        // checks.
        auto node = trustbus::EmbeddedNode::from_file(dir.file("node.json"));
        EXPECT_NE(read_file(dir.file("error.log")).find(warning), std::string::npos) << read_file(dir.file("error.log"));
    }

    nlohmann::json config = nlohmann::json::parse(read_file(dir.file("node.json")));
    // Replaces the whole peer list, so nothing carries over from one call to the next. Exit code 0
    // is demanded each time, because these set-ups may bring a warning but never a refusal.
    auto check = [&](const nlohmann::json &peers) {
        config["network"]["peers"] = peers;
        dir.write("node.json", config.dump());
        int status = std::system((bin + " check --config " + dir.file("node.json") + " >" + out + " 2>&1").c_str());
        EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out);
        return read_file(out);
    };
    nlohmann::json server = {{"name", "server"}, {"roles", {"server"}}, {"connect", "127.0.0.1:9"}, {"fingerprint", fp_a}};
    // Alone, it still takes every step on the role: a second server would never be failed over to.
    EXPECT_NE(check(nlohmann::json::array({server})).find("peer 'server' is named like the role 'server': steps on 'server'"), std::string::npos)
        << read_file(out);
    // A role named like the one peer that holds it, and no step on it: nothing to fail over.
    nlohmann::json alone = {{"name", "client-1"}, {"roles", {"client-1"}}, {"fingerprint", fp_b}};
    // Renamed, this peer still holds the role server but no longer shares its name, so the step on
    // server is resolved by role. The other peer is named like its own role, but no step uses that
    // role.
    server["name"] = "server-1";
    EXPECT_EQ(check(nlohmann::json::array({server, alone})).find("warning"), std::string::npos) << read_file(out);
    // Named after their hosts, the peers of the role raise nothing.
    nlohmann::json second = server;
    second["name"] = "server-2";
    // The second peer needs a fingerprint of its own, since two peers with the same key are
    // refused.
    second["fingerprint"] = fp_b;
    EXPECT_EQ(check(nlohmann::json::array({server, second})).find("warning"), std::string::npos) << read_file(out);
}

namespace {

// A node with a network, a peer and a module whose para its own reader checks, laid out in
// `dir` with its key made; `change` then breaks one thing.
struct CheckedNode {
    // Held by reference, so the folder must outlive this object.
    const TempDir &dir;
    nlohmann::json config;
    std::string bin = std::string(TB_BIN_DIR) + "/trustbusd";
    // The order matters: keygen finds the path of the key in node.json, so the file has to be
    // saved first. Tests run check once before they change anything, and a key that could not be
    // made would show there.
    explicit CheckedNode(const TempDir &d) : dir(d) {
        // The second step goes to the role server, which is held only by the peer server-a. If
        // that peer loses its roles, the step has nowhere to go, and one of the cases depends on
        // this.
        dir.write("routes.json", R"({"routes": [{"name": "r", "start": {"from": "ctl"}, "steps": [
            {"module": "forwarder1", "node": "n"}, {"module": "relay", "node": "server"}]}]})");
        // Paths are given relative to node.json, so the store, socket, log and key all land in the
        // temporary folder. Port 0 in the listen address lets the system choose a free port.
        config = {{"name", "n"}, {"formats", TB_FORMATS_DIR}, {"routes", "routes.json"}, {"store", "store.db"},
                  {"control", "control.sock"}, {"audit_log", "none"}, {"error_log", "error.log"},
                  {"modules", {{{"name", "forwarder1"}, {"library", std::string(TB_TEST_MODULE_DIR) + "/libforwarder.so"}},
                               {{"name", "quote_verifier"},
                                {"library", std::string(TB_PEER_MODULE_DIR) + "/libquote_verifier.so"},
                                {"para", {{"nonce_lifetime_s", 120}}}}}},
                  {"network", {{"key", "node.key"}, {"listen", "127.0.0.1:0"},
                               {"peers", {{{"name", "server-a"}, {"roles", {"server"}}, {"connect", "127.0.0.1:9"},
                                           {"fingerprint", std::string(64, 'a')}}}}}}};
        save();
        std::system((bin + " keygen --config " + dir.file("node.json") + " >/dev/null 2>&1").c_str());
    }
    // A change to config reaches trustbusd only after this call.
    void save() const { dir.write("node.json", config.dump(2)); }
    // Runs trustbusd with `args`; its exit code, with what it printed in `out`.
    int run(const std::string &args, std::string &out) const {
        // A start that is not refused would keep running. The timeout ends it after 30 seconds
        // with exit code 124, so a test that expects 1 fails instead of hanging.
        int rc = std::system(("timeout 30 " + bin + " " + args + " --config " + dir.file("node.json") + " >" +
                              dir.file("out.txt") + " 2>&1").c_str());
        out = read_file(dir.file("out.txt"));
        return WEXITSTATUS(rc);
    }
};

}  // namespace

// Whatever the start would refuse, check names first: a typo in a required field as a typo, a
// module's para by the module's own reader, a private key others may read or someone else owns,
// a port something holds, a database that does not answer. One cause is one line, even where it
// would stop every step on a peer. The start refuses each of them too.
TEST(Loading, CheckFindsWhatTheStartRefusesEachCauseOnce) {
    // Takes a port for the length of the test. Binding to port 0 lets the system pick a free one,
    // and getsockname then tells which it was. The socket must stay open until the loop is done,
    // or the case that listens on the same address would find it free.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(held, 1), 0);
    getsockname(held, reinterpret_cast<sockaddr *>(&addr), &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    struct Case {
        const char *what;
        // Breaks one thing, either in the configuration, which the loop then saves, or directly on
        // the key file, as the cases on its mode and owner do.
        std::function<void(CheckedNode &)> change;
        // NODEKEY holds the place of the key's path, which is known only once the case has its
        // temporary folder.
        std::string said;
        bool root_only = false;
    } cases[] = {
        {"a typo in a required field",
         [](CheckedNode &n) { n.config["fromats"] = n.config["formats"]; n.config.erase("formats"); },
         "field 'formats': missing; expected a string ('fromats' is given: a typo of 'formats'?)"},
        {"a module's para", [](CheckedNode &n) { n.config["modules"][1]["para"]["nonce_lifetime_s"] = 0; },
         "module 'quote_verifier': para refused: quote_verifier: para field 'nonce_lifetime_s': 0: expected an "
         "integer from 1 to 86400"},
        {"a module's unknown para field", [](CheckedNode &n) { n.config["modules"][1]["para"]["nonce_lifetme_s"] = 5; },
         "para field 'nonce_lifetme_s': unknown field (did you mean 'nonce_lifetime_s'?)"},
        {"a key others may read", [](CheckedNode &n) { chmod(n.dir.file("node.key").c_str(), 0644); },
         "field 'network.key': " + std::string() + "NODEKEY may be read by others (mode 0644)"},
        {"a key someone else owns",
         [](CheckedNode &n) { (void)!chown(n.dir.file("node.key").c_str(), 65534, 65534); },
         "field 'network.key': NODEKEY is owned by ", true},
        {"a port something holds", [&](CheckedNode &n) { n.config["network"]["listen"] = taken; },
         "field 'network.listen': cannot listen on " + taken + ": Address already in use"},
        {"a database that does not answer",
         [](CheckedNode &n) {
             // PostgreSQL's client library takes a host that begins with a slash as a folder of
             // Unix sockets. This one does not exist, so the connection fails at once and no
             // network is involved.
             n.config["store"] = {{"postgresql", "host=" + n.dir.file("no-server") + " dbname=x user=y"}};
         },
         "field 'store.postgresql': cannot connect to the database"},
        {"a typo in a peer, which every step on a peer would follow",
         [](CheckedNode &n) {
             // Moves the roles to a misspelled field. The peer then holds no role, which also
             // leaves the step on server without a target, yet only the typo may be reported.
             auto &peer = n.config["network"]["peers"][0];
             peer["rolse"] = peer["roles"];
             peer.erase("roles");
         },
         "field 'network.peers[0].rolse': unknown field (did you mean 'roles'?)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_only && geteuid() != 0) continue;  // only root gives a file away
        TempDir dir;
        CheckedNode node(dir);
        std::string out;
        // The node must pass before it is broken, so that the one problem found afterwards comes
        // from the change.
        ASSERT_EQ(node.run("check", out), 0) << "the node checks clean before the change:\n" << out;
        c.change(node);
        node.save();
        std::string said = c.said;
        if (size_t at = said.find("NODEKEY"); at != std::string::npos) said.replace(at, 7, dir.file("node.key"));
        EXPECT_EQ(node.run("check", out), 1) << out;
        EXPECT_NE(out.find(said), std::string::npos) << said << "\nin:\n" << out;
        // The colon before the number and the line feed after the word pin the total to exactly
        // one, so 11 or a plural would not match.
        EXPECT_NE(out.find(": 1 problem\n"), std::string::npos) << "one cause, one line:\n" << out;
        EXPECT_EQ(node.run("", out), 1) << "the start refuses it too:\n" << out;
        // Applies only where the expected message mentions the store, which is the database case:
        // there neither check nor the start may have left a store file behind. In the other cases
        // the second condition is false and nothing is demanded.
        EXPECT_FALSE(std::filesystem::exists(dir.file("store.db")) && c.said.find("store") != std::string::npos);
    }
    close(held);
}

// The peers that read settings check them by the reader their init uses: check names the
// field, and the start refuses the same para.
TEST(Loading, CheckReadsEachPeersParaByItsOwnReader) {
    // Pairs a para that the module accepts with one it refuses, so the refusal can be laid to the
    // para and not to the module or its library.
    struct Case {
        const char *module;
        nlohmann::json good, bad;
        std::string said;
    } cases[] = {
        {"attest_registry", {{"accept", "operator"}, {"pcr", 8}}, {{"period_s", 0}},
         "module 'attest_registry': para refused: attest_registry: para out of range (pcr 0..23, period_s > 0"},
        {"attest_registry", {{"stale_after_s", 90}}, {{"stale_aftr_s", 90}},
         "attest_registry: para field 'stale_aftr_s': unknown field (did you mean 'stale_after_s'?)"},
        {"attest_registry", {{"accept", "first_use"}}, {{"accept", "ek_ca"}},
         "attest_registry: accept \"ek_ca\" needs ek_ca_dir"},
        {"attest_registry", {{"accept", "operator"}}, {{"ek_ca_dir", "no-such-folder"}}, "attest_registry: "},
        {"trust_gate", {{"require", "fresh"}, {"fresh_s", 30}}, {{"require", "fresh"}},
         "module 'trust_gate': para refused: trust_gate: para: require is \"none\", \"good\" or \"fresh\" (with fresh_s)"},
        {"trust_gate", {{"require", "good"}}, {{"requre", "good"}},
         "trust_gate: para field 'requre': unknown field (did you mean 'require'?)"},
        {"trust_gate", {{"labels", {{{"sec_class", 3}, {"root", "tpm"}}}}}, {{"labels", {{{"root", "hsm"}}}}},
         "trust_gate: para: require is"},
        {"pcr_extender", {{"backend", "software"}}, {{"backend", "tpm2"}},
         "pcr_extender: para \"backend\": \"tpm2\" needs \"tcti\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.bad.dump());
        TempDir dir;
        CheckedNode node(dir);
        // Replaces quote_verifier, the second module, and leaves forwarder1 in place because the
        // route needs it. The reference stays valid for the second change, as no module is added
        // or removed in between.
        auto &module = node.config["modules"][1];
        module = {{"name", c.module}, {"library", std::string(TB_PEER_MODULE_DIR) + "/lib" + c.module + ".so"},
                  {"para", c.good}};
        node.save();
        std::string out;
        ASSERT_EQ(node.run("check", out), 0) << "the good para checks clean:\n" << out;
        // The bad para takes the place of the good one entirely. With require set to fresh, for
        // instance, the fresh_s of 30 is gone, and its absence is the fault.
        module["para"] = c.bad;
        node.save();
        EXPECT_EQ(node.run("check", out), 1) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << c.said << "\nin:\n" << out;
        EXPECT_NE(out.find(": 1 problem\n"), std::string::npos) << out;
        EXPECT_EQ(node.run("", out), 1) << "the start refuses it too:\n" << out;
        // At the start the refusal comes out of the module's init function, which is named in the
        // output, while check reports the same cause without starting the node.
        EXPECT_NE(out.find(std::string(c.module) + "_init returned"), std::string::npos) << out;
        // The words up to and including "para refused: ", 14 characters from where they are found,
        // belong to check's own line and are cut off before the error log is searched. From
        // "module 'trust_gate': para refused: trust_gate: para: require is" the part from the
        // second trust_gate on remains. A text without these words is looked for whole.
        size_t quoted = c.said.find("para refused: ");
        std::string logged = read_file(dir.file("error.log"));
        EXPECT_NE(logged.find(quoted == std::string::npos ? c.said : c.said.substr(quoted + 14)), std::string::npos)
            << logged;
    }
}
