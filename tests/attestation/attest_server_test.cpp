// attest_server in the real runtime: registration and comparison of PCR values, verdicts,
// outcome lines, persistence across a restart.
#include <gtest/gtest.h>

#include <cstring>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

// -1000 is none of the verdicts expected here, so it marks a message that was dropped or that came
// without a PCR expansion.
struct Outcome {
    std::vector<std::string> lines;
    bool forwarded = false;
    int verdict = -1000;
    int pcr_index = -1000;
    nlohmann::json event;  // the audit event the verdict wrote, or null
};

}  // namespace

class AttestServerTest : public ::testing::Test {
protected:
    // start() is separate so that the restart test can bring up a second node on the same
    // directory. The store is persistent for that reason.
    void SetUp() override { start(); }
    void start() {
        NodePlan plan;
        plan.modules = {"attest_server"};
        plan.persistent = true;
        node = make_node(plan, dir);
    }
    // Stores a finished report for `node_byte` with PCR value `value`, as the storage step would.
    std::vector<uint8_t> store_report(uint8_t node_byte, uint8_t value, uint8_t select = 1) {
        record_TCM_PIK_DESC_PCRQUOTE r{};
        std::memset(r.userinfo.node_uuid, node_byte, 32);
        BYTE pcr[32];
        std::memset(pcr, value, 32);
        r.pcrComp.select.sizeOfSelect = 3;
        // The default selects PCR 0, while the commands name 8, 14 or 3. The mismatch shows which
        // of the two the module uses as the index.
        r.pcrComp.select.pcrSelect[0] = select;
        r.pcrComp.valueSize = 32;
        r.pcrComp.pcrValue = pcr;
        // Without a changing nonce, two reports with the same node and value would have the same
        // content and could not count as separate quotes.
        r.nonce[0] = uint8_t(counter++);  // each report its own
        DB_RECORD *e = memdb_store(&r, 13088, 5, nullptr);
        return std::vector<uint8_t>(e->head.uuid, e->head.uuid + 32);
    }
    // Sends a verify result for a stored report and gathers everything it caused. `pcr` is the
    // command's value, and `result` is what the verifier said, 0 for accepted.
    Outcome verify(const std::vector<uint8_t> &report_id, const char *pcr, int result = 0) {
        void *m = command("pcrquote", pcr);
        record_TCM_KEY_DESC_VERIFY_DESC v{};
        v.result = result;
        std::memcpy(v.object_uuid, report_id.data(), 32);
        message_add_expand_data(m, 13056, 3, &v);
        StdoutCapture out;
        EXPECT_TRUE(node->push("attest_server", m));
        // Comes back empty when nothing is sent within 300 ms. That is how a dropped message
        // shows, so it is not an error here.
        auto sent = node->next_sent(300ms);
        EXPECT_TRUE(node->wait_idle());
        Outcome o;
        o.lines = StdoutCapture::lines(out.take());
        std::vector<nlohmann::json> events = audit_events();
        // audit_events() also returns the events of earlier calls, so only a longer list means
        // that this verdict wrote one.
        if (events.size() > events_seen) o.event = events.back();
        EXPECT_LE(events.size(), events_seen + 1) << "one event per verdict at most";
        events_seen = events.size();
        if (sent) {
            o.forwarded = true;
            EXPECT_NE(expansion<record_TCM_KEY_DESC_VERIFY_DESC>(sent->msg, 13056, 3), nullptr);
            auto *pv = expansion<record_SYSTEM_ENTITY_PCR>(sent->msg, 25344, 6);
            if (pv) {
                o.verdict = pv->verify_result;
                o.pcr_index = pv->pcr_index;
            }
        }
        return o;
    }
    std::vector<std::string> tail(const Outcome &o, size_t from) {
        return std::vector<std::string>(o.lines.begin() + long(std::min(from, o.lines.size())), o.lines.end());
    }
    int counter = 0;
    size_t events_seen = 0;
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

TEST_F(AttestServerTest, TheThreeMainOutcomesPrintTheirLinesInOrder) {
    const std::string dump = "ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab";
    // The lines an accepted report prints before its value is looked up. Each outcome below adds
    // its own ending.
    std::vector<std::string> head = {
        "attest_server:enter the keymanage cmd!",
        "attest_server: proc_keymanage_pcrquote no pcrquote!",
        "attest_server: proc_keymanage_pcrquote has verify result!",
        "server: get verified report, verify result is 0!",
        "server: verified pcr value is :", dump, dump};

    Outcome first = verify(store_report(0xA1, 0xab), "8");
    auto expected = head;
    for (const char *l : {"attest_server: compute pcr_collect index:",
                          "attest_server: can't find this node's pcr_collect value ",
                          "attest_server: store pcr_collect value return 1 ",
                          "boot pcr value registed!"})
        expected.push_back(l);
    EXPECT_EQ(first.lines, expected);
    EXPECT_EQ(first.verdict, 0);
    EXPECT_EQ(first.pcr_index, 8);
    EXPECT_EQ(first.event.value("event", ""), "verdict");
    EXPECT_EQ(first.event.value("outcome", ""), "registered");
    EXPECT_EQ(first.event.value("object", ""), "pcr 8 of node a1a1a1a1a1a1a1a1");

    // PCR 8 of this node is already registered, but 14 is not: this call registers it, and the
    // next one, with a new report of the same value, gets "same".
    verify(store_report(0xA1, 0xab), "14");
    Outcome same = verify(store_report(0xA1, 0xab), "14");
    expected = head;
    expected.push_back("attest_server: compute pcr_collect index:");
    expected.push_back("pcr 14 collect value is same as registered value!");
    EXPECT_EQ(same.lines, expected);
    EXPECT_EQ(same.verdict, 1);
    EXPECT_EQ(same.event.value("outcome", ""), "same");

    Outcome rejected = verify(store_report(0xA1, 0xab), "8", 5);
    expected = head;
    // With a non-zero result the value is still printed, but the "compute pcr_collect index" line
    // must not follow: no comparison takes place.
    expected[3] = "server: get verified report, verify result is 5!";
    expected.push_back("attest_server: if verify failed return verify fail result:");
    EXPECT_EQ(rejected.lines, expected);
    EXPECT_EQ(rejected.verdict, 5);
    EXPECT_EQ(rejected.event.value("outcome", ""), "rejected");
    EXPECT_EQ(rejected.event.value("reason", ""), "the quote verifier's result 5");
}

// 0 is registered, 1 the same and 2 different. Value 01 registers, 01 again gives 1, and 02 gives
// 2. The following 01 gives 1 only if 02 did not replace the stored value.
TEST_F(AttestServerTest, RegisteredOnceThenComparedAndNeverReplaced) {
    EXPECT_EQ(verify(store_report(0xA1, 0x01), "8").verdict, 0);
    EXPECT_EQ(verify(store_report(0xA1, 0x01), "8").verdict, 1);
    Outcome diff = verify(store_report(0xA1, 0x02), "8");
    EXPECT_EQ(diff.verdict, 2);
    EXPECT_EQ(diff.event.value("outcome", ""), "different");
    EXPECT_EQ(diff.lines.back(), "pcr 8 collect value is different as registered value!");
    EXPECT_EQ(verify(store_report(0xA1, 0x01), "8").verdict, 1) << "the first value stays registered";
    // Another node with the same PCR index has its own registered value.
    EXPECT_EQ(verify(store_report(0xB2, 0x02), "8").verdict, 0);
    EXPECT_EQ(verify(store_report(0xB2, 0x02), "8").verdict, 1);
    // Value 02 is registered for node B2 but not for A1, so a look-up by index alone would wrongly
    // answer 1 here.
    EXPECT_EQ(verify(store_report(0xA1, 0x02), "8").verdict, 2);
}

// The closing line follows the index: 8 has the "boot" line, 14 the "dynamic measure" line, and 3
// ends at the store line with none of its own.
TEST_F(AttestServerTest, RegistrationLinesDependOnThePcrIndexFromTheCommand) {
    Outcome dynamic = verify(store_report(0xC3, 0x05, /*select=*/0x01), "14");
    EXPECT_EQ(dynamic.lines.back(), "dynamic measure pcr value registed!");
    EXPECT_EQ(dynamic.pcr_index, 14) << "from the command, not the report's selection";
    Outcome other = verify(store_report(0xC3, 0x05), "3");
    EXPECT_EQ(other.verdict, 0);
    EXPECT_EQ(other.lines.back(), "attest_server: store pcr_collect value return 1 ");
    EXPECT_EQ(verify(store_report(0xC3, 0x05), "14").verdict, 1);
    EXPECT_EQ(memdb_get_first_record(25360, 6) != nullptr, true);
}

TEST_F(AttestServerTest, ARejectedReportRegistersNothingAndNeverReadsAsAComparison) {
    for (int code : {5, 1, 2, -7}) {
        Outcome o = verify(store_report(0xD4, 0x09), "8", code);
        EXPECT_TRUE(o.forwarded);
        // The verifier's codes 1 and 2 would read as "same" and "different", so they come out as
        // -1 and -2. 5 and -7 cannot be mistaken for a comparison and pass as they are.
        int expected = code == 1 || code == 2 ? -code : code;
        EXPECT_EQ(o.verdict, expected) << code;
        // The lines that report a comparison begin with "pcr 8", so none may appear for a rejected
        // report.
        for (const auto &l : o.lines) EXPECT_EQ(l.find("pcr 8"), std::string::npos) << l;
    }
    EXPECT_EQ(memdb_get_first_record(25360, 6), nullptr);
    // The first accepted report still registers, so the four rejected ones left nothing behind.
    EXPECT_EQ(verify(store_report(0xD4, 0x09), "8").verdict, 0);
}

TEST_F(AttestServerTest, FailuresDropTheMessage) {
    std::vector<uint8_t> nothing(32, 0x66);
    Outcome none = verify(nothing, "8");
    EXPECT_FALSE(none.forwarded);
    // The last line shows how far the step got: an identifier without a report stops it before any
    // "server:" line.
    EXPECT_EQ(none.lines.back(), "attest_server: proc_keymanage_pcrquote has verify result!");

    // A report with no PCR value at all. It is found, so the step gets as far as the heading for
    // the value and stops there.
    record_TCM_PIK_DESC_PCRQUOTE bare{};
    bare.nonce[1] = 9;
    DB_RECORD *e = memdb_store(&bare, 13088, 5, nullptr);
    Outcome no_value = verify(std::vector<uint8_t>(e->head.uuid, e->head.uuid + 32), "8");
    EXPECT_FALSE(no_value.forwarded);
    EXPECT_EQ(no_value.lines.back(), "server: verified pcr value is :");

    // The report is good, but the command has no value and so names no PCR index. Nothing may be
    // registered under a guessed one.
    Outcome no_index = verify(store_report(0xE5, 1), nullptr);
    EXPECT_FALSE(no_index.forwarded);
    EXPECT_EQ(memdb_get_first_record(25360, 6), nullptr);
}

TEST_F(AttestServerTest, RegisteredValuesSurviveARestart) {
    EXPECT_EQ(verify(store_report(0xF6, 0x31), "8").verdict, 0);
    // Stored before the restart and verified after it, so the single check below needs both the
    // old report and the registered value to have survived.
    auto report = store_report(0xF6, 0x31);
    // The old node must be gone first. start() assigns the new node only once it is made, so
    // without this both would be open on one directory.
    node.reset();
    start();
    EXPECT_EQ(verify(report, "8").verdict, 1) << "the stored report and the registered value";
    EXPECT_EQ(verify(store_report(0xF6, 0x32), "8").verdict, 2);
}

// Neither message has a 512/13 stamp. attest_client drops both kinds without one, while
// attest_server must let them through.
TEST_F(AttestServerTest, PikGenAndSignOnResultsPassUnchanged) {
    void *pik = command("pik_gen", "alice");
    record_TCM_PIK_DESC_USERINFO u{};
    std::memcpy(u.username, "alice", 5);
    message_add_expand_data(pik, 13088, 1, &u);
    ASSERT_TRUE(node->push("attest_server", pik));
    auto p = node->next_sent();
    ASSERT_TRUE(p);
    EXPECT_STREQ(record0<record_GENERAL_RETURN_STRING>(p->msg)->name, "pik_gen");
    EXPECT_NE(expansion<record_TCM_PIK_DESC_USERINFO>(p->msg, 13088, 1), nullptr);
    record_USER_DEFINE_RETURN r{SUCCEED, const_cast<char *>("ok")};
    ASSERT_TRUE(node->push("attest_server", message_with(4112, 4, &r)));
    auto s = node->next_sent();
    ASSERT_TRUE(s);
    EXPECT_EQ(record0<record_USER_DEFINE_RETURN>(s->msg)->return_code, SUCCEED);
}

// The same command gives the same lines as in attest_client, except that the prefix is this
// module's name.
TEST_F(AttestServerTest, SharedKeyCommandsPrintTheServersName) {
    record_MESSAGE_INSTANCE_INFO s{};
    std::memcpy(s.node_uuid, node->identity().data(), 32);
    std::memcpy(s.user_name, "alice", 5);
    void *m = command("remotekey_send", "");
    message_add_expand_data(m, 512, 13, &s);
    StdoutCapture out;
    ASSERT_TRUE(node->push("attest_server", m));
    ASSERT_TRUE(node->next_sent());
    ASSERT_TRUE(node->wait_idle());
    EXPECT_EQ(out.take(), "attest_server:enter the keymanage cmd!\n"
                          "attest_server: proc_keymanage_keysend get instance_info\n");
}
