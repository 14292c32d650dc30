// The outside modules in the real runtime: file service, PCR extender, TCM quote module and
// quote verifier, key-state source.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <fstream>

#include "peer_kinds.h"
#include "peer_support.h"
#include "quote_key_offer.h"
#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {
// The result is spliced into a finished JSON config, so it opens with the comma that separates it
// from the key before it. The directory is pasted in unescaped: a path holding a quote or a
// backslash would break the JSON. Two modules take a path from it, the file service its root and
// the quote module its key file.
std::string para_modules(const std::string &dir) {
    return R"(, "modules": [
      {"name": "file_service", "library": ")" + std::string(TB_PEER_MODULE_DIR) + R"(/libfile_service.so",
       "para": {"root": ")" + dir + R"(/root"}},
      {"name": "tcm_quote", "library": ")" + std::string(TB_PEER_MODULE_DIR) + R"(/libtcm_quote.so",
       "para": {"key": ")" + dir + R"(/quote.key"}},
      {"name": "quote_verifier", "library": ")" + std::string(TB_PEER_MODULE_DIR) + R"(/libquote_verifier.so"},
      {"name": "pcr_extender", "library": ")" + std::string(TB_PEER_MODULE_DIR) + R"(/libpcr_extender.so"},
      {"name": "keystate_source", "library": ")" + std::string(TB_PEER_MODULE_DIR) + R"(/libkeystate_source.so"}])";
}
}  // namespace

// Fixture with the peer modules loaded from their shared libraries into one running node. Tests
// push a message straight to a module by name and read what the node sends next, so a test that
// leaves a reply unread would hand it to its next read.
class PeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        // The tree puts a real file beside the root and a symlink to it inside the root. A refusal
        // of either road to that file therefore comes from the root check and not from the file
        // being absent.
        fs::create_directories(dir.file("root/sub"));
        std::ofstream(dir.file("root/hello.txt")) << "hello";
        std::ofstream(dir.file("root/sub/deep.txt")) << "deep";
        std::ofstream(dir.file("outside.txt")) << "secret";
        fs::create_symlink(dir.file("outside.txt"), dir.file("root/link.txt"));
        NodePlan plan;
        // Only alice gets a signing key. The key-state test rests on this: bob, who is not seeded,
        // must go unmarked even when his sign-on succeeds.
        plan.seeds = {R"([{"type": 13056, "subtype": 4, "records": [{"user_name": "alice",
            "signkey_uuid": "0101010101010101010101010101010101010101010101010101010101010101"}]}])"};
        // The text searched for below must match what node_config writes, spaces included. If it
        // did not, find would return npos and replace would throw std::out_of_range, ending the
        // setup before a node exists.
        std::string config = node_config(plan, dir);
        // Swap the empty module list for the peers with their para.
        config.replace(config.find(", \"modules\": []"), std::string(", \"modules\": []").size(),
                       para_modules(dir.path()));
        node = trustbus::EmbeddedNode::from_json(config, dir.path());
        node->start();
        // The key is offered when the node starts, so this has to follow start(). It is kept but
        // not enrolled here, which lets the quote test see the verdict for a node without a key
        // first.
        offered_key = take_quote_key_offer(*node);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on an
        // empty key.
        ASSERT_FALSE(offered_key.empty());
    }
    // Sends one request and waits up to 300 ms for the answer. An empty optional means that
    // nothing was sent in that time, which callers keep apart from a refusal, since a refusal is a
    // message of its own.
    std::optional<trustbus::SentMessage> request_file(const char *name) {
        record_FILE_TRANS_REQUEST req{};
        req.filename = const_cast<char *>(name);
        EXPECT_TRUE(node->push("file_service", message_with(769, 3, &req)));
        return node->next_sent(300ms);
    }
    // Declared before the node so that it is destroyed after it: members go in reverse order, and
    // the node works on files in this directory until it ends.
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
    std::vector<uint8_t> offered_key;  // what tcm_quote offered for enrollment at start
};

// The subtype of the answer tells the outcome: 2 carries file data, 5 carries a notice with a
// result code.
TEST_F(PeersTest, TheFileServiceServesOnlyFromItsRoot) {
    for (auto [name, content] : {std::pair{"hello.txt", "hello"}, std::pair{"sub/deep.txt", "deep"}}) {
        auto r = request_file(name);
        ASSERT_TRUE(r) << name;
        ASSERT_EQ(message_get_subtype(r->msg.get()), 2) << name;
        auto *data = record0<record_FILE_TRANS_FILE_DATA>(r->msg);
        // The content is compared by data_size and not as a C string, so a wrong length fails the
        // test even when the bytes before it are right.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data->file_data), size_t(data->data_size)), content);
    }
    // These cover a step above the root, the same step hidden behind an existing subdirectory, an
    // absolute path, a symlink leading out, a missing file and a directory. They share one answer,
    // -3, so a requester cannot tell a file outside the root from one that does not exist.
    for (const char *name : {"../outside.txt", "sub/../../outside.txt", "/etc/passwd", "link.txt",
                             "missing.txt", "sub", ""}) {
        auto r = request_file(name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(message_get_subtype(r->msg.get()), 5) << name;
        EXPECT_EQ(record0<record_FILE_TRANS_FILE_NOTICE>(r->msg)->result, -3) << name;
    }
}

TEST_F(PeersTest, PcrwriteExtendsTheBankWithSm3OfOldAndData) {
    void *m = command("pcrwrite", "8");
    BYTE bytes[64];
    std::memset(bytes, 0x42, 64);
    record_GENERAL_RETURN_BINDATA data{const_cast<char *>("pcr_data"), 64, bytes};
    message_add_expand_data(m, 576, 3, &data);
    ASSERT_TRUE(node->push("pcr_extender", m));
    ASSERT_TRUE(node->next_sent());
    // The expected value is built by hand: 32 zero bytes for the PCR's old value, then the 64 data
    // bytes, 96 in all. The data goes into the hash as it came, without being digested first.
    uint8_t input[96] = {0};
    std::memcpy(input + 32, bytes, 64);
    int index = 8;
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_PCR_VALUE, "pcr_index", &index);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(hex(static_cast<record_TCM_BANK_PCR_VALUE *>(e->record)->pcr_value, 32), hex(sm3(input, 96).data(), 32));
    // The highest index is 23. For 24 the module must send nothing at all, so the check is a short
    // wait that runs out.
    ASSERT_TRUE(node->push("pcr_extender", command("pcrwrite", "24")));
    EXPECT_FALSE(node->next_sent(100ms)) << "no PCR 24";
}

// Bit n of the mask stands for PCR n: "0-7,10" gives 0xff | 0x400 = 0x4ff. Zero means refused, and
// one bad part refuses the whole text, as in "0-7,". The written form is rebuilt from the mask, so
// "10,0-7" comes back in ascending order as "0-7,10" and "3,3" as a single PCR. A colon ends the
// selection, but a trailing space is an error.
TEST(PcrSelection, ACommandNamesOnePcrOrAListOfPcrsAndRanges) {
    struct Case {
        const char *text;
        UINT32 bits;
        const char *written;
    } cases[] = {
        {"8", 1u << 8, "pcr 8"},
        {"0-7,10", 0x4ff, "pcrs 0-7,10"},
        {"10,0-7", 0x4ff, "pcrs 0-7,10"},
        {"23", 1u << 23, "pcr 23"},
        {"3,3", 1u << 3, "pcr 3"},
        {"8:tail", 1u << 8, "pcr 8"},
        {"", 0, nullptr},
        {"24", 0, nullptr},
        {"7-0", 0, nullptr},
        {"0-7,", 0, nullptr},
        {"-1", 0, nullptr},
        {"8 ", 0, nullptr},
        {"1,,2", 0, nullptr},
        {"99999999999999999999", 0, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(peer::pcr_selection_of(c.text), c.bits) << c.text;
        // A refused text has no written form to compare.
        if (c.written) {
            EXPECT_EQ(peer::pcr_selection_text(c.bits), c.written) << c.text;
        }
    }
}

TEST_F(PeersTest, AQuoteIsVerifiedOnlyWithTheEnrolledKeyAsTheAnswerToItsOwnRequest) {
    // The nonce step's message passes the verifier, which stores its request; the node it went
    // to comes back on that road with the nonce stamped, which binds the request to that node.
    record_GENERAL_RETURN_UUID nonce{const_cast<char *>("pcrquote"), {}};
    // The same nonce value serves every request in this test, so what tells one request from the
    // next is its road and its state in the store, not a fresh nonce.
    std::memset(nonce.return_value, 0x7e, 32);
    trustbus::OwnedMessage road;
    // Replaces `road`, which quoted() then builds on, so the order is always issue, quoted,
    // judged. A null issuer means the nonce is the server's own. ASSERT_TRUE leaves only this
    // lambda, not the test.
    auto issue = [&](const uint8_t *bound_to, const uint8_t *issuer = nullptr, const char *pcrs = "8") {
        road = issue_quote_nonce(*node, "quote_verifier", nonce.return_value, bound_to, issuer, pcrs);
        ASSERT_TRUE(road.get());
    };
    // The quote module's report for "pcrquote INDEX" on the last request's road, with `n`.
    auto quoted = [&](const BYTE *n = nullptr, const char *index = "8") {
        return quote_on(*node, road, index, n ? n : nonce.return_value);
    };
    // Gives the verdict's code and whether the request came along with it. -1000 stands for a
    // message without a verdict, a value no case expects.
    auto judged = [&](trustbus::OwnedMessage &m, const char *index = "8") {
        auto v = verify(*node, m, index);
        EXPECT_EQ(expansion<record_TCM_PIK_DESC_PCRQUOTE>(v->msg, 13088, 5), nullptr) << "report detached";
        auto *asked = expansion<record_TCM_BANK_QUOTE_REQUEST>(v->msg, 13120, 7);
        auto *verdict = expansion<record_TCM_KEY_DESC_VERIFY_DESC>(v->msg, 13056, 3);
        // The request rides on with the verdict whenever the report answered one.
        return std::pair{verdict ? verdict->result : -1000, asked != nullptr};
    };
    using Judged = std::pair<int, bool>;

    issue(node->identity().data());
    auto q1 = quoted();
    auto *report = expansion<record_TCM_PIK_DESC_PCRQUOTE>(q1->msg, 13088, 5);
    ASSERT_NE(report, nullptr);
    // One PCR was quoted, so the composite holds one 32-byte SM3 value. The selection is a bitmap
    // of eight PCRs to a byte, which puts PCR 8 at bit 0 of byte 1.
    EXPECT_EQ(report->pcrComp.valueSize, 32u);
    EXPECT_EQ(report->pcrComp.select.pcrSelect[1], 1) << "PCR 8 selected";
    EXPECT_GT(report->signLen, 0);
    EXPECT_EQ(judged(q1->msg), (Judged{3, true})) << "no key enrolled yet";

    // The key it offered at start, as attest_registry enrolls it once approved.
    std::vector<uint8_t> key = offered_key;
    // Stored under the node's own uuid, the one its requests are bound to in the cases that pass.
    record_TCM_BANK_QUOTE_KEY k{};
    std::memcpy(k.node_uuid, node->identity().data(), 32);
    k.key_size = int(key.size());
    k.key_der = key.data();
    ASSERT_NE(memdb_store(&k, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, nullptr), nullptr);

    // The first judgement ended its request; ask again and judge a good quote.
    issue(node->identity().data());
    auto q2 = quoted();
    EXPECT_EQ(judged(q2->msg), (Judged{0, true}));
    // A fresh quote on the same road with the right nonce and key. Only the request is gone, used
    // up by the verdict on q2, hence 6 with no request attached.
    auto q3 = quoted();
    EXPECT_EQ(judged(q3->msg), (Judged{6, false})) << "a request is answered once";

    uint8_t other_node[32];
    std::memset(other_node, 0x0d, 32);
    BYTE other_nonce[32];
    std::memset(other_nonce, 0x3c, 32);
    // A case runs left to right: `ask` issues a request, the node quotes `quoted_index` with
    // `report_nonce` (null for the request's own), and the verifier is handed the report under a
    // command naming `command_index`.
    struct Case {
        const char *what;
        std::function<void()> ask;
        const BYTE *report_nonce;
        const char *quoted_index, *command_index;
        Judged expected;
    };
    // Code 14 means that the PCRs asked, quoted and named in the command do not agree, whichever
    // of them differs. Code 6 comes with true where the server's request was on the road but the
    // nonce or the node did not match, and with false where there was no request of the server's
    // to find.
    const Case cases[] = {
        {"asked for PCR 8, quoted PCR 0", [&] { issue(node->identity().data()); }, nullptr, "0", "8", {14, true}},
        {"quoted PCR 8, the command rewritten to 9", [&] { issue(node->identity().data()); }, nullptr, "8", "9",
         {14, true}},
        {"another nonce than the request's", [&] { issue(node->identity().data()); }, other_nonce, "8", "8", {6, true}},
        {"bound to another node", [&] { issue(other_node); }, nullptr, "8", "8", {6, true}},
        {"a nonce a peer brings is no request", [&] { issue(node->identity().data(), other_node); }, nullptr, "8", "8",
         {6, false}},
        {"a good answer still verifies", [&] { issue(node->identity().data()); }, nullptr, "8", "8", {0, true}},
        {"several PCRs asked and quoted", [&] { issue(node->identity().data(), nullptr, "0-7,10"); }, nullptr,
         "0-7,10", "0-7,10", {0, true}},
        {"several PCRs asked, fewer quoted", [&] { issue(node->identity().data(), nullptr, "0-7,10"); }, nullptr,
         "0-7", "0-7,10", {14, true}},
        {"several PCRs asked, the command rewritten to one", [&] { issue(node->identity().data(), nullptr, "0-7,10"); },
         nullptr, "0-7,10", "0", {14, true}},
    };
    for (const Case &c : cases) {
        // Issued anew for each case, because a judgement ends its request; without this a later
        // case would get 6 whatever it was meant to show.
        c.ask();
        auto q = quoted(c.report_nonce, c.quoted_index);
        ASSERT_TRUE(q) << c.what;
        EXPECT_EQ(judged(q->msg, c.command_index), c.expected) << c.what;
    }

    // A verdict the message brings is replaced by the verifier's own.
    issue(node->identity().data());
    auto q6 = quoted();
    // 77 is a code that no other check here expects, so it cannot be mistaken for the verifier's
    // own result.
    record_TCM_KEY_DESC_VERIFY_DESC forged{};
    forged.result = 77;
    message_add_expand_data(q6->msg.get(), 13056, 3, &forged);
    // Built by hand instead of through judged(), which reads a single verdict and could not show
    // that a second one is still attached.
    void *copy = message_create(576, 4, q6->msg.get());
    record_GENERAL_RETURN_STRING cmd{const_cast<char *>("pcrquote"), const_cast<char *>("8")};
    message_add_record(copy, &cmd);
    ASSERT_TRUE(node->push("quote_verifier", copy));
    auto v = node->next_sent();
    ASSERT_TRUE(v);
    // Each removal takes one verdict off the message, so the second call finds one only if two
    // were there. Both pointers start null, so finding none leaves null to test for.
    MSG_EXPAND *first = nullptr, *second = nullptr;
    message_remove_expand(v->msg.get(), 13056, 3, &first);
    message_remove_expand(v->msg.get(), 13056, 3, &second);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(static_cast<record_TCM_KEY_DESC_VERIFY_DESC *>(first->expand)->result, 0) << "the verifier's own";
    EXPECT_EQ(second, nullptr) << "one verdict only";
}

TEST_F(PeersTest, TheKeyStateSourceMarksSuccessfulSignOnsOfUsersWithAKeySet) {
    // Each unmarked case fails one condition alone: alice has a key but her sign-on failed, bob
    // signed on but has no key.
    for (auto [user, code, marked] : {std::tuple{"alice", int(SUCCEED), true}, std::tuple{"alice", int(AUTHFAIL), false},
                                      std::tuple{"bob", int(SUCCEED), false}}) {
        record_USER_DEFINE_RETURN r{code, nullptr};
        void *m = message_with(4112, 4, &r);
        // The return record holds only the code, so the user's name travels beside it in this
        // expansion.
        record_GENERAL_RETURN_UUID label{const_cast<char *>(user), {}};
        message_add_expand_data(m, 576, 2, &label);
        ASSERT_TRUE(node->push("keystate_source", m));
        // The message must come out in all three cases. An unmarked sign-on is passed on without a
        // key state, not dropped.
        auto out = node->next_sent();
        ASSERT_TRUE(out);
        auto *ks = expansion<record_TRUST_MANAGE_KEY_STATE>(out->msg, 4128, 2);
        EXPECT_EQ(ks != nullptr, marked) << user << " " << code;
        if (ks) {
            EXPECT_STREQ(ks->user_name, "alice");
            EXPECT_EQ(ks->key_state, UINT32(FLAG_class_TRUST_SIGNKEY));
        }
    }
}

// A quote of the route's target: the request names that node from the moment its nonce is
// issued, with no stamp coming back, and answers only a report of that node.
TEST(QuoteOfTheTarget, TheRequestNamesTheTargetWhenItsNonceIsIssued) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"quote_verifier"};
    // The route takes its target from the command itself, the part after the "@", so the verifier
    // can know the node while the nonce is still on its way out.
    plan.routes = R"({"routes": [{"name": "pcrquote", "start": {"from": "ctl", "kind": [576, 4], "cmd": "pcrquote",
        "target": "command"}, "steps": [{"module": "quote_verifier", "node": "client"}]}]})";
    auto node = make_node(plan, dir);
    std::vector<uint8_t> self = node->identity();
    uint8_t other[32];
    std::memset(other, 0x0d, 32);
    // The nonce passes the verifier on its way to the target, this node itself.
    auto issue = [&] {
        void *m = command("pcrquote", ("8@" + hex(self.data(), 32)).c_str());
        record_GENERAL_RETURN_UUID n{const_cast<char *>("pcrquote"), {}};
        std::memset(n.return_value, 0x7e, 32);
        message_add_expand_data(m, 576, 2, &n);
        // Injected, not pushed to the module, because the message has to enter by the route for
        // its target to be worked out.
        EXPECT_TRUE(node->inject(m));
        return node->next_sent();
    };
    // The verdict on a report of `reporter` on the road of `road`.
    auto judged = [&](const trustbus::OwnedMessage &road, const uint8_t *reporter) {
        void *m = command_on(road, "pcrquote", "8");
        // Only the nonce and the reporter are filled in. With an empty composite and no signature
        // the report can never pass, so the code shows how far it got: 6 if it did not answer the
        // request, 4 if it did and was then judged.
        record_TCM_PIK_DESC_PCRQUOTE q{};
        std::memset(q.nonce, 0x7e, 32);
        std::memcpy(q.userinfo.node_uuid, reporter, 32);
        message_add_expand_data(m, 13088, 5, &q);
        EXPECT_TRUE(node->push("quote_verifier", m));
        auto v = node->next_sent();
        auto *r = v ? expansion<record_TCM_KEY_DESC_VERIFY_DESC>(v->msg, 13056, 3) : nullptr;
        return r ? r->result : -1000;
    };
    auto issued = issue();
    ASSERT_TRUE(issued);
    // Read before any report is judged, since a judgement ends the request and the record would no
    // longer be there to look at.
    auto *asked = static_cast<record_TCM_BANK_QUOTE_REQUEST *>(memdb_get_first_record(13120, 7));
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(hex(asked->node_uuid, 32), hex(self.data(), 32)) << "bound to the target when issued";
    EXPECT_EQ(expansion_count(issued->msg, 512, 13), 0) << "no stamp was asked for";
    EXPECT_EQ(judged(issued->msg, other), 6) << "a report of another node";
    // The second report needs a request of its own, so that its verdict does not depend on what
    // the first one left behind.
    issued = issue();
    ASSERT_TRUE(issued);
    EXPECT_EQ(judged(issued->msg, self.data()), 4)
        << "the target's own report answers its request: judged, and its empty composite refused";
}
