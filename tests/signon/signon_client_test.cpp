// signon_client in the real runtime: the request it builds and the client state it keeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

// Builds the expected digest without using the client's code: up to 32 password bytes are laid
// over a zeroed block and the whole block is hashed. "secret" is hashed as its 6 bytes followed by
// 26 zeros, and a 33-character password loses its last character.
std::vector<uint8_t> digest_of_block(const std::string &password) {
    uint8_t block[32] = {0};
    std::memcpy(block, password.data(), std::min<size_t>(password.size(), 32));
    return sm3(block, 32);
}

record_USER_DEFINE_CLIENT_STATE *client_state() {
    return static_cast<record_USER_DEFINE_CLIENT_STATE *>(proc_share_data_getpointer());
}

// The zeroed buffer has 33 bytes, 32 for a name and one for its terminator, so a name that was
// never written reads back as "".
std::string process_user_name() {
    char name[33] = {0};
    proc_share_data_getvalue("user_name", name);
    return name;
}

}  // namespace

class SignonClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"signon_client"};
        node = make_node(plan, dir);
    }
    // An empty optional means that nothing was sent within 300 ms, which is how the tests
    // recognise a refused command. Taking the request off here also leaves the next next_sent()
    // free to return whatever follows it.
    std::optional<trustbus::SentMessage> sign_on(const char *text, const char *word = "login") {
        EXPECT_TRUE(node->push("signon_client", command(word, text)));
        return node->next_sent(300ms);
    }
    // Plays the server's part by pushing a subtype 4 answer. A failed ASSERT in this helper leaves
    // only the helper, so the calling test still runs on.
    void result(int code) {
        record_USER_DEFINE_RETURN r{code, const_cast<char *>("info")};
        ASSERT_TRUE(node->push("signon_client", message_with(4112, 4, &r)));
    }
    // Declared before node because members are destroyed in reverse order: the node ends while its
    // directory object still exists.
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

TEST_F(SignonClientTest, InitPublishesAWaitingClientState) {
    ASSERT_NE(client_state(), nullptr);
    EXPECT_EQ(client_state()->curr_state, UINT32(WAIT));
    EXPECT_EQ(client_state()->user_name, nullptr);
    EXPECT_EQ(client_state()->user_info, nullptr);
}

TEST_F(SignonClientTest, TheTextSplitsAtTheFirstColonAndOnlyTheDigestTravels) {
    const std::string pw32 = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string text, user, password;
    } cases[] = {
        {"alice:secret", "alice", "secret"},
        {"alice:pa:ss:word", "alice", "pa:ss:word"},
        {":secret", "", "secret"},
        {"alice:", "alice", ""},
        {"bob:" + pw32, "bob", pw32},
        {"bob:" + pw32 + "X", "bob", pw32},  // the 33rd character does not count
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto sent = sign_on(c.text.c_str());
        ASSERT_TRUE(sent);
        EXPECT_EQ(message_get_type(sent->msg.get()), 4112);
        EXPECT_EQ(message_get_subtype(sent->msg.get()), 1);
        auto *login = record0<record_USER_DEFINE_LOGIN>(sent->msg);
        ASSERT_NE(login, nullptr);
        EXPECT_STREQ(login->user_name, c.user.c_str());
        // The digest is binary and may contain zero bytes, so it is compared as hex over a fixed
        // 32 bytes and not as a C string.
        EXPECT_EQ(hex(reinterpret_cast<BYTE *>(login->passwd), 32),
                  hex(digest_of_block(c.password).data(), 32));
        EXPECT_EQ(hex(reinterpret_cast<BYTE *>(login->proc_name), 32), std::string(64, '0'));
        EXPECT_EQ(std::memcmp(login->machine_uuid, node->identity().data(), 32), 0);
        // The name is stored as soon as the command is handled, while the state stays WAIT until a
        // result arrives.
        EXPECT_STREQ(client_state()->user_name, c.user.c_str());
        EXPECT_EQ(client_state()->curr_state, UINT32(WAIT));
    }
}

TEST_F(SignonClientTest, AnEmptyPasswordDigestsThirtyTwoZeroBytesAsOpensslDoes) {
    auto sent = sign_on("alice:");
    ASSERT_TRUE(sent);
    auto *login = record0<record_USER_DEFINE_LOGIN>(sent->msg);
    std::string zeros = dir.file("zeros.bin");
    FILE *f = fopen(zeros.c_str(), "wb");
    const char block[32] = {0};
    fwrite(block, 1, 32, f);
    // Closing the file writes out the buffered bytes, which must be on disk before openssl reads
    // them.
    fclose(f);
    FILE *p = popen(("openssl dgst -sm3 -r " + zeros).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[200] = {0};
    // popen succeeds even when the shell finds no openssl, so it is the missing output line that
    // reveals that. With -r the line begins with the digest, hence the 64 characters compared
    // below.
    ASSERT_NE(fgets(out, sizeof out, p), nullptr);
    pclose(p);
    EXPECT_EQ(std::string(out, 64), hex(reinterpret_cast<BYTE *>(login->passwd), 32));
}

TEST_F(SignonClientTest, TheCommandWordMakesNoDifferenceAndATextWithoutColonIsRefused) {
    auto a = sign_on("carol:pw", "login");
    auto b = sign_on("carol:pw", "anything else");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::memcmp(record0<record_USER_DEFINE_LOGIN>(a->msg)->passwd,
                          record0<record_USER_DEFINE_LOGIN>(b->msg)->passwd, 32),
              0);
    EXPECT_FALSE(sign_on("no-colon-here"));
    EXPECT_STREQ(client_state()->user_name, "carol") << "a refused command changes nothing";
    // The name here has 34 characters.
    EXPECT_FALSE(sign_on("0123456789012345678901234567890123:pw")) << "name longer than its buffer";
}

TEST_F(SignonClientTest, ResultsSetTheStateTheUserNameAndPassOn) {
    ASSERT_TRUE(sign_on("alice:pw"));
    result(SUCCEED);
    auto passed = node->next_sent();
    ASSERT_TRUE(passed);
    EXPECT_EQ(message_get_subtype(passed->msg.get()), 4);
    EXPECT_EQ(client_state()->curr_state, UINT32(LOGIN));
    EXPECT_EQ(process_user_name(), "alice");
    EXPECT_EQ(node->audit_lines().back(), "user alice login succeed!");

    // 77 stands for a code outside the named ones: it must end in ERROR just as they do.
    for (int code : {int(NOUSER), int(AUTHFAIL), int(INVALID), int(NOACCESS), 77}) {
        SCOPED_TRACE(code);
        // Counted before each round, because the earlier success has already left an audit line.
        size_t audits = node->audit_lines().size();
        ASSERT_TRUE(sign_on("bob:pw"));
        result(code);
        ASSERT_TRUE(node->next_sent());
        EXPECT_EQ(client_state()->curr_state, UINT32(ERROR));
        EXPECT_EQ(process_user_name(), "bob");
        EXPECT_EQ(node->error_lines().back(), "user bob login failed!");
        EXPECT_EQ(node->audit_lines().size(), audits) << "no audit line on failure";
    }
}

// The client keeps a single name and does not pair results with requests, so "second" has
// overwritten "first" by the time the one result comes in.
TEST_F(SignonClientTest, ALaterCommandReplacesTheNameTheFirstResultIsLoggedUnder) {
    ASSERT_TRUE(sign_on("first:pw"));
    ASSERT_TRUE(sign_on("second:pw"));
    result(SUCCEED);
    ASSERT_TRUE(node->next_sent());
    EXPECT_EQ(node->audit_lines().back(), "user second login succeed!");
    EXPECT_EQ(process_user_name(), "second");
}

TEST_F(SignonClientTest, AResultBeforeAnyRequestIsPassedOnWithoutAName) {
    result(AUTHFAIL);
    ASSERT_TRUE(node->next_sent());
    EXPECT_EQ(client_state()->curr_state, UINT32(ERROR));
    EXPECT_EQ(process_user_name(), "");
    // The two spaces are the empty name between "user" and "login".
    EXPECT_EQ(node->error_lines().back(), "user  login failed!");
}

TEST_F(SignonClientTest, OtherKindsAreDropped) {
    record_USER_DEFINE_LOGIN login{};
    ASSERT_TRUE(node->push("signon_client", message_with(4112, 1, &login)));
    ASSERT_TRUE(node->push("signon_client", message_create(512, 1, nullptr)));
    // Both messages have been handled once the node is idle, so the short wait below is enough to
    // show that neither produced output.
    ASSERT_TRUE(node->wait_idle());
    EXPECT_FALSE(node->next_sent(50ms));
}
