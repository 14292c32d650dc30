// The whole sign-on road inside one node: command, request, address label, verdict,
// binding, result back at the client; then a labelled file request through the gate.
#include <gtest/gtest.h>

#include <cstring>

#include "test_node.h"

using namespace tbtest;

namespace {

// A file request is taken by the binder first and by the gate second, because the gate's decision
// rests on the subject label the binder attaches.
const std::string kRoutes = routes_file({kSignOnRoute, R"({"name": "file", "start": {"from": "ctl", "kind": [769, 3]},
   "steps": [{"module": "subject_binder", "node": "server"},
             {"module": "object_gate", "node": "server"}]})"});

// Alice's class 2 lies between the two files' classes, 1 and 5, so a single sign-on covers both a
// granted and a refused request.
const char *kSeed = R"([
 {"type": 4112, "subtype": 3, "records": [{"user_name": "alice", "passwd": "secret", "role": 2}]},
 {"type": 4368, "subtype": 2, "records": [{"user_name": "alice", "label": {"sec_class": 2}}]},
 {"type": 4368, "subtype": 3, "records": [
   {"file_name": "readme.txt", "label": {"sec_class": 1}},
   {"file_name": "vault.txt", "label": {"sec_class": 5}}]}
])";

}  // namespace

class SignonRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"signon_client", "subject_binder", "signon_verifier", "object_gate"};
        plan.routes = kRoutes;
        plan.seeds = {kSeed};
        node = make_node(plan, dir);
    }
    // Runs one sign-on to its end and returns the verdict's return_code, or -1 if no message
    // ended. It also checks that the address label (576, 2) was taken off before the result
    // reached the client.
    int sign_on(const char *text) {
        EXPECT_TRUE(node->inject(command("login", text)));
        auto ended = node->next_ended();
        if (!ended) return -1;
        EXPECT_EQ(ended->module, "signon_client");
        EXPECT_EQ(expansion<record_GENERAL_RETURN_UUID>(ended->msg, 576, 2), nullptr);
        return record0<record_USER_DEFINE_RETURN>(ended->msg)->return_code;
    }
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

TEST_F(SignonRoadTest, SignOnThenReadFiles) {
    // Fetched once and read again after each attempt, so the checks follow the shared state as it
    // changes from ERROR to LOGIN.
    auto *state = static_cast<record_USER_DEFINE_CLIENT_STATE *>(proc_share_data_getpointer());
    EXPECT_EQ(sign_on("alice:wrong"), AUTHFAIL);
    EXPECT_EQ(state->curr_state, UINT32(ERROR));
    EXPECT_EQ(sign_on("mallory:x"), NOUSER);
    EXPECT_EQ(sign_on("alice:secret"), SUCCEED);
    EXPECT_EQ(state->curr_state, UINT32(LOGIN));
    char name[33] = {0};
    proc_share_data_getvalue("user_name", name);
    EXPECT_STREQ(name, "alice");
    auto *acct = static_cast<record_USER_DEFINE_SERVER_STATE *>(
        memdb_find_first(4112, 3, "user_name", "alice")->record);
    EXPECT_EQ(acct->curr_state, SUCCEED);
    // The uuid is 32 raw bytes that may include zeros, hence memcmp and not a string compare.
    EXPECT_EQ(std::memcmp(acct->proc_uuid, node->identity().data(), 32), 0);

    // Needs the successful sign-on above. The readme (1 against alice's 2) ends with its subtype 3
    // unchanged, while the vault (5 against 2) ends as subtype 5.
    for (auto [file, subtype] : {std::pair{"readme.txt", 3}, std::pair{"vault.txt", 5}}) {
        record_FILE_TRANS_REQUEST req{};
        req.filename = const_cast<char *>(file);
        ASSERT_TRUE(node->inject(message_with(769, 3, &req)));
        auto ended = node->next_ended();
        ASSERT_TRUE(ended) << file;
        EXPECT_EQ(message_get_subtype(ended->msg.get()), subtype) << file;
    }
}
