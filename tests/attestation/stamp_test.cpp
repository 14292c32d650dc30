// origin_stamp and enroll_trigger in the real runtime: every stamp path and its lines.
#include <gtest/gtest.h>

#include <cstring>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

// What differs between the two modules in the tests they share. Their lines have the same endings,
// so a prefix for each module is enough.
struct StampModule {
    const char *name;
    const char *prefix;  // of the printed lines
    const char *sendkey_audit;
};

const StampModule kStampers[] = {
    {"origin_stamp", " origin_stamp : proc_key_info_", "enter key_info_sendkey function!"},
    {"enroll_trigger", " enroll_trigger : proc_keyevent_", "enter keyevent_sendkey function!"},
};

// Builds a stamp that can't be mistaken for the node's own: the process is "elsewhere" and all 32
// uuid bytes equal node_byte, so checking node_uuid[0] tells whose stamp a message carries. The 9
// copied bytes leave out the terminating zero, which the zeroed record supplies.
record_MESSAGE_INSTANCE_INFO stamp_of(const char *user, uint8_t node_byte) {
    record_MESSAGE_INSTANCE_INFO s{};
    std::memcpy(s.proc_name, "elsewhere", 9);
    std::memset(s.node_uuid, node_byte, 32);
    Strncpy(s.user_name, user, 32);
    return s;
}

// Adds the (576, 2) expansion that makes a pcrquote eligible for a stamp. It returns m, as
// with_stamp() does, so that the two can be nested around command().
void *with_nonce(void *m) {
    record_GENERAL_RETURN_UUID nonce{const_cast<char *>("pcrquote"), {}};
    std::memset(nonce.return_value, 0x99, 32);
    message_add_expand_data(m, 576, 2, &nonce);
    return m;
}

void *with_stamp(void *m, const record_MESSAGE_INSTANCE_INFO &s) {
    message_add_expand_data(m, 512, 13, const_cast<record_MESSAGE_INSTANCE_INFO *>(&s));
    return m;
}

}  // namespace

// Runs both stampers beside signon_client in one process, so that a user is signed on before each
// test starts. Tests of a single module use this fixture directly, and StampTest adds the module
// as a parameter.
class StampNode : public ::testing::Test {
protected:
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"signon_client", "origin_stamp", "enroll_trigger"};
        node = make_node(plan, dir);
        // alice signs on in this process (her request ends at signon_client's step).
        ASSERT_TRUE(node->push("signon_client", command("login", "alice:pw")));
        // Takes the login's own message off the sent queue. Left there, it would be what a test's
        // first next_sent() returns.
        ASSERT_TRUE(node->next_sent());
    }
    // Checks for a stamp made by this node: its name, its identity and the given user. The lengths
    // are bounded by strnlen() because a full 32-byte field has no terminating zero. A failing
    // ASSERT here leaves only this helper, and the calling test goes on.
    void expect_own_stamp(const record_MESSAGE_INSTANCE_INFO *s, const char *user) {
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s->proc_name, strnlen(s->proc_name, 32)), "testnode");
        EXPECT_EQ(std::memcmp(s->node_uuid, node->identity().data(), 32), 0);
        EXPECT_EQ(std::string(s->user_name, strnlen(s->user_name, 32)), user);
    }
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

class StampTest : public StampNode, public ::testing::WithParamInterface<StampModule> {
protected:
    const StampModule &module() const { return GetParam(); }
    // For origin_stamp, line("sendkey has expand data!") gives " origin_stamp :
    // proc_key_info_sendkey has expand data!" and a newline.
    std::string line(const char *rest) const { return std::string(module().prefix) + rest + "\n"; }
    // Pushes into the module under test; returns what it printed.
    std::string run(void *msg) {
        StdoutCapture out;
        EXPECT_TRUE(node->push(module().name, msg));
        EXPECT_TRUE(node->wait_idle());
        return out.take();
    }
};

// The module name becomes part of the test name, so an entry in kStampers may use only letters,
// digits and underscores, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(BothStampers, StampTest, ::testing::ValuesIn(kStampers),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(StampTest, RemotekeySendWithoutStampIsReplacedByAStampedNewMessage) {
    void *cmd = command("remotekey_send", "arg");
    with_nonce(cmd);  // the new message carries none of the received expansions
    EXPECT_EQ(run(cmd), line("sendkey create instance_info expand !"));
    auto sent = node->next_sent(100ms);
    ASSERT_TRUE(sent);
    EXPECT_FALSE(node->next_sent(50ms)) << "exactly one message leaves";
    // Name and argument are carried over into the new message, while the nonce checked below is
    // not.
    auto *rec = record0<record_GENERAL_RETURN_STRING>(sent->msg);
    EXPECT_STREQ(rec->name, "remotekey_send");
    EXPECT_STREQ(rec->return_value, "arg");
    expect_own_stamp(expansion<record_MESSAGE_INSTANCE_INFO>(sent->msg, 512, 13), "alice");
    EXPECT_EQ(expansion<record_GENERAL_RETURN_UUID>(sent->msg, 576, 2), nullptr);
    EXPECT_EQ(node->audit_lines().back(), module().sendkey_audit);
}

TEST_P(StampTest, RemotekeySendWithStampIsForwardedUnchanged) {
    auto s = stamp_of("bob", 0x33);
    EXPECT_EQ(run(with_stamp(command("remotekey_send", "arg"), s)), line("sendkey has expand data!"));
    auto sent = node->next_sent(100ms);
    ASSERT_TRUE(sent);
    // A count of 1 together with the byte 0x33 shows that the received stamp stayed and that no
    // second one was put beside it.
    EXPECT_EQ(expansion_count(sent->msg, 512, 13), 1);
    EXPECT_EQ(expansion<record_MESSAGE_INSTANCE_INFO>(sent->msg, 512, 13)->node_uuid[0], 0x33);
    EXPECT_FALSE(node->next_sent(50ms));
}

// Three cases: without a nonce the command leaves unstamped, with a nonce it gains a stamp and
// keeps the nonce, and with a nonce and a foreign stamp it leaves with both as they were. The last
// two print the same line, so only the expansions tell them apart.
TEST_P(StampTest, PcrquoteIsStampedOnlyWithANonceAndNoStamp) {
    EXPECT_EQ(run(command("pcrquote", "8")), line("cmd pcrquote no random data!"));
    auto plain = node->next_sent(100ms);
    ASSERT_TRUE(plain);
    EXPECT_EQ(expansion<record_MESSAGE_INSTANCE_INFO>(plain->msg, 512, 13), nullptr);

    EXPECT_EQ(run(with_nonce(command("pcrquote", "8"))), line("cmd pcrquote get random !"));
    auto stamped = node->next_sent(100ms);
    ASSERT_TRUE(stamped);
    expect_own_stamp(expansion<record_MESSAGE_INSTANCE_INFO>(stamped->msg, 512, 13), "alice");
    EXPECT_NE(expansion<record_GENERAL_RETURN_UUID>(stamped->msg, 576, 2), nullptr);

    auto s = stamp_of("bob", 0x44);
    EXPECT_EQ(run(with_stamp(with_nonce(command("pcrquote", "8")), s)), line("cmd pcrquote get random !"));
    auto kept = node->next_sent(100ms);
    ASSERT_TRUE(kept);
    EXPECT_EQ(expansion_count(kept->msg, 512, 13), 1);
    EXPECT_EQ(expansion<record_MESSAGE_INSTANCE_INFO>(kept->msg, 512, 13)->node_uuid[0], 0x44);
    EXPECT_NE(expansion<record_GENERAL_RETURN_UUID>(kept->msg, 576, 2), nullptr);
}

TEST_P(StampTest, OtherNamesAndKindsPassUnchanged) {
    // Another case, a trailing blank and a missing last letter: the name has to match in full.
    // Each command carries a nonce, so a missing stamp can only be due to the name.
    for (const char *name : {"PCRQUOTE", "pcrquote ", "remotekey_sen", "localkeyset_gen"}) {
        EXPECT_EQ(run(with_nonce(command(name, "x"))), "") << name;
        auto sent = node->next_sent(100ms);
        ASSERT_TRUE(sent) << name;
        EXPECT_EQ(expansion<record_MESSAGE_INSTANCE_INFO>(sent->msg, 512, 13), nullptr) << name;
    }
    record_FILE_TRANS_REQUEST req{};
    EXPECT_EQ(run(message_with(769, 3, &req)), "");
    ASSERT_TRUE(node->next_sent(100ms));
    EXPECT_EQ(run(message_create(512, 1, nullptr)), "message format (512 1) is not registered!\n");
    ASSERT_TRUE(node->next_sent(100ms)) << "an unregistered kind is forwarded";
    // The record is there but its name is null. This is the one input of this test that doesn't
    // leave the module.
    record_GENERAL_RETURN_STRING nameless{nullptr, const_cast<char *>("x")};
    EXPECT_EQ(run(message_with(576, 4, &nameless)), "");
    EXPECT_FALSE(node->next_sent(50ms)) << "a command without a name is dropped";
}

TEST_F(StampNode, OriginStampStampsOnlySuccessfulSignOnResults) {
    // A result with one of these codes vanishes without a printed line. Only SUCCEED, pushed
    // below, is reported, stamped and sent on.
    for (int code : {int(INVALID), int(NOUSER), int(AUTHFAIL), int(NOACCESS)}) {
        record_USER_DEFINE_RETURN r{code, nullptr};
        StdoutCapture out;
        ASSERT_TRUE(node->push("origin_stamp", message_with(4112, 4, &r)));
        ASSERT_TRUE(node->wait_idle());
        EXPECT_EQ(out.take(), "");
        EXPECT_FALSE(node->next_sent(30ms)) << code;
    }
    record_USER_DEFINE_RETURN ok{SUCCEED, nullptr};
    StdoutCapture out;
    ASSERT_TRUE(node->push("origin_stamp", message_with(4112, 4, &ok)));
    ASSERT_TRUE(node->wait_idle());
    EXPECT_EQ(out.take(), " origin_stamp : proc_key_info_return!\n");
    auto sent = node->next_sent(100ms);
    ASSERT_TRUE(sent);
    expect_own_stamp(expansion<record_MESSAGE_INSTANCE_INFO>(sent->msg, 512, 13), "alice");
}

// For pik_gen the stamp names the command's argument, "bob", and not alice, who is signed on.
TEST_F(StampNode, OriginStampStampsPikGenWithItsArgument) {
    ASSERT_TRUE(node->push("origin_stamp", command("pik_gen", "bob")));
    auto sent = node->next_sent();
    ASSERT_TRUE(sent);
    expect_own_stamp(expansion<record_MESSAGE_INSTANCE_INFO>(sent->msg, 512, 13), "bob");

    const char *long_name = "abcdefghijklmnopqrstuvwxyz0123456789";  // 36 characters
    ASSERT_TRUE(node->push("origin_stamp", command("pik_gen", long_name)));
    auto cut = node->next_sent();
    ASSERT_TRUE(cut);
    auto *s = expansion<record_MESSAGE_INSTANCE_INFO>(cut->msg, 512, 13);
    ASSERT_NE(s, nullptr);
    // The 36 characters are cut to the first 32, ending in "012345". They fill the field, so the
    // string is built with an explicit length, as reading up to a zero would run past it.
    EXPECT_EQ(std::string(s->user_name, 32), std::string(long_name, 32)) << "no terminating zero";

    auto other = stamp_of("carol", 0x55);
    ASSERT_TRUE(node->push("origin_stamp", with_stamp(command("pik_gen", "bob"), other)));
    auto kept = node->next_sent();
    ASSERT_TRUE(kept);
    EXPECT_EQ(expansion<record_MESSAGE_INSTANCE_INFO>(kept->msg, 512, 13)->node_uuid[0], 0x55);
    // This notice is looked for among the error lines, whereas the corresponding sendkey line is
    // found in the captured standard output.
    EXPECT_EQ(node->error_lines().back(), " origin_stamp : proc_key_info_pikgen has expand data!\n");

    ASSERT_TRUE(node->push("origin_stamp", command("pik_gen", nullptr)));
    EXPECT_FALSE(node->next_sent(100ms)) << "a pik_gen without a user is dropped";
}

// One result with a key state yields two messages, and their order matters: first a new pik_gen
// command for the user in the key state, then the result itself. The result loses its key state
// but keeps other expansions, here the nonce, which the new command doesn't get. The return code
// makes no difference, as AUTHFAIL behaves like SUCCEED.
TEST_F(StampNode, EnrollTriggerTurnsAKeyStateIntoPikGenThenPassesTheResult) {
    for (int code : {int(SUCCEED), int(AUTHFAIL)}) {
        record_USER_DEFINE_RETURN r{code, nullptr};
        void *m = message_with(4112, 4, &r);
        record_TRUST_MANAGE_KEY_STATE ks{};
        ks.user_name = const_cast<char *>("dave-with-a-rather-long-user-name-x");  // 35 characters
        ks.key_state = 0;
        message_add_expand_data(m, 4128, 2, &ks);
        with_nonce(m);
        StdoutCapture out;
        ASSERT_TRUE(node->push("enroll_trigger", m));
        auto first = node->next_sent();
        auto second = node->next_sent();
        ASSERT_TRUE(node->wait_idle());
        EXPECT_EQ(out.take(), " enroll_trigger : proc_keyevent_return!\n");
        // Both messages must be there before either is dereferenced below.
        ASSERT_TRUE(first && second) << code;
        auto *cmd = record0<record_GENERAL_RETURN_STRING>(first->msg);
        ASSERT_NE(cmd, nullptr);
        EXPECT_STREQ(cmd->name, "pik_gen");
        // The 35 characters are cut to 32, so "name-x" ends as "nam". Unlike the stamp's
        // user_name, the argument is a terminated string and can be compared as one.
        EXPECT_STREQ(cmd->return_value, "dave-with-a-rather-long-user-nam");
        EXPECT_EQ(expansion<record_GENERAL_RETURN_UUID>(first->msg, 576, 2), nullptr);
        EXPECT_EQ(message_get_type(second->msg.get()), 4112);
        EXPECT_EQ(record0<record_USER_DEFINE_RETURN>(second->msg)->return_code, code);
        EXPECT_EQ(expansion<record_TRUST_MANAGE_KEY_STATE>(second->msg, 4128, 2), nullptr);
        EXPECT_NE(expansion<record_GENERAL_RETURN_UUID>(second->msg, 576, 2), nullptr);
    }
}

// Without a key state there is no user to enroll: the line is printed, but neither a pik_gen nor
// the result leaves, even for SUCCEED. A pik_gen that arrives from outside passes without the
// stamp that origin_stamp would add.
TEST_F(StampNode, EnrollTriggerDropsAResultWithoutKeyStateAndPassesPikGen) {
    record_USER_DEFINE_RETURN r{SUCCEED, nullptr};
    StdoutCapture out;
    ASSERT_TRUE(node->push("enroll_trigger", message_with(4112, 4, &r)));
    ASSERT_TRUE(node->wait_idle());
    EXPECT_EQ(out.take(), " enroll_trigger : proc_keyevent_return!\n");
    EXPECT_FALSE(node->next_sent(50ms));

    ASSERT_TRUE(node->push("enroll_trigger", command("pik_gen", "bob")));
    auto sent = node->next_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(expansion<record_MESSAGE_INSTANCE_INFO>(sent->msg, 512, 13), nullptr);
}

// Uses no fixture, because StampNode would sign alice on. The stamp is still added when no user is
// known, only with an empty name.
TEST(StampWithoutClientState, CarriesAnEmptyUserName) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"origin_stamp"};
    auto node = make_node(plan, dir);
    ASSERT_TRUE(node->push("origin_stamp", with_nonce(command("pcrquote", "8"))));
    auto sent = node->next_sent();
    ASSERT_TRUE(sent);
    auto *s = expansion<record_MESSAGE_INSTANCE_INFO>(sent->msg, 512, 13);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->user_name[0], '\0');
}
