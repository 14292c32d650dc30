// role_probe in the real runtime: the role line, and what it forwards or drops.
#include <gtest/gtest.h>

#include <cstring>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

// Each test gets a fresh node running only role_probe. A test builds a request with pik_gen(),
// pushes it through run(), which returns the printed text, and then looks at the sent messages and
// the audit lines.
class RoleProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"role_probe"};
        plan.seeds = {R"([{"type": 4112, "subtype": 3, "records": [
            {"user_name": "alice", "passwd": "x", "role": 2}]}])"};
        node = make_node(plan, dir);
    }
    // With a user, the request carries the name twice, as the command's argument and in a (13088,
    // 1) expansion beside the role. A null user gives neither, and role is then not read, so it
    // may be null too.
    void *pik_gen(const char *user, const char *role) {
        void *m = command("pik_gen", user);
        if (user) {
            record_TCM_PIK_DESC_USERINFO u{};
            Strncpy(u.username, user, 32);
            Strncpy(u.user_role, role, 32);
            message_add_expand_data(m, 13088, 1, &u);
        }
        return m;
    }
    std::string run(void *m) {
        // The capture has to start before the push, and wait_idle() has to come before take(), or
        // text printed late would be missed.
        StdoutCapture out;
        EXPECT_TRUE(node->push("role_probe", m));
        EXPECT_TRUE(node->wait_idle());
        return out.take();
    }
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

TEST_F(RoleProbeTest, AKnownUserIsReportedAndForwarded) {
    // The two blanks before "server_state" surround an empty role. The 2 comes from alice's seeded
    // account, not from the request.
    EXPECT_EQ(run(pik_gen("alice", "")), "userinfo role is  server_state role is 2 \n");
    auto sent = node->next_sent(100ms);
    ASSERT_TRUE(sent);
    EXPECT_NE(expansion<record_TCM_PIK_DESC_USERINFO>(sent->msg, 13088, 1), nullptr);
    EXPECT_EQ(node->audit_lines().back(), "enter role_probe function!");
    std::vector<nlohmann::json> events = audit_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "enrollment");
    EXPECT_EQ(events[0]["module"], "role_probe");
    EXPECT_EQ(events[0]["user"], "alice");
    EXPECT_EQ(events[0]["outcome"], "requested");
    // 32 characters fill user_role to its last byte and leave no room for a terminating zero. The
    // line must still show exactly these characters and nothing after them.
    const char *role32 = "administrator-of-everything-0123";
    ASSERT_EQ(strlen(role32), 32u);
    EXPECT_EQ(run(pik_gen("alice", role32)),
              std::string("userinfo role is ") + role32 + " server_state role is 2 \n");
    ASSERT_TRUE(node->next_sent(100ms));
}

TEST_F(RoleProbeTest, RequestsWithoutUserOrAccountAreDropped) {
    size_t audits = node->audit_lines().size();
    EXPECT_EQ(run(pik_gen(nullptr, nullptr)), "");
    EXPECT_FALSE(node->next_sent(50ms));
    EXPECT_EQ(node->audit_lines().size(), audits) << "no line at all";
    // mallory has no seeded account. Unlike the request without a user, this one gets as far as
    // the audit line before it is dropped.
    EXPECT_EQ(run(pik_gen("mallory", "admin")), "");
    EXPECT_FALSE(node->next_sent(50ms));
    EXPECT_EQ(node->audit_lines().back(), "enter role_probe function!");
    EXPECT_TRUE(audit_events().empty()) << "a request that is dropped is no enrollment";
}

TEST_F(RoleProbeTest, EverythingElsePassesUnchanged) {
    // "PIK_GEN" shows that the name is compared with regard to case: it is handled like a foreign
    // command.
    for (const char *name : {"pcrquote", "remotekey_send", "PIK_GEN"}) {
        EXPECT_EQ(run(command(name, "x")), "") << name;
        ASSERT_TRUE(node->next_sent(100ms)) << name;
    }
    // An unregistered kind costs one printed line, yet the message still leaves.
    EXPECT_EQ(run(message_create(512, 1, nullptr)), "message format (512 1) is not registered!\n");
    ASSERT_TRUE(node->next_sent(100ms));
    record_USER_DEFINE_RETURN r{SUCCEED, nullptr};
    EXPECT_EQ(run(message_with(4112, 4, &r)), "");
    ASSERT_TRUE(node->next_sent(100ms));
}
