// The console's page in headless Chromium (Debian's chromium, driven by playwright-core) against
// the demo's real server and client: a viewer sees the pending node and no approve button and
// its forged approval is refused, an operator approves it from the page by keyboard and the
// fleet table shows it good, a pcrwrite on the client turns it failing on the page within one
// quote interval, the node's page charts it and offers an operator alone to revoke its key,
// the feed follows, and the page fits a phone.
// Screenshots are kept in the build's console-screenshots folder. Without chromium, node or
// playwright-core (scripts/install-deps.sh installs them) the test is skipped, never passed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "console_fixture.h"

using namespace tbtest;
using nlohmann::json;

namespace {

const std::string kBrowserDir = std::string(TB_SOURCE_DIR) + "/tests/console/browser";

// The program `name` on PATH, or empty.
std::string on_path(const std::string &name) {
    int rc = 0;
    std::string out = run_capture("command -v " + name + " 2>/dev/null", &rc);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return rc == 0 ? out : "";
}

std::string shell_quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

TEST(ConsoleBrowser, TheFleetPageFollowsTheNodesAndServesEachRole) {
    std::string chromium = on_path("chromium");
    std::string node = on_path("node");
    if (chromium.empty() || node.empty()) GTEST_SKIP() << "no chromium or node on PATH (scripts/install-deps.sh installs them)";
    int rc = 0;
    run_capture("cd " + shell_quoted(kBrowserDir) + " && node -e \"require.resolve('playwright-core')\" 2>/dev/null", &rc);
    if (rc != 0) GTEST_SKIP() << "no playwright-core in " << kBrowserDir << " (scripts/install-deps.sh installs it)";

    const int period_s = 3;
    ConsoleDemo demo;
    demo.start({}, {{"period_s", period_s}, {"jitter_s", 0.3}, {"stale_after_s", 600}, {"answer_timeout_s", 5}});
    std::string client = demo.client_uuid();
    ASSERT_FALSE(client.empty());
    ASSERT_EQ(demo.cluster.node_view("server", "client-1")["key"], "pending");

    std::string shots = std::string(TB_BIN_DIR) + "/../console-screenshots";
    std::filesystem::remove_all(shots);
    std::string pcrwrite = bin("trustbusctl") + " --node " + demo.cluster.node("client").dir +
                           " cmd policy_pcrwrite '8:boot|kernel' --wait 5 >/dev/null";
    std::string cmd = "cd " + shell_quoted(kBrowserDir) + " && CONSOLE_URL=" + shell_quoted("https://127.0.0.1:" + std::to_string(demo.port)) +
                      " OPERATOR_TOKEN=" + shell_quoted(demo.operator_token) + " VIEWER_TOKEN=" + shell_quoted(demo.viewer_token) +
                      " CLIENT_UUID=" + client + " PCRWRITE=" + shell_quoted(pcrwrite) + " QUOTE_PERIOD_S=" +
                      std::to_string(period_s) + " SHOT_DIR=" + shell_quoted(shots) + " CHROMIUM=" + shell_quoted(chromium) +
                      " timeout 100 node console_page.cjs 2>&1";
    std::string out = run_capture(cmd, &rc);
    std::cout << out;
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("console page: every step held"), std::string::npos);
    for (const char *shot : {"enrollments-viewer.png", "enrollments-operator.png", "fleet-good.png", "fleet-failing.png",
                              "node.png", "node-revoked.png", "audit.png", "fleet-phone.png"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot)) << shot;
    // What the page did is in the journal, under the caller's name.
    std::string audit = demo.cluster.file("server", "audit.log");
    EXPECT_NE(audit.find("/approve 403 for demo-viewer (viewer, token)"), std::string::npos);
    EXPECT_NE(audit.find("/approve 200 for demo-operator (operator, token)"), std::string::npos);
    EXPECT_NE(audit.find("/revoke 200 for demo-operator (operator, token)"), std::string::npos);
    EXPECT_EQ(demo.cluster.node_view("server", "client-1")["key"], "revoked");
}
