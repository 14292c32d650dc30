// The wire format: round trip, and refusal of every malformed payload without a crash.
#include <gtest/gtest.h>

#include <cstring>

#include "node/node.h"
#include "modules/thread_ctx.h"
#include "formats/walker.h"
#include "network/wire.h"
#include "test_node.h"

using namespace tbtest;

namespace {

// Encodes messages to frames and decodes them again, checking fields, exact bytes and refusals.
// SetUp starts a node, loads a format registry and parses a table with one route, "r"; sample()
// then builds a message on that route through the host calls. encode_frame gives a length header
// plus payload, while decode_payload takes the payload alone, so the tests cut off kFrameHeader
// bytes first. The route travels by name and the table maps it to an index, which is why both
// directions need routes.
struct WireTest : ::testing::Test {
    void SetUp() override {
        node = make_node(NodePlan{}, dir, false);
        formats = tb::FormatRegistry::load_dir(TB_FORMATS_DIR);
        routes = tb::RouteTable::parse(R"({"routes": [{"name": "r", "start": {"from": "ctl"},
            "steps": [{"module": "m", "node": "server"}]}]})", "routes");
    }
    // A quote message with a record and two expansions, one with blobs.
    std::unique_ptr<tb::Message> sample() {
        void *m = command("pcrquote", "8");
        record_TCM_PIK_DESC_PCRQUOTE q{};
        // Lives on this stack frame, yet the tests encode after sample() has returned, so the
        // expansion must hold its own copy of the blob.
        BYTE pcr[32];
        std::memset(pcr, 0x5c, 32);
        q.pcrComp.valueSize = 32;
        q.pcrComp.pcrValue = pcr;
        q.userinfo.describe = const_cast<char *>("d");
        message_add_expand_data(m, 13088, 5, &q);
        record_GENERAL_RETURN_UUID n{const_cast<char *>("pcrquote"), {}};
        message_add_expand_data(m, 576, 2, &n);
        auto *msg = tb::as_message(m);
        // Filled in by hand: index 0 is "r", and the distinct trace, origin and target values make
        // a swapped field show.
        msg->route.route = 0;
        msg->route.step = 0;
        msg->route.trace = 77;
        msg->route.origin.fill(0x0a);
        msg->route.target.fill(0x0b);
        // Takes the message out of the thread's context; from here the unique_ptr owns it.
        return tb::thread_ctx().release(msg);
    }
    // Declared before node and so destroyed after it: the directory outlasts the node that uses
    // it.
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
    std::unique_ptr<tb::FormatRegistry> formats;
    tb::RouteTable routes;
};

}  // namespace

TEST_F(WireTest, AMessageSurvivesTheRoundTrip) {
    auto m = sample();
    std::string frame = tb::encode_frame(*m, routes);
    // The length in the header counts the payload without the header itself.
    ASSERT_EQ(tb::frame_length(frame.data()), frame.size() - tb::kFrameHeader);
    std::string error;
    auto back = tb::decode_payload(std::string_view(frame).substr(tb::kFrameHeader), *formats, routes, error);
    ASSERT_NE(back, nullptr) << error;
    EXPECT_EQ(back->type, 576);
    EXPECT_EQ(back->route.route, 0);
    EXPECT_EQ(back->route.trace, 77u);
    EXPECT_EQ(back->route.origin, m->route.origin);
    EXPECT_EQ(back->route.target, m->route.target);
    ASSERT_EQ(back->records.size(), 1u);
    EXPECT_STREQ(static_cast<record_GENERAL_RETURN_STRING *>(back->records[0]->data)->return_value, "8");
    ASSERT_EQ(back->expands.size(), 2u);
    auto *q = static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(back->expands[0]->head.expand);
    EXPECT_EQ(q->pcrComp.pcrValue[31], 0x5c);
    EXPECT_STREQ(q->userinfo.describe, "d");
}

// The frame's bytes, laid out here field by field as the wire format lists them: what peers
// of any build read, whatever way the encoder takes to write them.
TEST_F(WireTest, TheFrameIsLaidOutAsTheWireFormatSays) {
    auto m = sample();
    std::string p;
    // Appends the value's bytes as they lie in memory, which is little-endian on a little-endian
    // host. The casts at the calls fix each field's width.
    auto le = [&p](auto v) { p.append(reinterpret_cast<const char *>(&v), sizeof v); };
    auto record = [&](const tb::Format &f, const void *rec) {
        // Encoded apart first, because the length has to stand before the bytes.
        std::string enc;
        tb::encode(f, rec, enc);
        le(uint32_t(enc.size()));
        p += enc;
    };
    // Offsets: version at 0, type at 1 to 4, subtype at 5 to 8, name length at 9 and 10, the name
    // "r" at 11. The corruption test below relies on them.
    p.push_back(char(2));
    le(int32_t(576));
    le(int32_t(4));
    le(uint16_t(1));
    p += "r";
    le(int32_t(0));
    p.append(32, char(0x0a));
    p.append(32, char(0x0b));
    le(int32_t(m->route.hops));
    le(uint64_t(77));
    le(uint16_t(m->records.size()));
    for (const auto &r : m->records) record(*r->fmt, r->data);
    le(uint16_t(m->expands.size()));
    for (const auto &e : m->expands) {
        le(int32_t(e->head.type));
        le(int32_t(e->head.subtype));
        record(*e->box.fmt, e->box.data);
    }
    // The length header is big-endian, unlike the integers in the payload: 300 bytes would give 00
    // 00 01 2c.
    std::string expected{char(p.size() >> 24), char(p.size() >> 16), char(p.size() >> 8), char(p.size())};
    expected += p;
    EXPECT_EQ(tb::encode_frame(*m, routes), expected);
}

TEST_F(WireTest, EveryTruncationAndCorruptionIsRefused) {
    std::string frame = tb::encode_frame(*sample(), routes);
    std::string payload = frame.substr(tb::kFrameHeader);
    std::string error;
    tb::DecodeFault fault;
    // Cuts at each length from nothing to one byte short, so the end of a field must not pass for
    // the end of the message.
    for (size_t n = 0; n < payload.size(); n++) {
        EXPECT_EQ(tb::decode_payload(std::string_view(payload).substr(0, n), *formats, routes, error, &fault), nullptr) << n;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(fault, tb::DecodeFault::Malformed) << n;
    }
    // Only a kind without a format leaves the stream whole (the receiver refuses that message
    // and keeps the connection).
    struct Case {
        size_t at;
        char value;
        const char *why;
        tb::DecodeFault fault;
    } cases[] = {
        {0, 9, "wire version 9", tb::DecodeFault::Malformed},
        {1, 7, "unknown kind (519 4)", tb::DecodeFault::UnknownKind},  // type 576 (0x240) becomes 0x207
        {11, 'x', "unknown route 'x'", tb::DecodeFault::Malformed},  // the route name "r"
    };
    for (const Case &c : cases) {
        // A fresh copy each time, so each case has one wrong byte.
        std::string bad = payload;
        bad[c.at] = c.value;
        EXPECT_EQ(tb::decode_payload(bad, *formats, routes, error, &fault), nullptr);
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_EQ(fault, c.fault) << c.why;
    }
    // An expansion of a kind this node lacks: the sender knew it, the receiver does not.
    tbtest::TempDir sender_formats;
    sender_formats.write("note.json", R"({"struct": "record_NOTE", "type": 32256, "subtype": 1,
        "fields": [{"name": "n", "type": "int32"}]})");
    // This registry has the extra kind, formats does not. It is declared before m, whose new box
    // refers to its format, and so outlives it.
    auto wider = tb::FormatRegistry::load_dirs({TB_FORMATS_DIR, sender_formats.path()});
    auto m = sample();
    int note = 7;
    // The record is a single int32, so the int itself can serve as one.
    m->expands.push_back(std::make_unique<tb::ExpandBox>(wider->find(32256, 1), &note));
    std::string with_note_frame = tb::encode_frame(*m, routes);
    EXPECT_EQ(tb::decode_payload(std::string_view(with_note_frame).substr(tb::kFrameHeader), *formats,
                                 routes, error, &fault), nullptr);
    EXPECT_NE(error.find("unknown expansion kind (32256 1)"), std::string::npos) << error;
    EXPECT_EQ(fault, tb::DecodeFault::UnknownKind);
    // A complete message with one byte left over is refused as well.
    std::string longer = payload + "x";
    EXPECT_EQ(tb::decode_payload(longer, *formats, routes, error), nullptr);
    EXPECT_NE(error.find("after the message"), std::string::npos) << error;
}
