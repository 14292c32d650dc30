// The tpm2 backend of the TCM quote module and the PCR extender against a real swtpm, and the
// quote verifier's checks of TPM quotes, in the real runtime.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <tss2/tss2_tpm2_types.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>

#include "peer_kinds.h"
#include "quote_key_offer.h"
#include "swtpm.h"
#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

// Gives the 32-byte digest the tests need to work out a PCR value themselves: an extend hashes the
// old value followed by the digest of the event data.
std::vector<uint8_t> sha256(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> d(32);
    size_t len = 0;
    EVP_Q_digest(nullptr, "SHA256", nullptr, data.data(), data.size(), d.data(), &len);
    return d;
}

// A file that cannot be opened reads as an empty string, so a search for a log message in it finds
// nothing and the test fails there.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Each test gets its own TPM and a node that both quotes and verifies. The usual order is
// enroll(), issue(), quoted(), judged(): the key must be enrolled for this node, and the quote
// travels on the road that issue() left in `road`. A test may change the report between quoted()
// and judged().
class TpmQuoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        tpm = std::make_unique<Swtpm>(dir.file("tpm_a"));
        // GTEST_SKIP returns from SetUp, so no node is started and the test body does not run.
        if (!tpm->ok()) GTEST_SKIP() << "swtpm cannot start here, so the TPM tests do not run: " << tpm->why();
        start_node(tpm->tcti(), "a");
    }

    // A node whose quote module and PCR extender use the TPM at `tcti`; the quote key it
    // offers at start is kept in offers[NAME].
    void start_node(const std::string &tcti, const std::string &name) {
        // The old node has to go first. The assignment from make_node below would otherwise build
        // the new node while the old one still ran on the same directory and perhaps the same TPM.
        node.reset();
        NodePlan plan;
        plan.modules = {"tcm_quote", "pcr_extender", "quote_verifier"};
        // A JSON fragment without braces, so that both modules can share it: the raw string ends
        // inside the open quote of the tcti value, and the last piece closes it.
        std::string backend = R"("backend": "tpm2", "tcti": ")" + tcti + "\"";
        // The key file is named after NAME, so starting "a" again passes the same path, while "b"
        // or another kind of key gets a file of its own.
        plan.para["tcm_quote"] = "{\"key\": \"" + dir.file("quote_" + name + ".key") + "\", " + backend + quote_extra + "}";
        plan.para["pcr_extender"] = "{" + backend + "}";
        if (!verifier_para.empty()) plan.para["quote_verifier"] = verifier_para;
        node = make_node(plan, dir);
        // The offer is taken at once because the helpers read whatever message the node sent next;
        // left waiting, it would be taken for the answer to the first pcrwrite or quote.
        offers[name] = take_quote_key_offer(*node);
    }

    // The TPM2B_PUBLIC of the quote key that node NAME offered when it started.
    std::vector<uint8_t> enrollment(const std::string &name) { return offers.at(name); }
    // Keyed by the NAME given to start_node. A second start under the same name replaces the
    // entry, and enrollment() throws for a name that was never started.
    std::map<std::string, std::vector<uint8_t>> offers;
    std::string verifier_para;  // of the next node started; empty: none
    std::string quote_extra;    // more of the next node's tcm_quote para, with a leading ','

    // Enrolls `key` as this node's quote key with the verifier.
    void enroll(std::vector<uint8_t> key) {
        // A test may enroll again during its run: the tests expect quotes to be judged by the key
        // stored last.
        record_TCM_BANK_QUOTE_KEY k{};
        std::memcpy(k.node_uuid, node->identity().data(), 32);
        k.key_size = int(key.size());
        k.key_der = key.data();
        ASSERT_NE(memdb_store(&k, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, nullptr), nullptr);
    }

    // The server issues the nonce to this node, asking for `pcrs`.
    void issue(const std::vector<uint8_t> &nonce, const char *pcrs = "8") {
        // Replaces the road of the request before, so quoted() answers only the latest issue().
        // The nonce must hold 32 bytes.
        road = issue_quote_nonce(*node, "quote_verifier", nonce.data(), node->identity().data(), nullptr, pcrs);
        ASSERT_TRUE(road.get());
    }

    // The quote module filling a report skeleton for "pcrquote INDEX" with `nonce`.
    trustbus::OwnedMessage quoted(const char *index, const std::vector<uint8_t> &nonce) {
        // The nonce is passed apart from the one issue() used, so a test can have the TPM sign a
        // different one. With no answer the message is empty, and callers check get() before they
        // use it.
        auto q = quote_on(*node, road, index, nonce.data());
        return q ? std::move(q->msg) : trustbus::OwnedMessage();
    }

    // Points into the message itself, so a change made through it is part of the report that
    // judged() later hands over.
    static record_TCM_PIK_DESC_PCRQUOTE *report(trustbus::OwnedMessage &m) {
        return expansion<record_TCM_PIK_DESC_PCRQUOTE>(m, 13088, 5);
    }

    // The verifier's verdict on the report `m` carries, for "pcrquote PCRS".
    int judged(trustbus::OwnedMessage &m, const char *pcrs = "8") {
        // verify() sends a copy of the message, so the same report can be judged twice, as the
        // test of a spent nonce does.
        auto v = verify(*node, m, pcrs);
        // -1000 stands for no answer and lies outside the verdicts the tests expect, 0 to 16.
        if (!v) return -1000;
        return expansion<record_TCM_KEY_DESC_VERIFY_DESC>(v->msg, 13056, 3)->result;
    }

    // One whole round for PCR 8, with the issued nonce also the signed one. It gives the
    // verifier's verdict, or -1000 when no quote or no verdict came.
    int issue_quote_judge(const std::vector<uint8_t> &nonce) {
        issue(nonce);
        auto m = quoted("8", nonce);
        return m.get() ? judged(m) : -1000;
    }

    void pcrwrite(const char *index, std::vector<uint8_t> data) {
        void *m = command("pcrwrite", index);
        record_GENERAL_RETURN_BINDATA d{const_cast<char *>("pcr_data"), int(data.size()), data.data()};
        message_add_expand_data(m, 576, 3, &d);
        ASSERT_TRUE(node->push("pcr_extender", m));
        // Waiting for the extender's answer does two things: the extend is done before the next
        // quote is asked, and the answer is out of the way when quoted() reads the next message.
        ASSERT_TRUE(node->next_sent(5s));
    }

    bool audited(const std::string &text) {
        for (const auto &l : node->audit_lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // The node's PCR 8 registered as `value`, as attest_server registers it.
    void register_pcr8(const std::vector<uint8_t> &value) {
        // Reads 32 bytes from `value`, so a shorter vector must not be passed.
        record_INTEGRITY_COLLECT_PCR_MEASURE r{};
        std::memcpy(r.node_uuid, node->identity().data(), 32);
        r.pcr_index = 8;
        std::memcpy(r.pcr_value, value.data(), 32);
        ASSERT_NE(memdb_store(&r, DTYPE_INTEGRITY_COLLECT, SUBTYPE_INTEGRITY_COLLECT_PCR_MEASURE, nullptr), nullptr);
    }
    // Looks up by node alone, not by PCR index. That is enough here because the tests register no
    // PCR but 8.
    bool pcr8_registered() {
        return memdb_find_first(DTYPE_INTEGRITY_COLLECT, SUBTYPE_INTEGRITY_COLLECT_PCR_MEASURE, "node_uuid",
                                node->identity().data()) != nullptr;
    }
    const record_TCM_BANK_NODE_CLOCK *clock() {
        // Looked up anew on each call, so a test sees the record as it stands after the latest
        // quote; null when the node has no clock record.
        DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_CLOCK, "node_uuid", node->identity().data());
        return e ? static_cast<const record_TCM_BANK_NODE_CLOCK *>(e->record) : nullptr;
    }
    // The node's reboot event `seq`, or null.
    const record_TCM_BANK_NODE_REBOOT *reboot(int seq) {
        // Walks every reboot record, since both the number and the node must match. Numbers start
        // at 0, so after two reboots reboot(1) is the latest and reboot(2) is null.
        for (auto *r = static_cast<record_TCM_BANK_NODE_REBOOT *>(memdb_get_first_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_REBOOT));
             r; r = static_cast<record_TCM_BANK_NODE_REBOOT *>(memdb_get_next_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_REBOOT)))
            if (r->seq == seq && std::memcmp(r->node_uuid, node->identity().data(), 32) == 0) return r;
        return nullptr;
    }

    // Members are destroyed in reverse order: the road, then the node, then the TPM it talks to,
    // and the directory holding their files last. Keep this order when adding members.
    TempDir dir;
    std::unique_ptr<Swtpm> tpm;
    std::unique_ptr<trustbus::EmbeddedNode> node;
    trustbus::OwnedMessage road;  // of the last request issued
};

// Quotes PCR 8 before and after an extend and works out the second value independently, which
// shows that the extender and the quote module reach the same PCR in the same TPM.
TEST_F(TpmQuoteTest, AQuoteIsVerifiedAndChangesWithAnExtendInTheTpm) {
    enroll(enrollment("a"));
    auto first = filled(0x11);
    issue(first);
    auto q1 = quoted("8", first);
    ASSERT_TRUE(q1.get());
    auto *r1 = report(q1);
    ASSERT_NE(r1, nullptr);
    ASSERT_EQ(r1->pcrComp.valueSize, 32u);
    // The selection is a bitmap with eight PCRs to a byte: PCR 8 is byte 8 / 8 = 1, bit 8 % 8 = 0,
    // hence the value 1.
    EXPECT_EQ(r1->pcrComp.select.pcrSelect[1], 1) << "PCR 8 selected";
    EXPECT_STREQ(r1->userinfo.describe, "tpm2 quote, sha256 bank, sm2 key");
    std::vector<uint8_t> before(r1->pcrComp.pcrValue, r1->pcrComp.pcrValue + 32);
    EXPECT_EQ(before, filled(0)) << "PCR 8 of a TPM just started";
    EXPECT_EQ(judged(q1), 0);

    std::vector<uint8_t> data(64, 0x42);
    pcrwrite("8", data);
    auto second = filled(0x22);
    issue(second);
    auto q2 = quoted("8", second);
    ASSERT_TRUE(q2.get());
    std::vector<uint8_t> after(report(q2)->pcrComp.pcrValue, report(q2)->pcrComp.pcrValue + 32);
    // The hash input is 64 bytes: the 32 bytes of the old PCR value, then the 32-byte digest of
    // the 64 data bytes.
    std::vector<uint8_t> extended = before;
    auto event = sha256(data);
    extended.insert(extended.end(), event.begin(), event.end());
    EXPECT_EQ(hex(after.data(), 32), hex(sha256(extended).data(), 32)) << "SHA-256(old || SHA-256(data))";
    EXPECT_EQ(judged(q2), 0) << "a changed PCR still quotes and verifies";
    // Nothing in the report changed since the line above, so only the use of its nonce there can
    // turn verdict 0 into 6.
    EXPECT_EQ(judged(q2), 6) << "its nonce is spent";
}

TEST_F(TpmQuoteTest, SeveralPcrsAreQuotedAtOnceAndJudgedAgainstTheSelectionAsked) {
    enroll(enrollment("a"));
    // Extending PCR 10 makes its value differ from that of a PCR left at zero, so the check of its
    // position below means something.
    pcrwrite("10", std::vector<uint8_t>(16, 0x10));
    auto nonce = filled(0x51);
    issue(nonce, "0-7,10");
    auto q = quoted("0-7,10", nonce);
    ASSERT_TRUE(q.get());
    auto *r = report(q);
    ASSERT_NE(r, nullptr);
    // PCRs 0 to 7 are eight values and PCR 10 is the ninth: 9 * 32 = 288 bytes.
    ASSERT_EQ(r->pcrComp.valueSize, 9u * 32);
    // Byte 0 is ff for PCRs 0 to 7. In byte 1, PCR 10 is bit 10 - 8 = 2, which gives 04. Byte 2
    // covers PCRs 16 to 23, none of them asked.
    EXPECT_EQ(hex(r->pcrComp.select.pcrSelect, 3), "ff0400") << "PCRs 0 to 7 and 10";
    // Values are packed with no gaps for PCRs left out, so PCR 10 is at place 8, bytes 256 to 287,
    // and not at place 10.
    std::vector<uint8_t> pcr10(r->pcrComp.pcrValue + 8 * 32, r->pcrComp.pcrValue + 9 * 32);
    std::vector<uint8_t> extended = filled(0);
    auto event = sha256(std::vector<uint8_t>(16, 0x10));
    extended.insert(extended.end(), event.begin(), event.end());
    EXPECT_EQ(hex(pcr10.data(), 32), hex(sha256(extended).data(), 32)) << "PCR 10 comes last, in index order";
    EXPECT_EQ(judged(q, "0-7,10"), 0);

    // The command record that reaches the next steps must ask what the request asked.
    auto other = filled(0x52);
    issue(other, "0-7,10");
    auto q2 = quoted("0-7,10", other);
    ASSERT_TRUE(q2.get());
    // The report itself matches the request here; only the command handed to the verifier differs,
    // and that alone gives 14.
    EXPECT_EQ(judged(q2, "8"), 14);

    // A report of fewer PCRs than asked is refused, whatever its command says.
    auto third = filled(0x53);
    issue(third, "0-7,10");
    auto q3 = quoted("0-7", third);
    ASSERT_TRUE(q3.get());
    EXPECT_EQ(judged(q3, "0-7,10"), 14);
}

TEST_F(TpmQuoteTest, AReportSignedByAnotherTpmsKeyIsRefused) {
    Swtpm other(dir.file("tpm_b"));
    ASSERT_TRUE(other.ok()) << other.why();
    // Node "b" runs only to get its key offered. The node is then started again on TPM a, so the
    // quotes below are signed by a while b's key is enrolled.
    start_node(other.tcti(), "b");
    auto key_b = enrollment("b");
    start_node(tpm->tcti(), "a");
    EXPECT_NE(key_b, enrollment("a")) << "each TPM has its own quote key";

    enroll(key_b);
    EXPECT_EQ(issue_quote_judge(filled(0x31)), 5) << "quoted by TPM a, TPM b's key enrolled";
    EXPECT_NE(read_text(dir.file("error.log")).find("refused (5): not an SM2 signature by the key enrolled"),
              std::string::npos);
    enroll(enrollment("a"));
    // The counterpart of the refusal above: the same node and TPM pass once the enrolled key is
    // the one that signs.
    EXPECT_EQ(issue_quote_judge(filled(0x32)), 0) << "with its own key enrolled";
}

TEST_F(TpmQuoteTest, EveryTamperingIsRefusedForItsOwnReason) {
    enroll(enrollment("a"));
    pcrwrite("9", std::vector<uint8_t>(32, 0x99));  // so PCR 9 and PCR 8 differ
    // Offsets in signData: a 2-byte size, then the attestation (magic, type, ..., and the PCR
    // digest as its last 32 bytes), then the signature.
    auto attest_end = [](const record_TCM_PIK_DESC_PCRQUOTE &r) { return 2 + (r.signData[0] << 8 | r.signData[1]); };
    // Each case quotes `quoted_index`, applies `tamper` to the report and judges it as an answer
    // for PCR 8; `logged` is null where no log text is checked. In signData the size takes bytes 0
    // and 1, the magic 2 to 5 and the type 6 and 7. With a size of 145 the attestation ends at
    // 147, so its last digest byte is at 146. Changing the magic, type or digest also spoils the
    // signature, yet 8, 9 and 12 are expected, so those checks must be reported ahead of verdict
    // 5.
    struct Case {
        const char *what;
        const char *quoted_index;
        std::function<void(record_TCM_PIK_DESC_PCRQUOTE &)> tamper;
        int verdict;
        const char *logged;
    } cases[] = {
        {"untouched", "8", [](auto &) {}, 0, nullptr},
        {"the report names PCR 9", "9", [](auto &) {}, 14, nullptr},
        {"the TPM quoted PCR 9, the report claims PCR 8", "9",
         [](auto &r) { r.pcrComp.select.pcrSelect[1] = 1; },
         11, "refused (11): the TPM quoted"},
        {"a reported PCR value", "8", [](auto &r) { r.pcrComp.pcrValue[0] ^= 1; }, 12, "refused (12): the TPM's PCR digest"},
        {"the attestation's PCR digest", "8", [&](auto &r) { r.signData[attest_end(r) - 1] ^= 1; }, 12,
         "refused (12): the TPM's PCR digest"},
        {"the attestation's magic", "8", [](auto &r) { r.signData[2] ^= 1; }, 8, "refused (8): attestation magic"},
        {"the attestation's type", "8", [](auto &r) { r.signData[7] ^= 1; }, 9, "refused (9): attestation type"},
        {"the signature", "8", [](auto &r) { r.signData[r.signLen - 1] ^= 1; }, 5, "refused (5): not an SM2 signature"},
        {"signData cut short", "8", [](auto &r) { r.signLen -= 1; }, 7, "refused (7): signData is not"},
    };
    // Every case needs a fresh nonce, as a spent one is refused with 6. The nine cases use 0x40 to
    // 0x48, clear of the 0x60 and up used below.
    uint8_t seed = 0x40;
    for (const Case &c : cases) {
        auto nonce = filled(seed++);
        // Asks for PCR 8 in every case, so the case that quotes PCR 9 untouched fails on the
        // selection (14). When the report's bitmap byte is changed from 2 to 1 it claims PCR 8,
        // and the selection the TPM signed gives it away (11).
        issue(nonce);
        auto m = quoted(c.quoted_index, nonce);
        ASSERT_TRUE(m.get()) << c.what;
        c.tamper(*report(m));
        EXPECT_EQ(judged(m), c.verdict) << c.what;
        if (c.logged) {
            EXPECT_NE(read_text(dir.file("error.log")).find(c.logged), std::string::npos) << c.what;
        }
    }

    // The TPM signed another nonce than the one the report carries (and the server issued).
    auto issued = filled(0x60), other = filled(0x61);
    issue(issued);
    auto m = quoted("8", other);
    ASSERT_TRUE(m.get());
    // Puts the issued nonce into the report so that it matches the request. What is left to find
    // is that the TPM signed the other one.
    std::memcpy(report(m)->nonce, issued.data(), 32);
    EXPECT_EQ(judged(m), 10);
    EXPECT_NE(read_text(dir.file("error.log")).find("refused (10): the TPM signed qualifying data"), std::string::npos);

    // An enrolled key that is not restricted could sign anything made to look like a quote.
    auto key = enrollment("a");
    // The attributes are bytes 6 to 9, highest byte first, so byte 7 holds bits 16 to 23 and its
    // lowest bit is bit 16, restricted. The public key proper stays the same, so the refusal comes
    // from the attribute and not from the signature.
    key[7] &= uint8_t(~0x01);  // objectAttributes' restricted bit (big-endian, after size, type and nameAlg)
    enroll(key);
    EXPECT_EQ(issue_quote_judge(filled(0x62)), 13);
    EXPECT_NE(read_text(dir.file("error.log")).find("refused (13): the enrolled key is not a restricted"),
              std::string::npos);
}

TEST_F(TpmQuoteTest, AResetOrARestartOfTheTpmIsARebootEvent) {
    enroll(enrollment("a"));
    // All zeros is what PCR 8 holds in a TPM just started, so the registered value is true to the
    // TPM both before and after the power cycle.
    register_pcr8(filled(0));
    EXPECT_EQ(issue_quote_judge(filled(0x71)), 0);
    ASSERT_NE(clock(), nullptr) << "the verifier keeps the clock of the node's quotes";
    // The first quote only sets the clock to compare with; there is nothing earlier for it to be a
    // reboot from.
    EXPECT_EQ(clock()->reboots, 0);
    EXPECT_EQ(reboot(0), nullptr);

    ASSERT_TRUE(tpm->power_cycle(TPM2_SU_CLEAR)) << tpm->why();
    EXPECT_EQ(issue_quote_judge(filled(0x72)), 0) << "a reboot is no fault";
    ASSERT_NE(reboot(0), nullptr);
    EXPECT_EQ(reboot(0)->kind, REBOOT_RESET);
    EXPECT_EQ(reboot(0)->pcr_index, 8);
    EXPECT_EQ(reboot(0)->reregistered, 0);
    EXPECT_TRUE(pcr8_registered()) << "on_reboot compare: the registered value stays";
    EXPECT_TRUE(audited("rebooted (a TPM reset: its reset count changed"));

    // The same power cycle with TPM2_SU_STATE counts as a TPM restart and not a reset, and the
    // event gets the next number, 1.
    ASSERT_TRUE(tpm->power_cycle(TPM2_SU_STATE)) << tpm->why();
    EXPECT_EQ(issue_quote_judge(filled(0x73)), 0);
    ASSERT_NE(reboot(1), nullptr);
    EXPECT_EQ(reboot(1)->kind, REBOOT_RESTART);
    EXPECT_EQ(issue_quote_judge(filled(0x74)), 0);
    EXPECT_EQ(clock()->reboots, 2) << "quotes of one boot are no reboot";
    EXPECT_EQ(reboot(2), nullptr);
}

TEST_F(TpmQuoteTest, WithOnRebootReregisterTheBootsFirstQuoteRegistersAnew) {
    // The setting is read when a node is started, and SetUp has already started one without it, so
    // it is set first and the node started again.
    verifier_para = R"({"on_reboot": "reregister"})";
    start_node(tpm->tcti(), "a");
    enroll(enrollment("a"));
    register_pcr8(filled(0));
    EXPECT_EQ(issue_quote_judge(filled(0x75)), 0);
    EXPECT_TRUE(pcr8_registered()) << "no reboot yet";
    ASSERT_TRUE(tpm->power_cycle(TPM2_SU_CLEAR)) << tpm->why();
    EXPECT_EQ(issue_quote_judge(filled(0x76)), 0);
    EXPECT_FALSE(pcr8_registered()) << "the registered value went before the boot's first quote reached attest_server";
    ASSERT_NE(reboot(0), nullptr);
    EXPECT_EQ(reboot(0)->reregistered, 1);
    EXPECT_TRUE(audited("its registered PCR values go"));
}

TEST_F(TpmQuoteTest, AClockSetBackOrNotSafeRefusesTheQuote) {
    enroll(enrollment("a"));
    EXPECT_EQ(issue_quote_judge(filled(0x77)), 0);
    std::string saved = dir.file("saved_state");
    // Saves the TPM's state before its clock is moved forward, to have an older state to go back
    // to.
    ASSERT_TRUE(tpm->power_cycle(TPM2_SU_CLEAR, [&] {
        std::filesystem::copy(tpm->state_dir(), saved, std::filesystem::copy_options::recursive);
    })) << tpm->why();
    // The TPM clock counts milliseconds, so this is one hour. The quote after it is accepted and
    // leaves the later time as the one to beat.
    ASSERT_TRUE(tpm->advance_clock(3600 * 1000)) << tpm->why();
    EXPECT_EQ(issue_quote_judge(filled(0x78)), 0) << "a clock set forward is no fault";

    // The TPM's state rolled back to one saved before: its clock runs behind the last quote's.
    ASSERT_TRUE(tpm->power_cycle(TPM2_SU_CLEAR, [&] {
        // The old state has to be removed first, because std::filesystem::copy without an
        // overwrite option fails on files that already exist.
        std::filesystem::remove_all(tpm->state_dir());
        std::filesystem::copy(saved, tpm->state_dir(), std::filesystem::copy_options::recursive);
    })) << tpm->why();
    EXPECT_EQ(issue_quote_judge(filled(0x79)), 16);
    EXPECT_NE(read_text(dir.file("error.log")).find("refused (16): the TPM's clock runs backwards"), std::string::npos);

    // The power lost with no orderly shutdown: the TPM says its clock is not safe.
    ASSERT_TRUE(tpm->power_loss()) << tpm->why();
    EXPECT_EQ(issue_quote_judge(filled(0x7a)), 16);
    // Both clock refusals give 16, so only the log text tells a clock running backwards from one
    // the TPM calls not safe.
    EXPECT_NE(read_text(dir.file("error.log")).find("refused (16): the TPM's clock is not safe"), std::string::npos);
}

TEST_F(TpmQuoteTest, EveryKindOfQuoteKeyVerifiesAndAnotherAlgorithmThanTheEnrolledKeysIsRefused) {
    struct Kind {
        const char *name;
        uint16_t type;
    } kinds[] = {{"sm2", TPM2_ALG_ECC}, {"ecc_p256", TPM2_ALG_ECC}, {"rsa2048", TPM2_ALG_RSA}, {"rsapss2048", TPM2_ALG_RSA}};
    uint8_t seed = 0x80;
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        // Starts with a comma because start_node appends it straight after the backend fragment,
        // inside the same JSON object.
        quote_extra = std::string(", \"quote_key\": \"") + k.name + "\"";
        // Using the kind as the name gives each key its own file and its own entry in `offers`,
        // which lets the SM2 key be enrolled again after the loop.
        start_node(tpm->tcti(), k.name);
        auto key = enrollment(k.name);
        ASSERT_GT(key.size(), 4u);
        // The type is big-endian: bytes 00 23 give 0x0023, TPM2_ALG_ECC. Two kinds share each
        // type, so the description checked below is what tells sm2 from ecc_p256 and rsa2048 from
        // rsapss2048.
        EXPECT_EQ(key[2] << 8 | key[3], k.type) << "the key's type, after its TPM2B size";
        enroll(key);
        auto nonce = filled(seed++);
        issue(nonce);
        auto m = quoted("8", nonce);
        ASSERT_TRUE(m.get());
        EXPECT_EQ(std::string(report(m)->userinfo.describe), std::string("tpm2 quote, sha256 bank, ") + k.name + " key");
        EXPECT_EQ(judged(m), 0);
    }
    // The node now quotes with its RSAPSS key; the enrolled key is its SM2 one.
    enroll(enrollment("sm2"));
    // Verdict 5 also covers a plain bad signature, so the log text is checked to show that the
    // algorithms differed.
    EXPECT_EQ(issue_quote_judge(filled(seed++)), 5);
    EXPECT_NE(read_text(dir.file("error.log"))
                  .find("refused (5): signed with RSAPSS and sha256, where the enrolled key signs with SM2 and sha256"),
              std::string::npos);
}

// A plain TEST without the fixture, so it needs no swtpm and also runs where the TPM tests are
// skipped. The three settings are an unknown backend, tpm2 with no tcti, and a tcti whose socket
// does not exist.
TEST(TpmBackend, ABadBackendOrAnUnreachableTpmRefusesTheStart) {
    TempDir dir;
    for (const char *para : {R"({"backend": "tpm3"})", R"({"backend": "tpm2"})",
                             R"({"backend": "tpm2", "tcti": "swtpm:path=/nonexistent/tpm.sock"})"}) {
        NodePlan plan;
        plan.modules = {"pcr_extender"};
        plan.para["pcr_extender"] = para;
        // The failure has to come out of make_node as an exception, so that a node is not left
        // running with an extender that has no TPM.
        EXPECT_THROW(make_node(plan, dir), std::exception) << para;
    }
}
