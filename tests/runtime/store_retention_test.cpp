// Retention: stored quote reports kept by count per node and by age, in memory and in the
// store file, under a long run of writes; the report a kept verdict names stays; an age that
// ran out while the node was down is purged at its start; mistakes in the rules are named.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "node/node.h"
#include "peer_kinds.h"
#include "test_node.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// The n-th quote report of node `node`, about a kilobyte as the quote modules make them.
struct Report {
    record_TCM_PIK_DESC_PCRQUOTE rec{};
    std::vector<BYTE> signature = std::vector<BYTE>(900, 0x33);
    std::vector<BYTE> pcr = std::vector<BYTE>(32, 0x44);
    Report(uint8_t node, uint32_t n) {
        std::memset(rec.userinfo.node_uuid, node, 32);
        std::memcpy(rec.nonce, &n, sizeof n);
        rec.nonce[31] = node;
        rec.pcrComp.valueSize = uint32_t(pcr.size());
        rec.pcrComp.pcrValue = pcr.data();
        rec.signLen = int(signature.size());
        rec.signData = signature.data();
    }
    tb::Uuid id() {
        tb::Uuid u;
        memdb_comp_record_uuid(&rec, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, u.data());
        return u;
    }
    bool store() { return memdb_store(&rec, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, nullptr) != nullptr; }
};

std::string keep_per_node(int count) {
    return json{{"store_retention",
                 {{"rules", {{{"kind", {13088, 5}},
                              {"max_count", count},
                              {"per", "userinfo.node_uuid"},
                              {"keep_referenced", {{"kind", {13120, 5}}, {"field", "report_uuid"}}}}}},
                  {"batch", 32},
                  {"pause_ms", 0}}}}
        .dump();
}

// A node of this process with a store file in `dir`; `more` is merged into its configuration.
std::unique_ptr<tb::Node> node_in(const TempDir &dir, const std::string &more) {
    NodePlan plan;
    plan.persistent = true;
    json j = json::parse(node_config(plan, dir));
    j.update(json::parse(more), true);
    auto node = tb::Node::create(tb::NodeConfig::parse(j, "<inline>", dir.path()), nullptr);
    tb::attach_thread(node.get());
    return node;
}

size_t reports_in_memory(tb::Node &node) { return node.store().list(DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE).size(); }

// The rows of a kind in the store file, counted by another connection (the WAL included).
long long reports_in_file(const std::string &path) {
    sqlite3 *db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records WHERE type = 13088 AND subtype = 5", -1, &st,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

bool sql(const std::string &path, const std::string &statement) {
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

}  // namespace

// Four nodes' reports, 2,000 each, stored from four threads as fast as the store takes them,
// kept at 20 per node: the kind never holds much more than 4 x 20 meanwhile, in memory or in
// the file, and ends with the 20 newest of each node, there and after a restart. A report named by
// a verdict (a history record) stays beyond the count.
TEST(StoreRetention, ManyReportsStayWithinTheCountAndTheNewestAreKept) {
    TempDir dir;
    constexpr int kNodes = 4, kEach = 2000, kKeep = 20;
    auto node = node_in(dir, keep_per_node(kKeep));
    Report evidence(0, 0);
    ASSERT_TRUE(evidence.store());
    record_TCM_BANK_NODE_HISTORY verdict{};
    std::memset(verdict.node_uuid, 0, 32);
    std::memcpy(verdict.report_uuid, evidence.id().data(), 32);
    ASSERT_NE(memdb_store(&verdict, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_HISTORY, nullptr), nullptr);

    std::atomic<int> writing{kNodes}, failed{0};
    std::vector<std::thread> writers;
    for (int n = 0; n < kNodes; n++)
        writers.emplace_back([&, n] {
            tb::attach_thread(node.get());
            for (uint32_t i = 1; i <= kEach; i++)
                if (!Report(uint8_t(n), i).store()) failed++;
            writing--;
        });
    size_t most = 0;
    long long most_in_file = 0;
    while (writing > 0) {
        most = std::max(most, reports_in_memory(*node));
        most_in_file = std::max(most_in_file, reports_in_file(dir.file("store.db")));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto &w : writers) w.join();
    EXPECT_EQ(failed, 0);
    // The purge runs beside the writers: the kind exceeds its bound by what was written since
    // the last purge began, a few batches, never by the thousands written.
    EXPECT_LT(most, size_t(kNodes * kKeep + 400)) << "of " << kNodes * kEach << " stored";
    EXPECT_LT(most_in_file, kNodes * kKeep + 400);

    // Once the writes stop, the last purge leaves fewer than one purge's share of writes
    // (the batch, here) beyond the count; a purge now takes them too.
    const size_t kept = kNodes * kKeep + 1;  // and the evidence
    constexpr size_t kShare = 32;
    ASSERT_TRUE(eventually([&] { return reports_in_memory(*node) <= kept + kShare; })) << reports_in_memory(*node);
    node->store().purge_now();
    EXPECT_EQ(reports_in_memory(*node), kept);
    auto newest_kept = [&] {
        for (int n = 0; n < kNodes; n++)
            for (uint32_t i = kEach - kKeep + 1; i <= kEach; i++) {
                tb::Uuid id = Report(uint8_t(n), i).id();
                if (!memdb_find(id.data(), DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE)) return false;
            }
        return memdb_find(evidence.id().data(), DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE) != nullptr;
    };
    EXPECT_TRUE(newest_kept());
    EXPECT_EQ(reports_in_file(dir.file("store.db")), (long long)kept);
    EXPECT_EQ(node->store().stats().purged, size_t(kNodes * kEach) + 1 - kept);

    node->stop();
    node.reset();
    node = node_in(dir, keep_per_node(kKeep));
    EXPECT_EQ(reports_in_memory(*node), kept);
    EXPECT_TRUE(newest_kept());
}

// Kept by age: reports whose age ran out while the node was down (their time set back in
// the file) go at its start; one stored since stays. The age goes with the file.
TEST(StoreRetention, ReportsPastTheirAgeGoAtTheNextStart) {
    TempDir dir;
    const std::string week = json{{"store_retention", {{"rules", {{{"kind", {13088, 5}}, {"max_age_s", 604800}}}}}}}.dump();
    auto node = node_in(dir, week);
    Report old1(1, 1), old2(1, 2), young(1, 3);
    ASSERT_TRUE(old1.store());
    ASSERT_TRUE(old2.store());
    ASSERT_TRUE(young.store());
    const tb::Uuid old_ids[] = {old1.id(), old2.id()}, young_id = young.id();
    node->stop();
    node.reset();
    ASSERT_TRUE(sql(dir.file("store.db"), "UPDATE records SET stored_at = stored_at - 700000 WHERE type = 13088 AND "
                                          "subtype = 5 AND uuid IN (x'" + tb::to_hex(old_ids[0].data(), 32) + "', x'" +
                                          tb::to_hex(old_ids[1].data(), 32) + "')"));
    node = node_in(dir, week);
    ASSERT_TRUE(eventually([&] { return reports_in_memory(*node) == 1; })) << reports_in_memory(*node);
    EXPECT_NE(memdb_find(young_id.data(), DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE), nullptr);
    EXPECT_TRUE(eventually([&] { return reports_in_file(dir.file("store.db")) == 1; }));
    // A record's time is kept across restarts: the young one is not reset to "just stored".
    node->stop();
    node.reset();
    ASSERT_TRUE(sql(dir.file("store.db"), "UPDATE records SET stored_at = stored_at - 700000 WHERE type = 13088"));
    node = node_in(dir, week);
    EXPECT_TRUE(eventually([&] { return reports_in_memory(*node) == 0; }));
}

// A store file from before rows kept their time loads as it is (its records counted from the
// start), gets the column at the node's first write, and keeps its records through the next
// start.
TEST(StoreRetention, AFileFromBeforeRowsKeptTheirTimeIsCarriedOver) {
    TempDir dir;
    const std::string week = json{{"store_retention", {{"rules", {{{"kind", {13088, 5}}, {"max_age_s", 604800}}}}}}}.dump();
    auto node = node_in(dir, "{}");
    Report kept(2, 1);
    ASSERT_TRUE(kept.store());
    const tb::Uuid id = kept.id();
    node->stop();
    node.reset();
    ASSERT_TRUE(sql(dir.file("store.db"), "ALTER TABLE records DROP COLUMN stored_at"));
    node = node_in(dir, week);
    EXPECT_NE(memdb_find(id.data(), DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE), nullptr);
    ASSERT_TRUE(Report(2, 2).store()) << read_file(dir.file("error.log"));
    node->stop();
    node.reset();
    ASSERT_TRUE(sql(dir.file("store.db"), "SELECT stored_at FROM records")) << "the column is back";
    node = node_in(dir, week);
    node->store().purge_now();
    EXPECT_NE(memdb_find(id.data(), DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE), nullptr);
    EXPECT_EQ(reports_in_memory(*node), 2u);
}

// A kind whose records are taken one by one (issued nonces) drops its empty places once they
// outnumber its records; a walk that takes each record it meets, as the quote verifier's sweep
// does, goes on where it was across that: it meets every record once.
TEST(StoreRetention, AWalkMeetsEveryRecordOnceWhileTheKindDropsItsEmptyPlaces) {
    TempDir dir;
    auto node = node_in(dir, "{}");
    constexpr int kNonces = 3000;
    for (int i = 0; i < kNonces; i++) {
        record_TCM_BANK_NONCE n{};
        std::memcpy(n.nonce, &i, sizeof i);
        ASSERT_NE(memdb_store(&n, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, nullptr), nullptr);
    }
    std::vector<int> met(kNonces);
    for (auto *n = static_cast<record_TCM_BANK_NONCE *>(memdb_get_first_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE));
         n; n = static_cast<record_TCM_BANK_NONCE *>(memdb_get_next_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE))) {
        int i;
        std::memcpy(&i, n->nonce, sizeof i);
        ASSERT_TRUE(i >= 0 && i < kNonces);
        met[size_t(i)]++;
        BYTE id[32];
        ASSERT_EQ(memdb_comp_record_uuid(n, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, id), 0);
        ASSERT_NE(memdb_take(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE), nullptr);
    }
    for (int i = 0; i < kNonces; i++) EXPECT_EQ(met[size_t(i)], 1) << "nonce " << i;
    EXPECT_EQ(memdb_get_first_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE), nullptr);
}

TEST(StoreRetention, MistakesInTheRulesAreNamed) {
    struct Case {
        json retention;
        const char *said;
    } cases[] = {
        {{{"rules", {{{"kind", {9999, 1}}, {"max_age_s", 60}}}}}, "rules[0].kind': (9999, 1) has no format description"},
        {{{"rules", {{{"kind", {13088, 5}}, {"max_count", 3}, {"per", "userinfo.node_uid"}}}}},
         "rules[0].per': record_TCM_PIK_DESC_USERINFO has no field 'node_uid'"},
        {{{"rules", {{{"kind", {13088, 5}}, {"max_count", 3}, {"per", "nonce.x"}}}}}, "'nonce' is no nested record"},
        {{{"rules", {{{"kind", {13088, 5}}, {"max_count", 3}, {"keep_referenced", {{"kind", {13120, 5}}, {"field", "slot"}}}}}}},
         "keep_referenced.field': record_TCM_BANK_NODE_HISTORY has no BYTE[32] field 'slot'"},
        {{{"rules", {{{"kind", {13088, 5}}, {"per", "nonce"}}}}}, "rules[0].per': counts per a field's value"},
        {{{"rules", {{{"kind", {13088, 5}}}}}}, "a rule needs max_age_s, max_count or both"},
        {{{"rules", {{{"kind", {13088, 5}}, {"max_age_s", 0}}}}}, "rules[0].max_age_s'"},
        {{{"rules", {{{"kind", {13088, 5}}, {"max_age_s", 9}}, {{"kind", {13088, 5}}, {"max_count", 9}}}}},
         "rules[1].kind': another rule has this kind"},
        {{{"rules", {{{"kind", "13088,5"}, {"max_age_s", 9}}}}}, "expected [TYPE, SUBTYPE]"},
        {{{"rules", json::array()}, {"batsh", 10}}, "unknown field (did you mean 'batch'?)"},
        {{{"batch", 0}}, "store_retention.batch'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.retention.dump());
        TempDir dir;
        try {
            auto node = node_in(dir, json{{"store_retention", c.retention}}.dump());
            ADD_FAILURE() << "the node started";
        } catch (const tb::ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
}
