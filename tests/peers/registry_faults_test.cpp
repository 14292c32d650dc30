// attest_registry when the store fails under it: a verdict counts only once what records it is
// on disk, and a node is quoted only once the policies that judge its logs are.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "common/fault_injection.h"
#include "peer_kinds.h"
#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

constexpr BYTE kNodeByte = 0x5a;

const record_TCM_BANK_NODE_TRUST *trust() {
    std::vector<uint8_t> node = filled(kNodeByte);
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST, "node_uuid", node.data());
    return e ? static_cast<const record_TCM_BANK_NODE_TRUST *>(e->record) : nullptr;
}

// The node's record as the registry keeps it once it enrolled the node, before any verdict.
bool store_enrolled_node() {
    record_TCM_BANK_NODE_TRUST t{};
    std::memset(t.node_uuid, kNodeByte, 32);
    std::memset(t.address, kNodeByte, 32);
    t.pcr_index = 8;
    t.last_verdict = TRUST_NO_VERDICT;
    return memdb_store(&t, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_TRUST, nullptr) != nullptr;
}

size_t history_entries() {
    size_t n = 0;
    for (void *r = memdb_get_first_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_HISTORY); r;
         r = memdb_get_next_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_HISTORY))
        n++;
    return n;
}

// A pcrquote at the end of its road, as the verifier and attest_server leave it: the server's
// request for the node, answered, with PCR verdict 1 (the same as registered).
void *answered_quote() {
    void *msg = pcr_verdict_message(kNodeByte, 1);
    record_TCM_BANK_QUOTE_REQUEST asked{};
    std::memset(asked.node_uuid, kNodeByte, 32);
    message_get_road(msg, asked.road);
    asked.pcr_select = 1u << 8;
    message_add_expand_data(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST, &asked);
    return msg;
}

// The PCR verdict the registry passed the quote on with; -1000 when it passed none on.
int passed_on_verdict(trustbus::EmbeddedNode &node) {
    while (auto sent = node.next_sent(5s)) {
        if (sent->module != "attest_registry") continue;
        if (auto *v = expansion<record_SYSTEM_ENTITY_PCR>(sent->msg, DTYPE_SYSTEM_ENTITY, SUBTYPE_SYSTEM_ENTITY_PCR))
            return v->verify_result;
    }
    return -1000;
}

}  // namespace

// The history entry of a verdict cannot be written: the verdict is not counted (15, the node's
// record as it was), and once the store works the next one is, with its entry.
TEST(RegistryFaults, AVerdictWhoseHistoryCouldNotBeWrittenIsNotCounted) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"attest_registry"};
    plan.para["attest_registry"] = R"({"period_s": 3600})";
    auto node = make_node(plan, dir);
    ASSERT_TRUE(node->wait_idle());
    // Stored once the registry's first round is done, so that it asks this node for nothing.
    ASSERT_TRUE(store_enrolled_node());

    // The first write a counted verdict makes is its history entry.
    tb::arm_fault(tb::FaultSite::StoreWrite, 1);
    ASSERT_TRUE(node->push("attest_registry", answered_quote()));
    EXPECT_EQ(passed_on_verdict(*node), PCR_VERDICT_NOT_RECORDED);
    EXPECT_TRUE(tb::fault_fired(tb::FaultSite::StoreWrite));
    tb::arm_fault(tb::FaultSite::StoreWrite, 0);
    ASSERT_NE(trust(), nullptr);
    EXPECT_EQ(trust()->answers, 0) << "not counted";
    EXPECT_EQ(trust()->last_verdict, TRUST_NO_VERDICT);
    EXPECT_EQ(history_entries(), 0u);

    ASSERT_TRUE(node->push("attest_registry", answered_quote()));
    EXPECT_EQ(passed_on_verdict(*node), 1);
    EXPECT_EQ(trust()->answers, 1);
    EXPECT_EQ(trust()->last_verdict, 1);
    EXPECT_EQ(history_entries(), 1u);
}

// The write that names a node's policies fails as the registry starts: it does not quote the
// node without them (the verifier would ask for no logs), and quotes it once they are written.
TEST(RegistryFaults, ANodeIsQuotedOnlyOnceItsPoliciesAreWritten) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"attest_registry"};
    plan.para["attest_registry"] = R"({"period_s": 3600, "boot_policy": "fleet-boot"})";
    auto node = make_node(plan, dir, false);
    ASSERT_TRUE(store_enrolled_node());
    // The registry's first write is the node's policies, before it asks for the first quote.
    tb::arm_fault(tb::FaultSite::StoreWrite, 1);
    node->start();
    std::optional<trustbus::SentMessage> quote;
    while (!quote) {
        auto sent = node->next_sent(10s);
        ASSERT_TRUE(sent) << "no quote asked";
        record_GENERAL_RETURN_STRING *cmd = nullptr;
        message_get_record(sent->msg.get(), reinterpret_cast<void **>(&cmd), 0);
        if (sent->module == "attest_registry" && cmd && cmd->name && std::string(cmd->name) == "pcrquote")
            quote = std::move(sent);
    }
    EXPECT_TRUE(tb::fault_fired(tb::FaultSite::StoreWrite));
    tb::arm_fault(tb::FaultSite::StoreWrite, 0);
    std::vector<uint8_t> id = filled(kNodeByte);
    DB_RECORD *named = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_POLICY, "node_uuid", id.data());
    ASSERT_NE(named, nullptr) << "the quote went out before the node's policies were written";
    EXPECT_STREQ(static_cast<record_TCM_BANK_NODE_POLICY *>(named->record)->boot_policy, "fleet-boot");
}
