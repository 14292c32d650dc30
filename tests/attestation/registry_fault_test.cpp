// attest_registry when the store fails under it: a counted verdict is the node's record and its
// history entry, written in one transaction, so that a failed write (or a crash) leaves both as
// they were, never an entry the node's count does not know or a count without its entry.
#include <gtest/gtest.h>

#include <cstring>

#include <record_kinds.h>

#include "common/fault_injection.h"
#include "peer_kinds.h"
#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kNode = 0x11, kAddress = 0x22;

// The message a quote road brings to the registry's step: the server's request for the node,
// the verifier's result and the PCR verdict `verdict`.
void *quote_end(int verdict) {
    void *m = command("pcrquote", "8");
    record_TCM_BANK_QUOTE_REQUEST asked{};
    std::memset(asked.node_uuid, kNode, 32);
    std::memset(asked.road, 0x5e, 32);
    asked.pcr_select = 1u << 8;
    message_add_expand_data(m, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST, &asked);
    record_TCM_KEY_DESC_VERIFY_DESC result{};
    message_add_expand_data(m, DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_VERIFY_DESC, &result);
    record_SYSTEM_ENTITY_PCR v{};
    std::memset(v.node_uuid, kNode, 32);
    v.pcr_index = 8;
    v.verify_result = verdict;
    message_add_expand_data(m, DTYPE_SYSTEM_ENTITY, SUBTYPE_SYSTEM_ENTITY_PCR, &v);
    return m;
}

int answers_counted() {
    BYTE node[32];
    std::memset(node, kNode, 32);
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST, "node_uuid", node);
    return e ? static_cast<record_TCM_BANK_NODE_TRUST *>(e->record)->answers : -1;
}

int history_entries() {
    int n = 0;
    for (void *r = memdb_get_first_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_HISTORY); r;
         r = memdb_get_next_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_HISTORY))
        n++;
    return n;
}

}  // namespace

TEST(RegistryFaults, AVerdictsRecordAndHistoryEntryAreWrittenTogetherOrNotAtAll) {
    const std::string node(64, '1'), address(64, '2');
    bool passed_unfailed = false;
    for (uint64_t n = 1; n <= 8 && !passed_unfailed; n++) {
        SCOPED_TRACE("store write " + std::to_string(n));
        TempDir dir;
        NodePlan plan;
        plan.modules = {"attest_registry"};
        plan.para["attest_registry"] = R"({"accept": "operator", "period_s": 3600, "jitter_s": 0})";
        plan.seeds = {R"([{"type": 13120, "subtype": 4, "records": [{"node_uuid": ")" + node + R"(", "address": ")" +
                      address + R"(", "pcr_index": 8, "last_verdict": -1}]}])"};
        auto server = make_node(plan, dir);
        // At its start the registry quotes every node it keeps: that command goes first.
        while (server->next_sent(300ms)) {
        }
        ASSERT_EQ(answers_counted(), 0);
        tb::arm_fault(tb::FaultSite::StoreWrite, n);
        ASSERT_TRUE(server->push("attest_registry", quote_end(1)));
        auto out = server->next_sent();
        bool fired = tb::fault_fired(tb::FaultSite::StoreWrite);
        tb::arm_fault(tb::FaultSite::StoreWrite, 0);
        ASSERT_TRUE(out);
        while (server->next_sent(100ms)) {
        }
        auto *verdict = expansion<record_SYSTEM_ENTITY_PCR>(out->msg, DTYPE_SYSTEM_ENTITY, SUBTYPE_SYSTEM_ENTITY_PCR);
        ASSERT_NE(verdict, nullptr);
        int answers = answers_counted(), entries = history_entries();
        EXPECT_TRUE((answers == 0 && entries == 0) || (answers == 1 && entries == 1))
            << "half written: " << answers << " answers counted, " << entries << " history entries";
        if (answers == 0) {
            EXPECT_EQ(verdict->verify_result, PCR_VERDICT_NOT_RECORDED) << "the answer says so";
        }
        passed_unfailed = !fired;
        if (passed_unfailed) {
            EXPECT_EQ(answers, 1);
            EXPECT_EQ(verdict->verify_result, 1);
        }
    }
    EXPECT_TRUE(passed_unfailed) << "a run met no fault";
}
