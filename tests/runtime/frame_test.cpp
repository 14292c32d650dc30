// The module frame, through small test modules in the real runtime.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

// A module's entry in the node's metrics.
nlohmann::json module_metrics(const std::string &module) {
    char *text = tb_node_metrics(TB_METRICS_JSON);
    if (!text) return nullptr;
    return nlohmann::json::parse(text)["modules"][module];
}

class FrameTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> modules, long pause_usec = 0, bool host_loop = true) {
        NodePlan plan;
        plan.modules = std::move(modules);
        plan.time_val_usec = pause_usec;
        if (!host_loop) plan.extra = R"(, "host_loop": false)";
        node = make_node(plan, dir);
    }
    // Pushes the message into `module`, waits until the node is idle, and returns what the
    // module printed.
    std::string run(const std::string &module, void *msg) {
        StdoutCapture out;
        EXPECT_TRUE(node->push(module, msg));
        EXPECT_TRUE(node->wait_idle());
        return out.take();
    }
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

TEST_F(FrameTest, FirstMatchingRuleWins) {
    start({"frame_probe"});
    EXPECT_EQ(run("frame_probe", command("any", "x")), "frame_probe: first rule\n");
    auto sent = node->next_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->module, "frame_probe");
    EXPECT_STREQ(record0<record_GENERAL_RETURN_STRING>(sent->msg)->name, "any");
}

TEST_F(FrameTest, NoMatchingRuleTakesTheModulesFallback) {
    start({"frame_probe", "forwarder1"});
    record_USER_DEFINE_LOGIN login{};
    // frame_probe: its fallback line, then its fallback handler (which forwards).
    EXPECT_EQ(run("frame_probe", message_with(4112, 1, &login)), "frame_probe: no rule matches\n");
    ASSERT_TRUE(node->next_sent(100ms));
    // A rule that drops: nothing is sent.
    record_USER_DEFINE_RETURN result{SUCCEED, nullptr};
    EXPECT_EQ(run("frame_probe", message_with(4112, 4, &result)), "frame_probe: dropping rule\n");
    EXPECT_FALSE(node->next_sent(50ms));
    // The forwarder forwards every kind without a line.
    EXPECT_EQ(run("forwarder1", message_with(4112, 4, &result)), "");
    ASSERT_TRUE(node->next_sent(100ms));
}

TEST_F(FrameTest, UnregisteredKindsAreReportedThenDroppedOrForwarded) {
    start({"frame_probe", "forwarder1"});
    EXPECT_EQ(run("frame_probe", message_create(512, 1, nullptr)),
              "message format (512 1) is not registered!\n");
    EXPECT_FALSE(node->next_sent(50ms));
    EXPECT_EQ(run("forwarder1", message_create(7, 9, nullptr)),
              "message format (7 9) is not registered!\n");
    auto sent = node->next_sent(100ms);
    ASSERT_TRUE(sent);
    EXPECT_EQ(message_get_type(sent->msg.get()), 7);
    EXPECT_EQ(message_get_subtype(sent->msg.get()), 9);
}

TEST_F(FrameTest, PausesBeforeEveryReceiveAndDoesNothingWithoutMessages) {
    start({"forwarder1"}, 20000);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(node->sent_count(), 0u) << "receives that deliver nothing dispatch nothing";
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; i++) ASSERT_TRUE(node->push("forwarder1", command("c", "v")));
    for (int i = 0; i < 5; i++) ASSERT_TRUE(node->next_sent());
    // One message per pause: after the first (whose pause may have begun before the push),
    // each of the other four waits a whole pause of 20 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 80ms);
}

// One module library runs alike on the host's loop and, in a host that does not look for the
// frame's entry, on its own: the same lines, the same sends, the same counts.
class FrameLoops : public FrameTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FrameLoops, AModuleBehavesAlikeOnTheHostsLoopAndOnItsOwn) {
    bool host_loop = GetParam();
    start({"frame_probe"}, 0, host_loop);
    EXPECT_EQ(module_metrics("frame_probe")["loop"], host_loop ? "host" : "module");
    EXPECT_EQ(run("frame_probe", command("any", "x")), "frame_probe: first rule\n");
    ASSERT_TRUE(node->next_sent(100ms));
    record_USER_DEFINE_LOGIN login{};
    EXPECT_EQ(run("frame_probe", message_with(4112, 1, &login)), "frame_probe: no rule matches\n");
    ASSERT_TRUE(node->next_sent(100ms));
    record_USER_DEFINE_RETURN result{SUCCEED, nullptr};
    EXPECT_EQ(run("frame_probe", message_with(4112, 4, &result)), "frame_probe: dropping rule\n");
    EXPECT_EQ(run("frame_probe", message_create(512, 1, nullptr)),
              "message format (512 1) is not registered!\n");
    EXPECT_FALSE(node->next_sent(50ms));
    nlohmann::json counts = module_metrics("frame_probe");
    EXPECT_EQ(counts["received"], 4);
    EXPECT_EQ(counts["sent"], 2);
    EXPECT_EQ(counts["handler_errors"], 1) << "the dropping rule's error is counted";
}

INSTANTIATE_TEST_SUITE_P(HostOrModule, FrameLoops, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "HostLoop" : "OwnLoop"; });

// twin_a and twin_b are built the old way (a start running the frame's loop, no entry): the
// host calls their start, and they run as before.
TEST_F(FrameTest, TwoModulesExportingTheSameHandlerEachCallTheirOwn) {
    start({"twin_a", "twin_b"});
    EXPECT_EQ(module_metrics("twin_a")["loop"], "module");
    ASSERT_TRUE(node->push("twin_a", command("x", "")));
    auto a = node->next_sent();
    ASSERT_TRUE(a);
    EXPECT_STREQ(record0<record_GENERAL_RETURN_STRING>(a->msg)->return_value, "twin_a");
    ASSERT_TRUE(node->push("twin_b", command("x", "")));
    auto b = node->next_sent();
    ASSERT_TRUE(b);
    EXPECT_STREQ(record0<record_GENERAL_RETURN_STRING>(b->msg)->return_value, "twin_b");
}
