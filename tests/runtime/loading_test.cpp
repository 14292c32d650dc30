// Loading: every way it can fail is refused with a clear error and nothing left running.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "test_node.h"

using namespace tbtest;

TEST(Loading, FailuresNameTheFileTheSymbolAndTheCause) {
    struct Case {
        std::vector<std::string> modules;
        const char *expected;
    } cases[] = {
        {{"no_such_module"}, "cannot load"},
        {{"no_init"}, "has no symbol no_init_init"},
        {{"forwarder1", "init_fails"}, "init_fails_init returned -12"},
    };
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
    std::string cmd = bin + " --config " + dir.file("bad.json") + " 2>" + dir.file("err.txt");
    int rc = std::system(cmd.c_str());
    EXPECT_NE(rc, 0);
    FILE *f = fopen(dir.file("err.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    std::string err(buf, n);
    EXPECT_NE(err.find("bad.json"), std::string::npos) << err;
    EXPECT_NE(err.find("field 'formats'"), std::string::npos) << err;
    EXPECT_EQ(std::system((bin + " --help >/dev/null").c_str()), 0);
}

// A node's key is made before the peer it will pin is known: keygen reads only the key's path,
// while starting the node still insists on every peer's fingerprint.
TEST(Loading, KeygenRunsBeforeAnyPeerFingerprintIsKnown) {
    std::string bin = std::string(TB_BIN_DIR) + "/trustbusd";
    TempDir dir;
    dir.write("node.json", std::string(R"({"name": "server", "formats": ")") + TB_FORMATS_DIR +
                               R"(", "routes": "routes.json", "modules": [],
        "network": {"key": "node.key", "peers": [{"name": "client-1"}]}})");
    dir.write("routes.json", R"({"routes": []})");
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
    ASSERT_EQ(run("keygen", again), 0);
    EXPECT_EQ(again, out) << "keygen keeps the key it made";
    EXPECT_NE(run("", out), 0);
    EXPECT_NE(out.find("network.peers[0].fingerprint"), std::string::npos) << out;
}
