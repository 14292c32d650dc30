// attest_client in the real runtime: user binding, key commands, look-ups and one whole
// quote exchange with test stand-ins for the TCM quote module and the verifier.
#include <gtest/gtest.h>

#include <cstring>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

// Seeds for the look-ups and the quote's last step. Record order matters in the 13056/5 list:
// bob's record on node b comes before alice's, so a search by node b alone must give bindkey 02,
// and a search by alice alone must give 01. The "boot" value of 0x51 bytes comes back in the
// policy line of the whole exchange.
const char *kSeed = R"([
 {"type": 13056, "subtype": 4, "records": [
   {"user_name": "alice", "pik_uuid": "0101010101010101010101010101010101010101010101010101010101010101"}]},
 {"type": 13056, "subtype": 5, "records": [
   {"user_name": "alice", "node_uuid": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bindkey_uuid": "0101010101010101010101010101010101010101010101010101010101010101"},
   {"user_name": "bob",   "node_uuid": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "bindkey_uuid": "0202020202020202020202020202020202020202020202020202020202020202"},
   {"user_name": "alice", "node_uuid": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "bindkey_uuid": "0303030303030303030303030303030303030303030303030303030303030303"}]},
 {"type": 576, "subtype": 2, "records": [
   {"name": "boot", "return_value": "5151515151515151515151515151515151515151515151515151515151515151"}]}
])";

// attest_client appears four times because each visit does one step, picked from the expansions
// the message carries by then: create the nonce, ask for the quote once a stamp is there, store
// the report, then resolve the verify result. The modules in between add what the next visit looks
// for, so the order of the steps cannot change.
const char *kQuoteRoutes = R"({"routes": [
  {"name": "quote", "start": {"from": "ctl", "kind": [576, 4], "cmd": "pcrquote"},
   "steps": [{"module": "attest_client", "node": "client"},
             {"module": "origin_stamp", "node": "client"},
             {"module": "attest_client", "node": "client"},
             {"module": "quote_stub", "node": "client"},
             {"module": "attest_client", "node": "client"},
             {"module": "verifier_stub", "node": "client"},
             {"module": "attest_client", "node": "client"}]}]})";

// The buffer is zeroed and one byte longer than the 32-byte names used here, so a name that fills
// all 32 bytes still ends in a zero.
std::string process_user_name() {
    char name[33] = {0};
    proc_share_data_getvalue("user_name", name);
    return name;
}

}  // namespace

class AttestClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"signon_client", "origin_stamp", "attest_client", "quote_stub", "verifier_stub"};
        plan.seeds = {kSeed};
        plan.routes = kQuoteRoutes;
        node = make_node(plan, dir);
    }
    // A stamp that names this node as the origin. Zeroing the record first supplies the terminator
    // that the four-byte copy of "proc" leaves out. Tests flip one bit of node_uuid to turn it
    // into another node's stamp.
    record_MESSAGE_INSTANCE_INFO own_stamp(const char *user) {
        record_MESSAGE_INSTANCE_INFO s{};
        std::memcpy(s.proc_name, "proc", 4);
        std::memcpy(s.node_uuid, node->identity().data(), 32);
        Strncpy(s.user_name, user, 32);
        return s;
    }
    // Attaches the stamp as a 512/13 expansion and returns the same message, so that calls can be
    // nested inside run().
    void *stamped(void *m, const record_MESSAGE_INSTANCE_INFO &s) {
        message_add_expand_data(m, 512, 13, const_cast<record_MESSAGE_INSTANCE_INFO *>(&s));
        return m;
    }
    // Pushes to attest_client by name and returns what was printed until the node was idle.
    // Waiting before take() keeps late lines from being lost. The checks are EXPECT because
    // gtest's ASSERT macros need a void function. Whatever the module sent stays queued for
    // next_sent().
    std::string run(void *msg) {
        StdoutCapture out;
        EXPECT_TRUE(node->push("attest_client", msg));
        EXPECT_TRUE(node->wait_idle());
        return out.take();
    }
    // Declared before the node so that it is destroyed after it: the node's directory outlives the
    // node.
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

// The stamp decides, not the sign-on result: a failed result with this node's stamp still sets the
// name, while another node's stamp or a missing one gets the message dropped.
TEST_F(AttestClientTest, AStampedSignOnResultOfThisNodeSetsTheUserName) {
    record_USER_DEFINE_RETURN r{AUTHFAIL, nullptr};  // the code is not read
    run(stamped(message_with(4112, 4, &r), own_stamp("alice")));
    auto sent = node->next_sent(100ms);
    ASSERT_TRUE(sent);
    EXPECT_NE(expansion<record_MESSAGE_INSTANCE_INFO>(sent->msg, 512, 13), nullptr);
    EXPECT_EQ(process_user_name(), "alice");
    auto audits = node->audit_lines();
    ASSERT_GE(audits.size(), 2u);
    EXPECT_EQ(audits[audits.size() - 2], "attest_client: enter attest_client userset function!");
    EXPECT_EQ(audits.back(), "user name is alice!");

    auto foreign = own_stamp("mallory");
    // One changed bit makes this another node's identity. The user is "mallory" so that a wrongly
    // accepted stamp would show in the process user name.
    foreign.node_uuid[0] ^= 1;
    run(stamped(message_with(4112, 4, &r), foreign));
    EXPECT_FALSE(node->next_sent(50ms));
    EXPECT_EQ(process_user_name(), "alice");
    run(message_with(4112, 4, &r));
    EXPECT_FALSE(node->next_sent(50ms)) << "no stamp: dropped";
}

// The answer is a new message whose record is the stamp itself, with the user kept and node_uuid
// cleared to zeros.
TEST_F(AttestClientTest, LocalkeysetGenAnswersWithTheStampOfNoNode) {
    EXPECT_EQ(run(stamped(command("localkeyset_gen", ""), own_stamp("alice"))),
              "attest_client:enter the keymanage cmd!\n"
              "attest_client: proc_keymanage_return  get instance_info\n");
    auto sent = node->next_sent(100ms);
    ASSERT_TRUE(sent);
    EXPECT_EQ(message_get_type(sent->msg.get()), 512);
    EXPECT_EQ(message_get_subtype(sent->msg.get()), 13);
    auto *info = record0<record_MESSAGE_INSTANCE_INFO>(sent->msg);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->user_name, "alice");
    EXPECT_EQ(hex(info->node_uuid, 32), std::string(64, '0'));
    // The stamp has become the record, so it must not travel a second time as an expansion.
    EXPECT_EQ(expansion<record_MESSAGE_INSTANCE_INFO>(sent->msg, 512, 13), nullptr);
    EXPECT_FALSE(node->next_sent(50ms)) << "the request itself is not forwarded";
    EXPECT_EQ(node->audit_lines().back(), "user name is alice!");

    auto foreign = own_stamp("alice");
    // The user name is still alice here, so the changed node identity is the one reason left for
    // the drop.
    foreign.node_uuid[5] ^= 1;
    run(stamped(command("localkeyset_gen", ""), foreign));
    EXPECT_FALSE(node->next_sent(50ms));
}

// Counterpart of localkeyset_gen: the stamp is again sent on as a message of its own, but its
// node_uuid stays as it was.
TEST_F(AttestClientTest, RemotekeySendSendsTheStampOnAndLeavesTheRequest) {
    EXPECT_EQ(run(command("remotekey_send", "")), "attest_client:enter the keymanage cmd!\n");
    EXPECT_FALSE(node->next_sent(50ms)) << "without a stamp nothing is sent";
    EXPECT_EQ(run(stamped(command("remotekey_send", ""), own_stamp("bob"))),
              "attest_client:enter the keymanage cmd!\n"
              "attest_client: proc_keymanage_keysend get instance_info\n");
    auto sent = node->next_sent(100ms);
    ASSERT_TRUE(sent);
    EXPECT_EQ(message_get_type(sent->msg.get()), 512);
    auto *info = record0<record_MESSAGE_INSTANCE_INFO>(sent->msg);
    EXPECT_STREQ(info->user_name, "bob");
    EXPECT_EQ(std::memcmp(info->node_uuid, node->identity().data(), 32), 0) << "not zeroed";
    EXPECT_FALSE(node->next_sent(50ms));
}

// The 512/13 stamp is replaced by a 13088/1 expansion that takes over its user and node. The other
// fields must be empty.
TEST_F(AttestClientTest, PikGenTurnsTheStampIntoUserInformation) {
    run(stamped(command("pik_gen", "alice"), own_stamp("alice")));
    auto sent = node->next_sent(100ms);
    ASSERT_TRUE(sent);
    EXPECT_EQ(expansion<record_MESSAGE_INSTANCE_INFO>(sent->msg, 512, 13), nullptr);
    auto *u = expansion<record_TCM_PIK_DESC_USERINFO>(sent->msg, 13088, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->username, "alice");
    EXPECT_EQ(std::memcmp(u->node_uuid, node->identity().data(), 32), 0);
    // Comparing all 32 bytes in hex also catches stray data behind a leading zero byte, which a
    // string comparison would miss.
    EXPECT_EQ(hex(reinterpret_cast<BYTE *>(u->user_role), 32), std::string(64, '0'));
    EXPECT_EQ(hex(reinterpret_cast<BYTE *>(u->node_name), 32), std::string(64, '0'));
    EXPECT_EQ(hex(u->expand_digest, 32), std::string(64, '0'));
    EXPECT_EQ(u->describe, nullptr);
    EXPECT_EQ(node->audit_lines().back(), "enter keymanage_pikgen function!");
    run(command("pik_gen", "alice"));
    EXPECT_FALSE(node->next_sent(50ms)) << "no stamp: dropped";
}

TEST_F(AttestClientTest, OtherCommandsAndKindsAreForwardedUnchanged) {
    // Near misses on purpose: one letter short, one letter long, and the wrong case. A prefix
    // match or a case-insensitive match would take one of them for a known command.
    for (const char *name : {"pik_ge", "pcrquotes", "LOCALKEYSET_GEN", "anything"}) {
        EXPECT_EQ(run(command(name, "v")), "attest_client:enter the keymanage cmd!\n") << name;
        ASSERT_TRUE(node->next_sent(100ms)) << name;
    }
    record_FILE_TRANS_REQUEST req{};
    EXPECT_EQ(run(message_with(769, 3, &req)), "");
    ASSERT_TRUE(node->next_sent(100ms));
    // The argument is built before run() starts to capture, so the line comes from handling the
    // message and not from creating it.
    EXPECT_EQ(run(message_create(512, 1, nullptr)), "message format (512 1) is not registered!\n");
    EXPECT_FALSE(node->next_sent(50ms));
}

TEST_F(AttestClientTest, KeySetLookUps) {
    using LocalFn = record_TCM_KEY_DESC_LOCAL_KEYSET *(*)(char *);
    using RemoteFn = record_TCM_KEY_DESC_REMOTE_KEYSET *(*)(BYTE *, char *);
    // The cast checks nothing: LocalFn and RemoteFn must be kept in step with the functions' real
    // signatures by hand.
    auto local = reinterpret_cast<LocalFn>(module_symbol("attest_client", "local_keyset_get"));
    auto remote = reinterpret_cast<RemoteFn>(module_symbol("attest_client", "remote_keyset_get"));
    ASSERT_TRUE(local && remote);
    ASSERT_NE(local(const_cast<char *>("alice")), nullptr);
    EXPECT_EQ(local(const_cast<char *>("alice"))->pik_uuid[0], 1);
    EXPECT_EQ(local(const_cast<char *>("nobody")), nullptr);
    auto b = unhex(std::string(64, 'b'));
    // With neither a node nor a user to search by, the result is null and not the first record.
    EXPECT_EQ(remote(nullptr, nullptr), nullptr);
    EXPECT_EQ(remote(b.data(), nullptr)->bindkey_uuid[0], 2) << "first with the node";
    EXPECT_EQ(remote(b.data(), const_cast<char *>("alice"))->bindkey_uuid[0], 3)
        << "the walk goes past bob's record on the same node";
    // Alice has two records. Without a node the first seeded one wins, bindkey 01 on node a.
    EXPECT_EQ(remote(nullptr, const_cast<char *>("alice"))->bindkey_uuid[0], 1);
    auto c = unhex(std::string(64, 'c'));
    // Alice is known but not on node c: when both keys are given, both must match.
    EXPECT_EQ(remote(c.data(), const_cast<char *>("alice")), nullptr);
}

TEST_F(AttestClientTest, AWholeQuoteExchangeInOneNode) {
    // Signing on first binds the user name that the stored report must carry further down.
    ASSERT_TRUE(node->push("signon_client", command("login", "alice:pw")));
    // Takes the login's ended message off the queue, so that the next next_ended() call returns
    // the quote's.
    ASSERT_TRUE(node->next_ended()) << "the request ends at signon_client's step";
    ASSERT_TRUE(node->wait_idle());
    StdoutCapture out;
    // inject() lets the route table choose the path, unlike the direct push in run(). The command
    // matches the start rule of kQuoteRoutes.
    ASSERT_TRUE(node->inject(command("pcrquote", "8")));
    auto ended = node->next_ended();
    ASSERT_TRUE(node->wait_idle());
    auto lines = StdoutCapture::lines(out.take());
    ASSERT_TRUE(ended);

    // A 32-byte value is printed as two rows of sixteen bytes, so each of these strings is
    // expected twice.
    const std::string hex16_11 = "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11";
    const std::string hex16_51 = "51 51 51 51 51 51 51 51 51 51 51 51 51 51 51 51";
    // Each "enter the keymanage cmd!" begins one of the four visits. The probes run in a fixed
    // order, report, then verify result, then random data, and stop at the first one found. The
    // first visit therefore prints three "no" lines, while the third finds the report at once.
    std::vector<std::string> expected = {
        "attest_client:enter the keymanage cmd!",
        "attest_client: proc_keymanage_pcrquote no pcrquote!",
        "attest_client: proc_keymanage_pcrquote no verify result!",
        "attest_client: proc_keymanage_pcrquote no random data!",
        " origin_stamp : proc_key_info_cmd pcrquote get random !",
        "attest_client:enter the keymanage cmd!",
        "attest_client: proc_keymanage_pcrquote no pcrquote!",
        "attest_client: proc_keymanage_pcrquote no verify result!",
        "attest_client: proc_keymanage_pcrquote has random data!",
        "attest_client: enter quote report get process!",
        "attest_client:enter the keymanage cmd!",
        "attest_client: proc_keymanage_pcrquote has pcr report!",
        "<id>",
        "<id>",
        "attest_client:enter the keymanage cmd!",
        "attest_client: proc_keymanage_pcrquote no pcrquote!",
        "attest_client: proc_keymanage_pcrquote has verify result!",
        "server: get verified report, verify result is 0!",
        hex16_11,
        hex16_11,
        "server: verified pcr value is :",
        "policy name : boot value :" + hex16_51,
        hex16_51,
        "solve result: ",
    };
    // A fatal check, because the loop and the use of lines[12] and lines[13] below index without
    // testing the range.
    ASSERT_EQ(lines.size(), expected.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < expected.size(); i++) {
        // The report's identifier depends on its nonce, which changes from run to run, so it is
        // compared separately below.
        if (expected[i] == "<id>") continue;
        EXPECT_EQ(lines[i], expected[i]) << i;
    }

    // The printed identifier is the stored report's.
    DB_RECORD *stored = nullptr;
    auto *rec = memdb_get_first_record(13088, 5);
    ASSERT_NE(rec, nullptr);
    BYTE id[32];
    // The identifier is computed again from the record's content and then looked up, which shows
    // that the report is stored under the identifier of what it holds.
    memdb_comp_record_uuid(rec, 13088, 5, id);
    stored = memdb_find(id, 13088, 5);
    ASSERT_NE(stored, nullptr);
    std::string printed = lines[12] + " " + lines[13];
    // Two rows of sixteen spaced pairs become 64 hex digits, the form hex() gives for 32 bytes.
    printed.erase(std::remove(printed.begin(), printed.end(), ' '), printed.end());
    EXPECT_EQ(printed, hex(stored->head.uuid, 32));
    auto *report = static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(stored->record);
    EXPECT_STREQ(report->userinfo.username, "alice");
    EXPECT_STREQ(report->userinfo.describe, "quote_report test");
    EXPECT_EQ(std::memcmp(report->userinfo.node_uuid, node->identity().data(), 32), 0);

    auto *choice = expansion<record_GENERAL_RETURN_STRING>(ended->msg, 576, 4);
    ASSERT_NE(choice, nullptr);
    EXPECT_STREQ(choice->name, "policy_choice");
    // The policy choice must be an empty string and not a null pointer.
    ASSERT_NE(choice->return_value, nullptr);
    EXPECT_STREQ(choice->return_value, "");
    // The verify result stays on the message to the end, while the nonce and the stamp have been
    // used up on the way.
    EXPECT_NE(expansion<record_TCM_KEY_DESC_VERIFY_DESC>(ended->msg, 13056, 3), nullptr);
    EXPECT_EQ(expansion<record_GENERAL_RETURN_UUID>(ended->msg, 576, 2), nullptr);
    EXPECT_EQ(expansion<record_MESSAGE_INSTANCE_INFO>(ended->msg, 512, 13), nullptr);
    using Store = BYTE *;
    auto nonce_store = reinterpret_cast<Store>(module_symbol("attest_client", "external_data_store"));
    ASSERT_NE(nonce_store, nullptr);
    EXPECT_EQ(std::memcmp(nonce_store, report->nonce, 32), 0);
    // Rules out the case where the comparison above holds just because both sides are zero.
    EXPECT_NE(hex(nonce_store, 32), std::string(64, '0'));
}

TEST_F(AttestClientTest, TheStepIsChosenByTheExpansionsInOrder) {
    // A nonce but no stamp: the nonce is lost, nothing is forwarded.
    void *m = command("pcrquote", "8");
    // The name is set but the 32 value bytes are zero: the step is chosen by the expansion being
    // there, not by its content.
    record_GENERAL_RETURN_UUID nonce{const_cast<char *>("pcrquote"), {}};
    message_add_expand_data(m, 576, 2, &nonce);
    run(m);
    EXPECT_FALSE(node->next_sent(50ms));

    // A verify result naming no stored report: -22 before any "server:" line.
    void *v = command("pcrquote", "8");
    record_TCM_KEY_DESC_VERIFY_DESC verdict{};
    std::memset(verdict.object_uuid, 0x77, 32);
    message_add_expand_data(v, 13056, 3, &verdict);
    // With a nonce attached as well, the output must still stop at "has verify result!": that
    // probe comes before the one for random data.
    message_add_expand_data(v, 576, 2, &nonce);
    EXPECT_EQ(run(v), "attest_client:enter the keymanage cmd!\n"
                      "attest_client: proc_keymanage_pcrquote no pcrquote!\n"
                      "attest_client: proc_keymanage_pcrquote has verify result!\n");
    EXPECT_FALSE(node->next_sent(50ms));

    // A report and a verify result: the report is stored; the verify step does not run.
    void *both = command("pcrquote", "8");
    record_TCM_PIK_DESC_PCRQUOTE report{};
    // Gives the report content of its own, and so an identifier that differs from that of an
    // all-zero report.
    report.nonce[0] = 0x42;
    message_add_expand_data(both, 13088, 5, &report);
    message_add_expand_data(both, 13056, 3, &verdict);
    auto printed = StdoutCapture::lines(run(both));
    // Four lines: the command line, the "has pcr report!" line, and the identifier in two rows.
    ASSERT_EQ(printed.size(), 4u);
    EXPECT_EQ(printed[1], "attest_client: proc_keymanage_pcrquote has pcr report!");
    ASSERT_TRUE(node->next_sent(100ms));
    BYTE id[32];
    memdb_comp_record_uuid(&report, 13088, 5, id);
    EXPECT_NE(memdb_find(id, 13088, 5), nullptr);

    // A verify result of a stored report whose composite holds no PCR value.
    void *short_pcr = command("pcrquote", "8");
    record_TCM_KEY_DESC_VERIFY_DESC found{};
    // Uses the identifier of the report stored just above, so this part depends on the one before
    // it. That report was zeroed, so its valueSize is 0 and its pcrValue null: the look-up
    // succeeds and the step fails later.
    std::memcpy(found.object_uuid, id, 32);
    message_add_expand_data(short_pcr, 13056, 3, &found);
    run(short_pcr);
    EXPECT_FALSE(node->next_sent(50ms));
}

// The module holds one nonce at a time. A second request overwrites the first one's, so
// external_data_store must equal the nonce sent last.
TEST_F(AttestClientTest, TwoNonceStepsLeaveTheSecondNonce) {
    run(command("pcrquote", "8"));
    auto first = node->next_sent(100ms);
    run(command("pcrquote", "8"));
    auto second = node->next_sent(100ms);
    ASSERT_TRUE(first && second);
    auto *n1 = expansion<record_GENERAL_RETURN_UUID>(first->msg, 576, 2);
    auto *n2 = expansion<record_GENERAL_RETURN_UUID>(second->msg, 576, 2);
    ASSERT_TRUE(n1 && n2);
    EXPECT_STREQ(n1->name, "pcrquote");
    EXPECT_NE(std::memcmp(n1->return_value, n2->return_value, 32), 0);
    auto store = static_cast<BYTE *>(module_symbol("attest_client", "external_data_store"));
    EXPECT_EQ(std::memcmp(store, n2->return_value, 32), 0);
}
