// Messages: deep copies on add, expansions, references, senders.
#include <gtest/gtest.h>

#include <cstring>

#include "api/boundary.h"
#include "test_node.h"

using namespace tbtest;

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override { node = make_node(NodePlan{}, dir, false); }
    // Declared before the node, so it is destroyed after it: the directory outlives the node that
    // was built on it.
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

TEST_F(MessageTest, AddingARecordCopiesEveryPointerNestedRecordsIncluded) {
    BYTE pcr[64], sig[5] = {1, 2, 3, 4, 5};
    for (int i = 0; i < 64; i++) pcr[i] = BYTE(i);
    char describe[] = "quote";
    // The braces zero the whole record. Pointers not set below are null, and the five bytes copied
    // into username need no terminator of their own.
    record_TCM_PIK_DESC_PCRQUOTE q{};
    std::memcpy(q.userinfo.username, "alice", 5);
    q.userinfo.describe = describe;
    // Each pointer field goes with a length field, here valueSize for pcrValue and signLen for
    // signData, and the two must agree for the array to be copied whole.
    q.pcrComp.valueSize = 64;
    q.pcrComp.pcrValue = pcr;
    q.signLen = 5;
    q.signData = sig;
    void *m = message_create(DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, nullptr);
    ASSERT_EQ(message_add_record(m, &q), 0);
    // Change the originals: the message keeps its own copies.
    describe[0] = 'X';
    pcr[0] = 0xEE;
    sig[0] = 0xEE;
    record_TCM_PIK_DESC_PCRQUOTE *copy = nullptr;
    ASSERT_EQ(message_get_record(m, reinterpret_cast<void **>(&copy), 0), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->userinfo.describe, describe);
    EXPECT_STREQ(copy->userinfo.describe, "quote");
    EXPECT_NE(copy->pcrComp.pcrValue, pcr);
    // pcr[i] was i, so the first byte is still 0 although the original is now 0xEE, and byte 63
    // shows that the copy reaches the end.
    EXPECT_EQ(copy->pcrComp.pcrValue[0], 0);
    EXPECT_EQ(copy->pcrComp.pcrValue[63], 63);
    EXPECT_EQ(copy->signData[0], 1);
    EXPECT_EQ(std::string(copy->userinfo.username), "alice");
    void *none = nullptr;
    // Asking past the last record is no error: the result is 0 and the pointer null. Callers must
    // test the pointer, not just the code.
    EXPECT_EQ(message_get_record(m, &none, 1), 0);
    EXPECT_EQ(none, nullptr);
}

TEST_F(MessageTest, NullPointerFieldsCopyAsNull) {
    record_GENERAL_RETURN_STRING s{nullptr, nullptr};
    void *m = message_with(576, 4, &s);
    record_GENERAL_RETURN_STRING *copy = nullptr;
    message_get_record(m, reinterpret_cast<void **>(&copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->name, nullptr);
    EXPECT_EQ(copy->return_value, nullptr);

    // The same for a record with a nested one: null arrays with zero lengths, and a null string
    // inside userinfo.
    record_TCM_PIK_DESC_PCRQUOTE q{};
    void *m2 = message_create(13088, 5, nullptr);
    ASSERT_EQ(message_add_record(m2, &q), 0);
    record_TCM_PIK_DESC_PCRQUOTE *q2 = nullptr;
    message_get_record(m2, reinterpret_cast<void **>(&q2), 0);
    EXPECT_EQ(q2->pcrComp.pcrValue, nullptr);
    EXPECT_EQ(q2->signData, nullptr);
    EXPECT_EQ(q2->userinfo.describe, nullptr);
}

TEST_F(MessageTest, ExpansionsAreFoundDetachedAndCopiedToReplies) {
    void *m = command("pcrquote", "8");
    // The cast is there because the field is a plain char pointer; the literal is only read.
    record_GENERAL_RETURN_UUID nonce{const_cast<char *>("pcrquote"), {}};
    std::memset(nonce.return_value, 7, 32);
    ASSERT_EQ(message_add_expand_data(m, 576, 2, &nonce), 0);
    EXPECT_LT(message_add_expand_data(m, 512, 1, &nonce), 0) << "unregistered kind";

    MSG_EXPAND *e = nullptr;
    ASSERT_EQ(message_get_define_expand(m, &e, 576, 2), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, 576);
    EXPECT_EQ(e->subtype, 2);
    EXPECT_STREQ(static_cast<record_GENERAL_RETURN_UUID *>(e->expand)->name, "pcrquote");

    // The third argument is the message being answered. The reply is made before the expansion is
    // removed from `m` below, while there is still one to carry over.
    void *reply = message_create(4112, 4, m);
    MSG_EXPAND *carried = nullptr;
    message_get_define_expand(reply, &carried, 576, 2);
    ASSERT_NE(carried, nullptr) << "a reply carries the reference's expansions";
    EXPECT_NE(carried->expand, e->expand) << "as copies";

    MSG_EXPAND *detached = nullptr;
    // Removal hands the expansion to the caller, still readable: the 7 set by memset above is in
    // its first byte.
    ASSERT_EQ(message_remove_expand(m, 576, 2, &detached), 0);
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(static_cast<record_GENERAL_RETURN_UUID *>(detached->expand)->return_value[0], 7);
    MSG_EXPAND *again = nullptr;
    // A missing expansion is reported like a missing record, with 0 and a null pointer, both when
    // looking it up and when removing it.
    EXPECT_EQ(message_get_define_expand(m, &again, 576, 2), 0);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(message_remove_expand(m, 576, 2, &again), 0);
    EXPECT_EQ(again, nullptr);

    EXPECT_EQ(message_get_type(m), 576);
    EXPECT_EQ(message_get_subtype(m), 4);
    ASSERT_NE(message_get_sender(m), nullptr);
    // The message was never sent, yet it already names this node's 32-byte identity as its sender.
    EXPECT_EQ(std::memcmp(message_get_sender(m), node->identity().data(), 32), 0);
}

TEST_F(MessageTest, BadHandlesAreRefused) {
    // The address of a plain int is a pointer that isn't null but is no message either, so the
    // calls must recognise their own handles and not just check for null.
    int not_a_message = 0;
    void *rec = nullptr;
    EXPECT_LT(message_get_record(nullptr, &rec, 0), 0);
    EXPECT_LT(message_get_record(&not_a_message, &rec, 0), 0);
    EXPECT_LT(message_add_record(nullptr, &rec), 0);
    // This one returns a pointer, so it refuses with null where the others return a negative code.
    EXPECT_EQ(message_get_sender(nullptr), nullptr);
    EXPECT_LT(ex_module_sendmsg(nullptr, nullptr), 0);
    void *msg = nullptr;
    EXPECT_LT(ex_module_recvmsg(&not_a_message, &msg), 0);
}

TEST(Boundary, WhatAnEntryPointThrowsBecomesItsResultCodeAndOneLine) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"forwarder1"};
    auto node = make_node(plan, dir);
    // The bodies are captureless lambdas, which convert to plain function pointers. They spell out
    // their int result because a body that only throws would otherwise be deduced as void and not
    // convert. A null `line` means no message is looked for.
    struct Case {
        int (*body)();
        int code;
        const char *line;
    } cases[] = {
        {[]() -> int { throw std::bad_alloc(); }, TB_ENOMEM,
         "message_add_record: out of memory: refused"},
        {[]() -> int { throw std::runtime_error("a field is wrong"); }, TB_EINVAL,
         "message_add_record: a field is wrong: refused"},
        {[]() -> int { throw 42; }, TB_EINVAL, "message_add_record: unknown exception: refused"},
        {[]() -> int { return 7; }, 7, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tb::c_boundary("message_add_record", c.body), c.code);
        // The last case returns 7 without throwing: the value passes through unchanged and there
        // is no line to find.
        if (!c.line) continue;
        auto lines = node->error_lines();
        ASSERT_FALSE(lines.empty());
        // Only the newest error line is compared, so each case must have logged its own before the
        // next one runs.
        EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
    }
    // When the body returns a pointer there is no room for a result code, so the same exception
    // comes out as null.
    EXPECT_EQ(tb::c_boundary("message_create", []() -> void * { throw std::bad_alloc(); }),
              nullptr);
}
