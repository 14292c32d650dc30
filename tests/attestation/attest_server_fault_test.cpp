// attest_server when the store fails under it: a verdict that registered nothing says so.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <record_kinds.h>

#include "fault_backend.h"
#include "node/node.h"
#include "modules/thread_ctx.h"
#include "messages/message.h"
#include "test_node.h"

using namespace tbtest;

namespace {

// Verdicts are added by the node's end observer while the test waits for them, hence the lock.
// They are read by index and not removed, so next(0) and next(1) mean the first and second message
// in any order of calls.
struct Verdicts {
    std::mutex mu;
    std::vector<int> seen;
    void add(int v) {
        std::lock_guard l(mu);
        seen.push_back(v);
    }
    // The next verdict, or -1000 when none comes.
    int next(size_t index) {
        // 300 rounds of 10 ms, so a missing verdict fails the test after about three seconds
        // instead of hanging it.
        for (int i = 0; i < 300; i++) {
            {
                // The inner block releases the lock before the sleep. Otherwise add() would be
                // held up for most of the wait.
                std::lock_guard l(mu);
                if (seen.size() > index) return seen[index];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1000;
    }
};

// Reads the verdict from the PCR expansion. A message that ended without one gives -1000, the same
// value as a timeout in Verdicts::next, so a failure showing -1000 can mean either.
int verdict_of(const tb::Message &m) {
    for (const auto &e : m.expands)
        if (e->head.type == DTYPE_SYSTEM_ENTITY && e->head.subtype == SUBTYPE_SYSTEM_ENTITY_PCR)
            return static_cast<const record_SYSTEM_ENTITY_PCR *>(e->box.data)->verify_result;
    return -1000;
}

std::string stored_report(uint8_t node_byte) {
    record_TCM_PIK_DESC_PCRQUOTE r{};
    std::memset(r.userinfo.node_uuid, node_byte, 32);
    BYTE pcr[32];
    std::memset(pcr, 0x5c, 32);
    r.pcrComp.select.sizeOfSelect = 3;
    // Bit 0 of the second selection byte is PCR 8 * 1 + 0 = 8, the index that verify_message names
    // in its command.
    r.pcrComp.select.pcrSelect[1] = 1;
    r.pcrComp.valueSize = 32;
    r.pcrComp.pcrValue = pcr;
    DB_RECORD *e = memdb_store(&r, 13088, 5, nullptr);
    // The length is passed because the identifier is raw bytes and may contain zeros. A failed
    // store gives an empty string, which the caller's size check catches.
    return e ? std::string(reinterpret_cast<char *>(e->head.uuid), 32) : std::string();
}

// The result field stays 0, which is a quote the verifier accepted, so the module goes on to
// register the value. report_id must hold 32 bytes.
void *verify_message(const std::string &report_id) {
    void *m = command("pcrquote", "8");
    record_TCM_KEY_DESC_VERIFY_DESC v{};
    std::memcpy(v.object_uuid, report_id.data(), 32);
    message_add_expand_data(m, 13056, 3, &v);
    return m;
}

}  // namespace

// The first value of a node cannot be stored: the verdict is "not recorded" (15), with an audit
// line, and nothing is registered; once the disk works again the value registers (0).
TEST(AttestServerFaults, AValueThatCouldNotBeRegisteredIsNotAnsweredAsRegistered) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"attest_server"};
    plan.persistent = true;
    // Shared between the test and the backend, so that setting the code changes how the running
    // node's store behaves.
    auto faults = std::make_shared<FaultInjectingBackend::Faults>();
    nlohmann::json j = nlohmann::json::parse(node_config(plan, dir));
    tb::NodeConfig config = tb::NodeConfig::parse(j, "<inline>", dir.path());
    auto node = tb::Node::create(
        config, std::make_unique<FaultInjectingBackend>(tb::open_sqlite_backend(dir.file("store.db"), 100), faults));
    Verdicts verdicts;
    // Added before start() so that no ended message can be missed.
    node->add_end_observer([&](const std::string &, const tb::Message &m) { verdicts.add(verdict_of(m)); });
    node->start();

    // Must come before the fault is switched on: the report itself has to be in the store, so that
    // only the registration fails.
    std::string report = stored_report(0xA7);
    ASSERT_EQ(report.size(), 32u);
    faults->code = SQLITE_FULL;
    ASSERT_TRUE(node->push_direct("attest_server", tb::thread_ctx().release(tb::as_message(verify_message(report)))));
    EXPECT_EQ(verdicts.next(0), PCR_VERDICT_NOT_RECORDED);
    EXPECT_EQ(memdb_get_first_record(25360, 6), nullptr) << "nothing registered";
    bool audited = false;
    for (const std::string &line : node->log().captured(tb::LogStream::Audit))
        audited |= line.find("could not be registered (the store failed)") != std::string::npos;
    EXPECT_TRUE(audited);

    faults->code = SQLITE_OK;
    ASSERT_TRUE(node->push_direct("attest_server", tb::thread_ctx().release(tb::as_message(verify_message(report)))));
    // The same report again. A 0 and not a 1 ("same") shows that the failed attempt left no value
    // behind to compare with.
    EXPECT_EQ(verdicts.next(1), 0) << "registered once the store works";
    EXPECT_NE(memdb_get_first_record(25360, 6), nullptr);
}
