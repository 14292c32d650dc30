// The quote module and the verifier on a software bank, in the real runtime, with measurement
// logs: the node sends what the server asks (its boot log, its runtime list's entries after the
// server's count, read from files in the kernel's formats), and the verifier replays them in the
// SM3 bank the software quotes use. What a peer could send that cannot be read is refused with
// a line and moves nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "common/fault_injection.h"
#include "measurement.h"
#include "measurement_writer.h"
#include "peer_kinds.h"
#include "quote_key_offer.h"
#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;
namespace m = peer::measure;

namespace {

constexpr uint16_t kSm3 = 0x0012;

void store_policy(const std::string &name, const std::string &text) {
    record_TRUST_EVENT_POLICY rec{};
    std::memcpy(rec.name, name.data(), name.size());
    std::memcpy(rec.current_name, name.data(), name.size());
    rec.version = 1;
    rec.kind = m::policy_kind_of(text) == "boot" ? POLICY_KIND_BOOT : POLICY_KIND_RUNTIME;
    std::string digest = tpm_hash(0x000B, text);
    std::memcpy(rec.digest, digest.data(), 32);
    std::string copy = text;
    rec.text = copy.data();
    ASSERT_NE(memdb_store(&rec, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY, name.c_str()), nullptr);
}

}  // namespace

class MeasuredQuoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"tcm_quote", "pcr_extender", "quote_verifier"};
        plan.para["tcm_quote"] = nlohmann::json{{"key", dir.file("quote.key")},
                                                {"boot_log", dir.file("boot_log.bin")},
                                                {"runtime_list", dir.file("ascii_runtime_measurements")}}
                                     .dump();
        node = make_node(plan, dir);
        std::vector<uint8_t> key = take_quote_key_offer(*node);
        record_TCM_BANK_QUOTE_KEY k{};
        std::memcpy(k.node_uuid, node->identity().data(), 32);
        k.key_size = int(key.size());
        k.key_der = key.data();
        ASSERT_NE(memdb_store(&k, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, nullptr), nullptr);
        record_TCM_BANK_NODE_POLICY named{};
        std::memcpy(named.node_uuid, node->identity().data(), 32);
        named.boot_policy = const_cast<char *>("boot");
        named.runtime_policy = const_cast<char *>("runtime");
        ASSERT_NE(memdb_store(&named, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_POLICY, nullptr), nullptr);
    }

    // The bank extended as a TPM extends what a log lists: SM3(old || digest).
    void extend(uint32_t pcr, const std::string &digest) {
        void *msg = command("pcrwrite", std::to_string(pcr).c_str());
        record_GENERAL_RETURN_BINDATA d{const_cast<char *>("pcr_data"), int(digest.size()),
                                        reinterpret_cast<BYTE *>(const_cast<char *>(digest.data()))};
        message_add_expand_data(msg, 576, 3, &d);
        ASSERT_TRUE(node->push("pcr_extender", msg));
        ASSERT_TRUE(node->next_sent(5s));
    }
    void boot() {
        log.add(0, 0x8, "crtm");
        log.add(4, 0x80000003, "grub");
        for (uint32_t pcr = 0; pcr < 8; pcr++) log.add(pcr, 0x4, std::string(4, '\0'));
        m::EventLog parsed;
        std::string why;
        ASSERT_TRUE(m::parse_event_log(log.bytes(), parsed, why)) << why;
        for (const m::Event &e : parsed.events) extend(e.pcr, *e.digest_of(kSm3));
        std::ofstream(dir.file("boot_log.bin"), std::ios::binary) << log.bytes();
        store_policy("boot", m::learn_boot_policy(parsed, kSm3));
    }
    // The kernel runs `path`: its entry is listed and extended into PCR 10 (SM3 of its data).
    void run(const std::string &path) {
        list.add_file(path, path + " contents");
        std::vector<m::ImaEntry> entries;
        std::string why;
        ASSERT_TRUE(m::parse_ima_ascii(list.ascii(list.size() - 1), entries, why)) << why;
        extend(10, tpm_hash(kSm3, entries.at(0).template_data));
        std::ofstream(dir.file("ascii_runtime_measurements")) << list.ascii();
    }
    // Allows every file of the list as it stands (no boot_aggregate: the list has none).
    void allow_the_list() {
        std::vector<m::ImaEntry> entries;
        std::string why;
        ASSERT_TRUE(m::parse_ima_ascii(list.ascii(), entries, why)) << why;
        nlohmann::json policy = nlohmann::json::parse(m::learn_runtime_policy(entries));
        policy["boot_aggregate"] = false;
        store_policy("runtime", policy.dump());
    }

    // A quote of PCRs 0-10 on a request of the server's, the node's message changed by
    // `tamper` on its way back, as the verifier judges it. `asked` gets what the server asked.
    int quote(const std::function<void(void *)> &tamper = {}, record_TCM_BANK_EVIDENCE_ASK *asked = nullptr) {
        std::vector<uint8_t> nonce = filled(uint8_t(++quotes));
        auto road = issue_quote_nonce(*node, "quote_verifier", nonce.data(), node->identity().data(), nullptr, "0-10");
        if (!road.get()) return -1000;
        auto *ask = expansion<record_TCM_BANK_EVIDENCE_ASK>(road, 13120, 15);
        if (asked && ask) *asked = *ask;
        auto q = quote_on(*node, road, "0-10", nonce.data());
        if (!q) return -1000;
        if (tamper) tamper(q->msg.get());
        auto v = verify(*node, q->msg, "0-10");
        if (!v) return -1000;
        EXPECT_EQ(expansion_count(v->msg, 13120, 16) + expansion_count(v->msg, 13120, 17), 0) << "the logs go no further";
        return expansion<record_TCM_KEY_DESC_VERIFY_DESC>(v->msg, 13056, 3)->result;
    }
    const record_TCM_BANK_NODE_MEASURE &measured() {
        DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_MEASURE, "node_uuid", node->identity().data());
        EXPECT_NE(e, nullptr);
        static record_TCM_BANK_NODE_MEASURE none{};
        return e ? *static_cast<record_TCM_BANK_NODE_MEASURE *>(e->record) : none;
    }

    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
    EventLogWriter log{{kSm3}};
    ImaListWriter list;
    int quotes = 0;
};

TEST_F(MeasuredQuoteTest, TheLogsAreAskedReadAndReplayedInTheSoftwareBank) {
    boot();
    run("/usr/bin/bash");
    run("/usr/bin/ls");
    run("/usr/bin/cat");
    allow_the_list();
    record_TCM_BANK_EVIDENCE_ASK asked{};
    EXPECT_EQ(quote({}, &asked), 0);
    EXPECT_EQ(asked.want, EVIDENCE_BOOT_LOG | EVIDENCE_RUNTIME_LIST);
    EXPECT_EQ(asked.runtime_from, 0u);
    EXPECT_EQ(measured().bank, kSm3);
    EXPECT_EQ(measured().runtime_count, 3u);
    EXPECT_EQ(measured().boot_passed, 1);
    EXPECT_STREQ(measured().runtime_policy, "runtime");

    run("/usr/bin/vi");
    allow_the_list();
    EXPECT_EQ(quote({}, &asked), 0);
    EXPECT_EQ(asked.runtime_from, 3u) << "the server's count, not the node's";
    EXPECT_EQ(measured().runtime_count, 4u);

    // A node that sends its whole list again, saying it follows nothing: the server counts
    // from its own state, so the list is out of step, and the next quote asks from the start.
    auto whole_list = [&](void *msg) {
        MSG_EXPAND *x = nullptr;
        message_remove_expand(msg, 13120, 17, &x);
        std::string all = list.ascii();
        record_TCM_BANK_RUNTIME_LIST r{};
        std::memcpy(r.node_uuid, node->identity().data(), 32);
        r.count = uint32_t(list.size());
        r.format = RUNTIME_LIST_ASCII;
        r.list_size = int(all.size());
        r.list = reinterpret_cast<BYTE *>(all.data());
        message_add_expand_data(msg, 13120, 17, &r);
    };
    EXPECT_EQ(quote(whole_list), 19);
    EXPECT_EQ(measured().runtime_count, 0u);
    EXPECT_EQ(quote({}, &asked), 0);
    EXPECT_EQ(asked.runtime_from, 0u);
    EXPECT_EQ(measured().runtime_count, 4u);
}

TEST_F(MeasuredQuoteTest, LogsThatCannotBeReadAreRefusedWithALineAndMoveNothing) {
    boot();
    run("/usr/bin/bash");
    allow_the_list();
    ASSERT_EQ(quote(), 0);
    std::mt19937 rng(7);
    std::string garbage(4096, '\0');
    for (char &c : garbage) c = char(rng());
    std::string past_bound(TB_MAX_BOOT_LOG_BYTES + 1, '\0');
    std::string agile = log.bytes();
    std::string unknown_alg = agile;
    // The header's first algorithm id (after the SHA-1 shaped event's fixed part and the header's
    // signature, platform class, versions, uintn size and count): made one no bank has.
    unknown_alg[32 + 24 + 4] = '\x77';
    auto boot_log = [&](const std::string &bytes, int claimed) {
        return [&, bytes, claimed](void *msg) {
            MSG_EXPAND *x = nullptr;
            message_remove_expand(msg, 13120, 16, &x);
            record_TCM_BANK_BOOT_LOG r{};
            std::memcpy(r.node_uuid, node->identity().data(), 32);
            r.log_size = claimed;
            r.log = reinterpret_cast<BYTE *>(const_cast<char *>(bytes.data()));
            message_add_expand_data(msg, 13120, 16, &r);
        };
    };
    auto claims = [](uint32_t count) {
        return [count](void *msg) {
            MSG_EXPAND *x = nullptr;
            message_get_define_expand(msg, &x, 13120, 17);
            ASSERT_TRUE(x && x->expand);
            static_cast<record_TCM_BANK_RUNTIME_LIST *>(x->expand)->count = count;
        };
    };
    struct Case {
        const char *what;
        std::function<void(void *)> tamper;
        const char *line;
    } cases[] = {
        {"garbage", boot_log(garbage, int(garbage.size())), "measured evidence refused (21): the boot log: "},
        {"a truncated entry", boot_log(agile.substr(0, agile.size() - 3), int(agile.size() - 3)),
         "measured evidence refused (21): the boot log: "},
        {"an unknown algorithm", boot_log(unknown_alg, int(unknown_alg.size())),
         "measured evidence refused (21): the boot log: "},
        {"a log past its bound", boot_log(past_bound, int(past_bound.size())), "more than 1048576"},
        {"a list that claims more entries than it carries", claims(5), "measured evidence refused (21): the runtime list: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quote(c.tamper), 21);
        EXPECT_EQ(measured().runtime_count, 1u) << "nothing moved";
        EXPECT_NE(read_file(dir.file("error.log")).find(c.line), std::string::npos);
    }
    EXPECT_EQ(quote(), 0) << "the node's own logs still pass";

    // A boot policy of a bank the quote is not of would judge digests no TPM vouches for.
    store_policy("boot", R"({"kind": "boot", "bank": "sha256", "pcrs": {}})");
    EXPECT_EQ(quote(), 22);
    EXPECT_NE(read_file(dir.file("error.log")).find("judges the sha256 bank, the quote is of the sm3_256 bank"),
              std::string::npos);
}

// The server's record of what it asked is there, but the store fails as the verifier takes it:
// the logs were asked for and not judged, so the quote is not a pass but a verdict the server
// could not record (15), and once the store works the logs are judged again.
TEST_F(MeasuredQuoteTest, AnAskTheStoreCouldNotTakeIsNotAPassWithoutLogs) {
    boot();
    run("/usr/bin/bash");
    allow_the_list();
    ASSERT_EQ(quote(), 0);
    // Of the verifier's writes for a report, the first takes its quote request, the second what
    // the server asked of the node's logs.
    auto no_logs_and_a_failing_take = [](void *msg) {
        MSG_EXPAND *x = nullptr;
        message_remove_expand(msg, 13120, 16, &x);
        x = nullptr;
        message_remove_expand(msg, 13120, 17, &x);
        tb::arm_fault(tb::FaultSite::StoreWrite, 2);
    };
    EXPECT_EQ(quote(no_logs_and_a_failing_take), PCR_VERDICT_NOT_RECORDED);
    EXPECT_TRUE(tb::fault_fired(tb::FaultSite::StoreWrite));
    tb::arm_fault(tb::FaultSite::StoreWrite, 0);
    EXPECT_NE(read_file(dir.file("error.log")).find("could not be taken from the store: not recorded"), std::string::npos);
    EXPECT_EQ(measured().runtime_count, 1u) << "nothing moved";
    EXPECT_EQ(quote(), 0) << "judged again once the store works";
}
