// signon_verifier in the real runtime: the three answers, the account's state, the address
// label riding back, and hashed passwords.
#include <gtest/gtest.h>

#include <cstring>

#include <password_hash.h>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

const std::string kLong = "0123456789abcdef0123456789abcdef";  // 32 characters

std::string accounts_seed() {
    BYTE digest[32];
    tb_password::password_digest("hashed-secret", digest);
    std::string hashed = tb_password::hash_digest(digest, 1000);
    return R"([{"type": 4112, "subtype": 3, "records": [
      {"user_name": "alice", "passwd": "secret", "role": 1},
      {"user_name": "long", "passwd": ")" + kLong + R"(tail", "role": 2},
      {"user_name": "exact", "passwd": ")" + kLong + R"(", "role": 2},
      {"user_name": "empty", "passwd": "", "role": 3},
      {"user_name": "nopass", "role": 3},
      {"user_name": "hashed", "passwd": ")" + hashed + R"(", "role": 2}
    ]}])";
}

void *request(const char *user, const std::string &password, bool with_label = true) {
    record_USER_DEFINE_LOGIN login{};
    login.user_name = const_cast<char *>(user);
    tb_password::password_digest(password.c_str(), reinterpret_cast<BYTE *>(login.passwd));
    void *m = message_with(4112, 1, &login);
    if (with_label) {
        record_GENERAL_RETURN_UUID label{const_cast<char *>(user ? user : ""), {}};
        std::memset(label.return_value, 0x42, 32);
        message_add_expand_data(m, 576, 2, &label);
    }
    return m;
}

record_USER_DEFINE_SERVER_STATE *account(const char *name) {
    DB_RECORD *e = memdb_find_first(4112, 3, "user_name", name);
    return e ? static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record) : nullptr;
}

}  // namespace

class SignonVerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"signon_verifier"};
        plan.seeds = {accounts_seed()};
        node = make_node(plan, dir);
    }
    std::optional<trustbus::SentMessage> ask(void *req) {
        EXPECT_TRUE(node->push("signon_verifier", req));
        return node->next_sent(2s);
    }
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

TEST_F(SignonVerifierTest, AnswersFromTheAccount) {
    struct Case {
        const char *user;
        std::string password;
        int code;
        const char *info;
    } cases[] = {
        {"alice", "secret", SUCCEED, "login succeed!"},
        {"alice", "wrong", AUTHFAIL, "password error!"},
        {"nobody", "secret", NOUSER, "no such user!\n"},
        {"long", kLong, SUCCEED, "login succeed!"},          // first 32 bytes count
        {"long", kLong + "other tail", SUCCEED, "login succeed!"},
        {"exact", kLong, SUCCEED, "login succeed!"},
        {"exact", kLong.substr(0, 31), AUTHFAIL, "password error!"},
        {"empty", "", SUCCEED, "login succeed!"},
        {"nopass", "", AUTHFAIL, "password error!"},
        {"hashed", "hashed-secret", SUCCEED, "login succeed!"},
        {"hashed", "hashed-secreT", AUTHFAIL, "password error!"},
        {nullptr, "x", NOUSER, "no such user!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + " / " + c.password);
        auto reply = ask(request(c.user, c.password));
        ASSERT_TRUE(reply);
        EXPECT_EQ(message_get_type(reply->msg.get()), 4112);
        EXPECT_EQ(message_get_subtype(reply->msg.get()), 4);
        auto *r = record0<record_USER_DEFINE_RETURN>(reply->msg);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->return_code, c.code);
        EXPECT_STREQ(r->return_info, c.info);
        auto *label = expansion<record_GENERAL_RETURN_UUID>(reply->msg, 576, 2);
        ASSERT_NE(label, nullptr) << "the address label rides back";
        EXPECT_EQ(label->return_value[0], 0x42);
    }
}

TEST_F(SignonVerifierTest, OnlyASuccessMarksTheAccount) {
    ASSERT_TRUE(ask(request("alice", "wrong")));
    EXPECT_EQ(account("alice")->curr_state, 0);
    ASSERT_TRUE(ask(request("alice", "secret")));
    EXPECT_EQ(account("alice")->curr_state, SUCCEED);
    ASSERT_TRUE(ask(request("alice", "wrong")));
    EXPECT_EQ(account("alice")->curr_state, SUCCEED) << "a later failure leaves it";
    EXPECT_EQ(account("alice")->role, 1);
    EXPECT_STREQ(account("alice")->passwd, "secret");
}

TEST_F(SignonVerifierTest, ARequestWithoutAddressLabelStillGetsItsReply) {
    auto reply = ask(request("alice", "secret", false));
    ASSERT_TRUE(reply);
    EXPECT_EQ(record0<record_USER_DEFINE_RETURN>(reply->msg)->return_code, SUCCEED);
    EXPECT_EQ(expansion<record_GENERAL_RETURN_UUID>(reply->msg, 576, 2), nullptr);
}

TEST_F(SignonVerifierTest, WarnsOnceAtLoadForEveryPlainPassword) {
    auto lines = node->error_lines();
    int warnings = 0;
    for (const auto &l : lines)
        if (l.find("keeps its password in the clear") != std::string::npos) warnings++;
    EXPECT_EQ(warnings, 4);  // alice, long, exact, empty
    ASSERT_TRUE(ask(request("alice", "secret")));
    int after = 0;
    for (const auto &l : node->error_lines())
        if (l.find("keeps its password in the clear") != std::string::npos) after++;
    EXPECT_EQ(after, warnings);
}

TEST_F(SignonVerifierTest, OtherKindsAreDropped) {
    ASSERT_TRUE(node->push("signon_verifier", command("login", "alice:secret")));
    ASSERT_TRUE(node->wait_idle());
    EXPECT_FALSE(node->next_sent(50ms));
}
