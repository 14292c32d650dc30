// subject_binder in the real runtime: the binding table and the labels it attaches.
#include <gtest/gtest.h>

#include <cstring>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

// The user nolabel has an account but no subject label, so it can be bound and still fail when a
// label has to be attached.
const char *kSeed = R"([
 {"type": 4112, "subtype": 3, "records": [
   {"user_name": "alice", "passwd": "a", "role": 1},
   {"user_name": "bob", "passwd": "b", "role": 2},
   {"user_name": "nolabel", "passwd": "n", "role": 3}]},
 {"type": 4368, "subtype": 2, "records": [
   {"user_name": "alice", "user_id": 1, "label": {"sec_class": 3, "sec_label": 1, "inte_label": 2}},
   {"user_name": "bob", "user_id": 2, "label": {"sec_class": 1}}]}
])";

const std::vector<uint8_t> kClient1 = filled(0xC1), kClient2 = filled(0xC2);

// Looks the account up on each call, so a test sees the binding as it is now; nullptr means no
// such user.
record_USER_DEFINE_SERVER_STATE *account(const char *name) {
    DB_RECORD *e = memdb_find_first(4112, 3, "user_name", name);
    return e ? static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record) : nullptr;
}

// Gives the 32 bytes of proc_uuid as 64 hex digits, so an unbound account reads as 64 zeros. The
// account must exist, since the lookup result is used directly.
std::string bound_to(const char *name) { return hex(account(name)->proc_uuid, 32); }

}  // namespace

class SubjectBinderTest : public ::testing::Test {
protected:
    // Only the binder is loaded, so the tests play both the client and the verifier, through
    // request() and result(). Each test starts from a freshly seeded node with no account bound.
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"subject_binder"};
        plan.seeds = {kSeed};
        node = make_node(plan, dir);
    }
    // A sign-on request for `user` from `sender`, as it reaches the binder; returns it as
    // passed on.
    std::optional<trustbus::SentMessage> request(const char *user, const std::vector<uint8_t> &sender) {
        record_USER_DEFINE_LOGIN login{};
        login.user_name = const_cast<char *>(user);
        EXPECT_TRUE(node->push("subject_binder", message_with(4112, 1, &login), sender.data()));
        // An empty optional means nothing was passed on within 300 ms, which is how the tests
        // recognise a dropped message.
        return node->next_sent(300ms);
    }
    // The verifier's result for a passed-on request: carries the request's expansions.
    std::optional<trustbus::SentMessage> result(const trustbus::SentMessage &req, int code) {
        // Creating the result from the request carries over its address label. The binder needs
        // that label to know which user and sender to bind, as the result record itself names
        // neither and the push below gives no sender.
        void *copy = message_create(4112, 4, req.msg.get());
        record_USER_DEFINE_RETURN r{code, const_cast<char *>("x")};
        message_add_record(copy, &r);
        EXPECT_TRUE(node->push("subject_binder", copy));
        return node->next_sent(300ms);
    }
    // Runs both halves in order: the request gets its label, then the result settles the binding.
    // A request that is dropped ends it early with an empty optional, as there is nothing to
    // answer.
    std::optional<trustbus::SentMessage> sign_on(const char *user, const std::vector<uint8_t> &sender,
                                                 int code = SUCCEED) {
        auto req = request(user, sender);
        if (!req) return std::nullopt;
        return result(*req, code);
    }
    // Sends an ordinary file request that names no user, so the binder can find the subject only
    // through the sender's uuid. Empty if the binder drops it.
    std::optional<trustbus::SentMessage> later(const std::vector<uint8_t> &sender) {
        record_FILE_TRANS_REQUEST file{};
        file.filename = const_cast<char *>("doc.txt");
        EXPECT_TRUE(node->push("subject_binder", message_with(769, 3, &file), sender.data()));
        return node->next_sent(150ms);
    }
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

TEST_F(SubjectBinderTest, ARequestGetsAnAddressLabelOfUserAndSender) {
    auto req = request("alice", kClient1);
    ASSERT_TRUE(req);
    auto *label = expansion<record_GENERAL_RETURN_UUID>(req->msg, 576, 2);
    ASSERT_NE(label, nullptr);
    EXPECT_STREQ(label->name, "alice");
    EXPECT_EQ(hex(label->return_value, 32), hex(kClient1.data(), 32));
}

TEST_F(SubjectBinderTest, ASuccessBindsTheAccountAndLeavesWithoutTheLabel) {
    auto res = sign_on("alice", kClient1);
    ASSERT_TRUE(res);
    EXPECT_EQ(expansion<record_GENERAL_RETURN_UUID>(res->msg, 576, 2), nullptr);
    EXPECT_EQ(bound_to("alice"), hex(kClient1.data(), 32));
    // Binding must touch only the uuid; the password and role keep their seeded values.
    EXPECT_EQ(std::string(account("alice")->passwd), "a");
    EXPECT_EQ(account("alice")->role, 1);

    // Capture starts after the sign-on, so only the output of the file request is compared.
    // Waiting for idle before take() makes sure the binder has finished printing.
    StdoutCapture out;
    auto msg = later(kClient1);
    ASSERT_TRUE(msg);
    ASSERT_TRUE(node->wait_idle());
    EXPECT_EQ(out.take(), "enter user attach proc!\nfind user alice in addr!\n");
    auto *subject = expansion<record_MAC_LABEL_SUBJECT>(msg->msg, 4368, 2);
    ASSERT_NE(subject, nullptr);
    EXPECT_STREQ(subject->user_name, "alice");
    EXPECT_EQ(subject->label.sec_class, 3);
    DB_RECORD *stored = memdb_find_first(4368, 2, "user_name", "alice");
    ASSERT_NE(stored, nullptr);
    // The message must carry a label object of its own, so that the message's lifetime cannot
    // affect the stored one.
    EXPECT_NE(stored->record, static_cast<void *>(subject)) << "the stored label stays in the store";
}

TEST_F(SubjectBinderTest, FailuresPassThroughWithoutChangingAnyAccount) {
    // Both codes can share one node because a failure leaves alice unbound, which is the state the
    // next pass starts from.
    for (int code : {int(NOUSER), int(AUTHFAIL)}) {
        auto res = sign_on("alice", kClient1, code);
        ASSERT_TRUE(res);
        EXPECT_EQ(record0<record_USER_DEFINE_RETURN>(res->msg)->return_code, code);
        EXPECT_EQ(expansion<record_GENERAL_RETURN_UUID>(res->msg, 576, 2), nullptr);
        EXPECT_EQ(bound_to("alice"), std::string(64, '0'));
    }
}

TEST_F(SubjectBinderTest, ASecondClientTakesTheBinding) {
    ASSERT_TRUE(sign_on("alice", kClient1));
    ASSERT_TRUE(sign_on("alice", kClient2));
    EXPECT_EQ(bound_to("alice"), hex(kClient2.data(), 32));
    EXPECT_TRUE(later(kClient2));
    // An account holds one proc_uuid, so binding the second client overwrites the first, whose
    // uuid then matches no account.
    EXPECT_FALSE(later(kClient1));
    EXPECT_EQ(node->error_lines().back(), "subject_binder: can't find addr!");
}

TEST_F(SubjectBinderTest, AnyRequestFromTheBoundSenderEndsItsBindingAtOnce) {
    ASSERT_TRUE(sign_on("alice", kClient1));
    auto req = request("bob", kClient1);  // bob tries from alice's client, and fails
    ASSERT_TRUE(req);
    // Checked before any result is pushed: the request alone clears the old binding, whoever it
    // names and however it ends. The failure that follows does not bring it back.
    EXPECT_EQ(bound_to("alice"), std::string(64, '0'));
    ASSERT_TRUE(result(*req, AUTHFAIL));
    EXPECT_EQ(bound_to("bob"), std::string(64, '0'));
    EXPECT_FALSE(later(kClient1));
    EXPECT_NE(account("alice"), nullptr) << "the account itself stays";
}

TEST_F(SubjectBinderTest, DropsWithTheirLines) {
    // A result without an address label.
    record_USER_DEFINE_RETURN r{SUCCEED, nullptr};
    ASSERT_TRUE(node->push("subject_binder", message_with(4112, 4, &r)));
    // The wait comes before the error check, giving the binder time to handle the message and log
    // its line.
    EXPECT_FALSE(node->next_sent(100ms));
    EXPECT_EQ(node->error_lines().back(), "can't find addr attached!\n");

    // A success for a user without an account.
    void *res = message_with(4112, 4, &r);
    // The label is complete, so this gets past the missing-label case above and fails only when
    // the account for ghost is looked up.
    record_GENERAL_RETURN_UUID label{const_cast<char *>("ghost"), {}};
    message_add_expand_data(res, 576, 2, &label);
    ASSERT_TRUE(node->push("subject_binder", res));
    EXPECT_FALSE(node->next_sent(100ms));
    EXPECT_EQ(node->error_lines().back(), "subject_binder: lost user ghost 's proc uuid!");

    // A command from a client that never signed on.
    ASSERT_TRUE(node->push("subject_binder", command("pcrquote", "8"), kClient2.data()));
    EXPECT_FALSE(node->next_sent(100ms));
    EXPECT_EQ(node->error_lines().back(), "subject_binder: can't find addr!");

    // A bound user without a subject label.
    ASSERT_TRUE(sign_on("nolabel", kClient2));
    // The sign-on itself succeeds, as binding needs only the account. The missing label shows up
    // at the first later message, with a different line from that of an unknown sender.
    EXPECT_FALSE(later(kClient2));
    EXPECT_EQ(node->error_lines().back(), "subject_binder: can't find label!\n");

    // Unregistered kinds are dropped without the attach line.
    StdoutCapture out;
    ASSERT_TRUE(node->push("subject_binder", message_create(512, 1, nullptr)));
    ASSERT_TRUE(node->wait_idle());
    // An exact match on the whole output also proves that "enter user attach proc!" was not
    // printed, so the kind is rejected before the attach step begins.
    EXPECT_EQ(out.take(), "message format (512 1) is not registered!\n");
    EXPECT_FALSE(node->next_sent(50ms));
}
