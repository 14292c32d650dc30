// object_gate in the real runtime: the label rule, notices and drops.
#include <gtest/gtest.h>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

// The subject (2, 0, 1) used below passes public.txt, as 2 >= 1, no category is asked for and
// integrity is equal. It fails secret.txt twice over: 2 < 3, and category bit 0 is missing. A file
// name absent from this seed, such as unlabelled.txt, gives the -1 result.
const char *kSeed = R"([{"type": 4368, "subtype": 3, "records": [
   {"file_name": "public.txt", "label": {"sec_class": 1, "sec_label": 0, "inte_label": 1}},
   {"file_name": "secret.txt", "label": {"sec_class": 3, "sec_label": 1, "inte_label": 1}}]}])";

// The name points at a string literal, so nothing may write to it or free it through this record.
record_MAC_LABEL_SUBJECT subject(int cls, int cats, int integrity) {
    record_MAC_LABEL_SUBJECT s{};
    s.user_name = const_cast<char *>("alice");
    s.label.sec_class = UINT16(cls);
    s.label.sec_label = BYTE(cats);
    s.label.inte_label = BYTE(integrity);
    return s;
}

}  // namespace

using ReadAclFn = int (*)(record_MAC_LABEL_SUBJECT *, record_MAC_LABEL_OBJECT *);

TEST(ReadAcl, TheSubjectMustDominateAndTheObjectMustNotBeLowerIntegrity) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"object_gate"};
    auto node = make_node(plan, dir, false);
    // The cast checks nothing: ReadAclFn has to be kept equal to the module's signature by hand,
    // or the call below is undefined behaviour.
    auto read_acl = reinterpret_cast<ReadAclFn>(module_symbol("object_gate", "read_acl"));
    ASSERT_NE(read_acl, nullptr);
    // Categories are bit masks, compared as sets and not as numbers. Each refused row breaks just
    // one condition, so a failure points at the check at fault: in the fourth, class 3 beats 1 and
    // integrity is equal, but 0b001 lacks bit 1 of 0b011.
    struct Case {
        int s_class, s_cats, s_inte, o_class, o_cats, o_inte, granted;
    } cases[] = {
        {2, 0b011, 1, 2, 0b011, 1, 1},  // equal labels
        {3, 0b111, 1, 1, 0b001, 2, 1},  // higher class, more categories, object of higher integrity
        {1, 0b011, 1, 2, 0b001, 1, 0},  // class too low
        {3, 0b001, 1, 1, 0b011, 1, 0},  // a category missing
        {3, 0b011, 2, 1, 0b001, 1, 0},  // object of lower integrity: no read down
        {0, 0, 0, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        record_MAC_LABEL_SUBJECT s = subject(c.s_class, c.s_cats, c.s_inte);
        record_MAC_LABEL_OBJECT o{};
        o.label.sec_class = UINT16(c.o_class);
        o.label.sec_label = BYTE(c.o_cats);
        o.label.inte_label = BYTE(c.o_inte);
        // Both sides are reduced to a boolean, so a grant may be any nonzero value. A failure
        // prints the masks in decimal, 0b011 as 3.
        EXPECT_EQ(read_acl(&s, &o) != 0, c.granted != 0)
            << c.s_class << "/" << c.s_cats << "/" << c.s_inte << " vs " << c.o_class << "/"
            << c.o_cats << "/" << c.o_inte;
    }
    // Null labels have to come out as a refusal, not a crash.
    EXPECT_EQ(read_acl(nullptr, nullptr), 0);
}

class ObjectGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"object_gate"};
        plan.seeds = {kSeed};
        node = make_node(plan, dir);
    }
    // Pushes one read request and gives what the module sends on, or nothing if that takes longer
    // than 150 ms, which is how a drop shows. A null `s` leaves the subject label off.
    std::optional<trustbus::SentMessage> ask(const char *file, const record_MAC_LABEL_SUBJECT *s) {
        record_FILE_TRANS_REQUEST req{};
        req.filename = const_cast<char *>(file);
        req.requestor = const_cast<char *>("alice");
        void *m = message_with(769, 3, &req);
        if (s) message_add_expand_data(m, 4368, 2, const_cast<record_MAC_LABEL_SUBJECT *>(s));
        // An expansion of an unrelated kind, there so that the tests can tell removing the subject
        // label from removing every expansion.
        record_GENERAL_RETURN_UUID other{const_cast<char *>("keep"), {}};
        message_add_expand_data(m, 576, 2, &other);
        // EXPECT and not ASSERT, as a fatal assertion cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(node->push("object_gate", m));
        return node->next_sent(150ms);
    }
    // Declared before `node`, so it is destroyed after it and the directory outlives the node
    // using it.
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

TEST_F(ObjectGateTest, AGrantedRequestGoesOnWithoutTheSubjectLabel) {
    auto s = subject(2, 0, 1);
    auto out = ask("public.txt", &s);
    ASSERT_TRUE(out);
    EXPECT_EQ(message_get_subtype(out->msg.get()), 3);
    EXPECT_STREQ(record0<record_FILE_TRANS_REQUEST>(out->msg)->filename, "public.txt");
    EXPECT_EQ(expansion<record_MAC_LABEL_SUBJECT>(out->msg, 4368, 2), nullptr);
    EXPECT_NE(expansion<record_GENERAL_RETURN_UUID>(out->msg, 576, 2), nullptr);
    EXPECT_FALSE(node->next_sent(50ms)) << "no notice besides";
    std::vector<nlohmann::json> events = audit_events();
    // Fatal, because the lines below index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "access");
    EXPECT_EQ(events[0]["user"], "alice");
    EXPECT_EQ(events[0]["object"], "public.txt");
    EXPECT_EQ(events[0]["outcome"], "passed") << "a later step decides whether it is granted";
    EXPECT_EQ(events[0]["step"], "object_gate");
}

TEST_F(ObjectGateTest, RefusalsAreAnsweredWithANotice) {
    auto s = subject(2, 0, 1);
    struct Case {
        const char *file;
        int result;
        // -2 means a label was found and the rule refused it, -1 that no label was found. A null
        // file name takes the second way and is audited as an empty object.
        const char *outcome;  // of its audit event
    } cases[] = {{"secret.txt", -2, "refused"}, {"unlabelled.txt", -1, "unlabelled"}, {nullptr, -1, "unlabelled"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(null)");
        auto out = ask(c.file, &s);
        ASSERT_TRUE(out);
        EXPECT_EQ(message_get_type(out->msg.get()), 769);
        EXPECT_EQ(message_get_subtype(out->msg.get()), 5);
        auto *notice = record0<record_FILE_TRANS_FILE_NOTICE>(out->msg);
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->result, c.result);
        if (c.file) EXPECT_STREQ(notice->filename, c.file);
        else EXPECT_EQ(notice->filename, nullptr);
        // 32 zero bytes print as 64 hex digits: a refusal names no file content.
        EXPECT_EQ(hex(reinterpret_cast<BYTE *>(notice->uuid), 32), std::string(64, '0'));
        EXPECT_EQ(expansion<record_MAC_LABEL_SUBJECT>(out->msg, 4368, 2), nullptr);
        EXPECT_NE(expansion<record_GENERAL_RETURN_UUID>(out->msg, 576, 2), nullptr)
            << "the notice carries the request's other expansions";
        std::vector<nlohmann::json> events = audit_events();
        ASSERT_FALSE(events.empty());
        // Events pile up over the loop on the one node, so the last is this case's, and the total
        // after the loop equals the number of cases.
        EXPECT_EQ(events.back()["outcome"], c.outcome);
        EXPECT_EQ(events.back()["object"], c.file ? c.file : "");
        EXPECT_EQ(events.back()["user"], "alice");
    }
    EXPECT_EQ(audit_events().size(), std::size(cases)) << "one event per decision";
}

TEST_F(ObjectGateTest, ARequestWithoutSubjectLabelIsDropped) {
    EXPECT_FALSE(ask("public.txt", nullptr));
    EXPECT_EQ(node->error_lines().back(), "can't find user attached!\n");
    EXPECT_TRUE(audit_events().empty()) << "no decision, no event";
    // The push itself must succeed, so that the silence after it is the module's doing and not a
    // failed delivery.
    ASSERT_TRUE(node->push("object_gate", command("x", "y")));
    EXPECT_FALSE(node->next_sent(50ms));
}
