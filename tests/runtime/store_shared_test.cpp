// Several nodes on one PostgreSQL store (the private cluster scripts/pg-test-cluster.sh
// starts): one node's write reaches the others' memory, writers of one record on two nodes
// lose no update, a record taken on one node is taken once, writes fail cleanly while the
// database restarts and resume after, and configuration mistakes are named.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "control/metrics.h"
#include "formats/walker.h"
#include "node/node.h"
#include "peer_kinds.h"
#include "shared_database.h"
#include "test_node.h"
#include "user_define.h"

using namespace tbtest;
using nlohmann::json;

namespace {

const char *kAccountsSeed = R"([{"type": 4112, "subtype": 3, "records": [
  {"user_name": "alice", "passwd": "pw-a", "role": 1}]}])";

// `store` as the node's configuration gives it: a connection string and the password's file.
template <typename Database>
std::string store_member(const Database &db) {
    return json{{"store", {{"postgresql", db.conninfo()}, {"password_file", db.password_file()}}}}.dump();
}

// A node of this process on the shared database; `more` is merged into its configuration.
template <typename Database>
std::unique_ptr<tb::Node> shared_node(const std::string &name, const TempDir &dir, const Database &db,
                                      const std::string &more = "{}") {
    NodePlan plan;
    plan.name = name;
    plan.seeds = {kAccountsSeed};
    json j = json::parse(node_config(plan, dir));
    j.update(json::parse(store_member(db)), true);
    j.update(json::parse(more), true);
    return tb::Node::create(tb::NodeConfig::parse(j, "<inline>", dir.path()), nullptr);
}

// Calls on this thread act on `node`'s store.
void on(const std::unique_ptr<tb::Node> &node) { tb::attach_thread(node.get()); }

record_USER_DEFINE_SERVER_STATE *account(const char *name) {
    DB_RECORD *e = memdb_find_first(4112, 3, "user_name", name);
    return e ? static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record) : nullptr;
}

// Waits (generously: sanitizer builds are slow) until `holds` is true on `node`'s thread.
template <typename Check>
bool eventually(const std::unique_ptr<tb::Node> &node, Check holds) {
    on(node);
    return tbtest::eventually(holds, 3000);
}

bool store_policy(const std::string &name, BYTE mark) {
    record_GENERAL_RETURN_UUID rec{const_cast<char *>(name.c_str()), {}};
    rec.return_value[0] = mark;
    return memdb_store(&rec, 576, 2, nullptr) != nullptr;
}

BYTE policy_mark(const std::string &name) {
    DB_RECORD *e = memdb_find_first(576, 2, "name", name.c_str());
    return e ? static_cast<record_GENERAL_RETURN_UUID *>(e->record)->return_value[0] : 0;
}

}  // namespace

#define REQUIRE_CLUSTER(db)                                                                          \
    if (!SharedDatabase::configured()) GTEST_SKIP() << "no PostgreSQL cluster (TB_TEST_PG is not set)"; \
    ASSERT_TRUE((db).available()) << "cannot make a database on " << std::getenv("TB_TEST_PG")

TEST(SharedStore, OneNodesWritesReachTheOthersMemory) {
    SharedDatabase db;
    REQUIRE_CLUSTER(db);
    TempDir da, dbdir;
    auto a = shared_node("server-a", da, db);
    auto b = shared_node("server-b", dbdir, db);
    // A new record, a changed seed record, and a removal, each made on a and read on b.
    on(a);
    ASSERT_TRUE(store_policy("policy-1", 7));
    record_USER_DEFINE_SERVER_STATE *alice = account("alice");
    ASSERT_NE(alice, nullptr);
    alice->role = 5;
    ASSERT_EQ(memdb_store(alice, 4112, 3, nullptr) != nullptr, true);
    EXPECT_TRUE(eventually(b, [] { return policy_mark("policy-1") == 7; }));
    EXPECT_TRUE(eventually(b, [] { return account("alice") && account("alice")->role == 5; }));

    on(a);
    std::string reason;
    tb::Uuid id;
    record_GENERAL_RETURN_UUID key{const_cast<char *>("policy-1"), {}};
    ASSERT_EQ(memdb_comp_record_uuid(&key, 576, 2, id.data()), 0);
    ASSERT_TRUE(a->store().remove(576, 2, id, reason)) << reason;
    EXPECT_TRUE(eventually(b, [] { return memdb_find_first(576, 2, "name", "policy-1") == nullptr; }));

    // A node started later reads what the others wrote.
    TempDir dc;
    auto c = shared_node("server-c", dc, db);
    on(c);
    EXPECT_EQ(account("alice")->role, 5);
    EXPECT_EQ(memdb_find_first(576, 2, "name", "policy-1"), nullptr);
}

// Two writers of one account, on server-a and server-b, as fast as they can: server-a sets
// `role`, server-b `curr_state`, to 1..rounds, each round from a copy it just read, stored by
// `store` (true when the store took it). Gives the number of stores that failed.
using AccountStore = std::function<bool(DB_RECORD *, record_USER_DEFINE_SERVER_STATE *, bool role, int round)>;
static int write_one_account_from_two_nodes(const std::unique_ptr<tb::Node> &a, const std::unique_ptr<tb::Node> &b,
                                            int rounds, const AccountStore &store) {
    std::atomic<int> failed{0};
    auto writer = [&](const std::unique_ptr<tb::Node> &node, bool role) {
        on(node);
        for (int i = 1; i <= rounds; i++) {
            DB_RECORD *e = memdb_find_first(4112, 3, "user_name", "alice");
            auto *acct = static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record);
            (role ? acct->role : acct->curr_state) = i;
            if (!store(e, acct, role, i)) failed++;
        }
    };
    std::thread one(writer, std::cref(a), true), two(writer, std::cref(b), false);
    one.join();
    two.join();
    return failed;
}

// Each writer's conflicts are retried on the fresh row, so each keeps its last value.
TEST(SharedStore, WritersOfOneRecordOnTwoNodesLoseNoUpdate) {
    SharedDatabase db;
    REQUIRE_CLUSTER(db);
    TempDir da, dbdir;
    auto a = shared_node("server-a", da, db);
    auto b = shared_node("server-b", dbdir, db);
    constexpr int kRounds = 200;
    int failed = write_one_account_from_two_nodes(a, b, kRounds, [](DB_RECORD *e, auto *acct, bool role, int) {
        return role ? memdb_store(acct, 4112, 3, nullptr) != nullptr : memdb_store_record(e) == 0;
    });
    EXPECT_EQ(failed, 0) << read_file(da.file("error.log")) << read_file(dbdir.file("error.log"));
    for (const auto *node : {&a, &b})
        EXPECT_TRUE(eventually(*node, [] {
            auto *acct = account("alice");
            return acct->role == kRounds && acct->curr_state == kRounds;
        })) << "role " << account("alice")->role << ", curr_state " << account("alice")->curr_state;
    TempDir dc;
    auto c = shared_node("server-c", dc, db);
    on(c);
    EXPECT_EQ(account("alice")->role, kRounds) << "and so does the database";
    EXPECT_EQ(account("alice")->curr_state, kRounds);
}

// Each round stores the account together with a record of its own: a conflict starts the whole
// call again, so no update is lost and every call lands whole.
TEST(SharedStore, RecordsStoredTogetherOnTwoNodesLoseNoUpdate) {
    SharedDatabase db;
    REQUIRE_CLUSTER(db);
    TempDir da, dbdir;
    auto a = shared_node("server-a", da, db);
    auto b = shared_node("server-b", dbdir, db);
    constexpr int kRounds = 100;
    int failed = write_one_account_from_two_nodes(a, b, kRounds, [](DB_RECORD *, auto *acct, bool role, int i) {
        std::string name = (role ? "role-" : "state-") + std::to_string(i);
        record_GENERAL_RETURN_UUID mark{name.data(), {}};
        TB_STORE_ITEM both[] = {{nullptr, acct, 4112, 3, nullptr}, {nullptr, &mark, 576, 2, nullptr}};
        return memdb_store_all(both, 2) == 0;
    });
    EXPECT_EQ(failed, 0) << read_file(da.file("error.log")) << read_file(dbdir.file("error.log"));
    TempDir dc;
    auto c = shared_node("server-c", dc, db);
    on(c);
    EXPECT_EQ(account("alice")->role, kRounds);
    EXPECT_EQ(account("alice")->curr_state, kRounds);
    int marks = 0;
    for (void *r = memdb_get_first_record(576, 2); r; r = memdb_get_next_record(576, 2)) marks++;
    EXPECT_EQ(marks, 2 * kRounds) << "each call's second record landed with its first";
}

// Nonces issued on one node, taken by both nodes at once, each right after the issue (before
// the other node may have heard of it): every one is taken exactly once.
TEST(SharedStore, ARecordIsTakenOnceAcrossNodes) {
    SharedDatabase db;
    REQUIRE_CLUSTER(db);
    TempDir da, dbdir;
    auto a = shared_node("server-a", da, db);
    auto b = shared_node("server-b", dbdir, db);
    constexpr int kNonces = 100;
    std::vector<tb::Uuid> ids(kNonces);
    on(a);
    for (int i = 0; i < kNonces; i++) {
        record_TCM_BANK_NONCE n{};
        std::memcpy(n.nonce, filled(BYTE(i)).data(), 32);
        n.nonce[31] = 0x5A;
        ASSERT_NE(memdb_store(&n, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, nullptr), nullptr) << read_file(da.file("error.log"));
        ASSERT_EQ(memdb_comp_record_uuid(&n, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, ids[size_t(i)].data()), 0);
    }
    std::vector<int> takes(kNonces);
    std::atomic<int> mine[2] = {0, 0};
    auto taker = [&](const std::unique_ptr<tb::Node> &node, int who) {
        on(node);
        for (int i = 0; i < kNonces; i++)
            if (DB_RECORD *e = memdb_take(ids[size_t(i)].data(), DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE)) {
                EXPECT_EQ(static_cast<record_TCM_BANK_NONCE *>(e->record)->nonce[0], BYTE(i));
                __atomic_add_fetch(&takes[size_t(i)], 1, __ATOMIC_RELAXED);
                mine[who]++;
            }
    };
    std::thread one(taker, std::cref(a), 0), two(taker, std::cref(b), 1);
    one.join();
    two.join();
    for (int i = 0; i < kNonces; i++) EXPECT_EQ(takes[size_t(i)], 1) << "nonce " << i;
    // A nonce b never held in memory is taken there straight from the database.
    on(a);
    record_TCM_BANK_NONCE fresh{};
    fresh.nonce[0] = 0xEE;
    ASSERT_NE(memdb_store(&fresh, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, nullptr), nullptr);
    BYTE id[32];
    ASSERT_EQ(memdb_comp_record_uuid(&fresh, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, id), 0);
    on(b);
    EXPECT_NE(memdb_take(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE), nullptr);
    on(a);
    EXPECT_EQ(memdb_take(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE), nullptr) << "b took it";
    EXPECT_TRUE(eventually(a, [&] { return memdb_find(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE) == nullptr; }));
}

// Writes go on while the database restarts: each write either is acknowledged and is in the
// database afterwards, or fails (null) with an error line; once the database is back, writes
// are acknowledged again and reach the other node.
TEST(SharedStore, WritesFailCleanlyWhileTheDatabaseRestartsAndResume) {
    if (!SharedDatabase::configured()) GTEST_SKIP() << "no PostgreSQL cluster (TB_TEST_PG is not set)";
    // Its own cluster: restarting the shared one would cut the other tests' sessions.
    TempDir pg;
    // The server runs as another user (never root), who must reach its folder inside.
    std::filesystem::permissions(pg.path(), std::filesystem::perms(0711));
    PrivateCluster db(pg.file("pg"));
    ASSERT_TRUE(db.running());
    TempDir da, dbdir;
    auto a = shared_node("server-a", da, db);
    auto b = shared_node("server-b", dbdir, db);
    std::atomic<bool> restarted{false};
    std::vector<std::string> acknowledged;
    int failures = 0, after_restart = 0;
    std::thread load([&] {
        on(a);
        for (int i = 0; !restarted || after_restart < 20; i++) {
            std::string name = "p-" + std::to_string(i);
            bool done = restarted.load();
            if (store_policy(name, 1)) {
                acknowledged.push_back(name);
                if (done) after_restart++;
            } else {
                failures++;
                EXPECT_EQ(memdb_find_first(576, 2, "name", name.c_str()) == nullptr ||
                              policy_mark(name) == 1,
                          true);
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(db.restart());
    restarted = true;
    load.join();
    EXPECT_GE(after_restart, 20);
    if (failures > 0) {
        EXPECT_NE(read_file(da.file("error.log")).find("not stored"), std::string::npos);
    }
    // Every acknowledged write is in the database: a node started now holds it.
    TempDir dc;
    auto c = shared_node("server-c", dc, db);
    on(c);
    for (const std::string &name : acknowledged) EXPECT_EQ(policy_mark(name), 1) << name;
    // b's listener came back too: a write on a now reaches it.
    on(a);
    ASSERT_TRUE(store_policy("after", 9));
    EXPECT_TRUE(eventually(b, [] { return policy_mark("after") == 9; }));
}

// What one node acknowledged, another finds at once, however its own copy lags: a look-up
// that misses reads what was written of the kind since, before it says there is none. By the
// key field (the sign-on verifier's account), by identifier and by a field no key holds (the
// binder's look-up by binding), each right after the write.
TEST(SharedStore, AWriteAcknowledgedOnOneNodeIsFoundOnAnotherAtOnce) {
    SharedDatabase db;
    REQUIRE_CLUSTER(db);
    TempDir da, dbdir;
    auto a = shared_node("server-a", da, db);
    auto b = shared_node("server-b", dbdir, db);
    constexpr int kRounds = 40;
    for (int i = 0; i < kRounds; i++) {
        SCOPED_TRACE("round " + std::to_string(i));
        std::string name = "user-" + std::to_string(i);
        std::vector<uint8_t> binding = filled(uint8_t(i + 1));
        record_USER_DEFINE_SERVER_STATE acct{};
        acct.user_name = const_cast<char *>(name.c_str());
        acct.passwd = const_cast<char *>("pw");
        acct.role = i;
        std::memcpy(acct.proc_uuid, binding.data(), 32);
        BYTE id[32];
        ASSERT_EQ(memdb_comp_record_uuid(&acct, 4112, 3, id), 0);
        on(a);
        ASSERT_NE(memdb_store(&acct, 4112, 3, nullptr), nullptr);
        on(b);
        auto *found = account(name.c_str());
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->role, i);
        // A second server's copy of a changed account: the account exists, its new binding
        // is what a look-up by binding must find.
        on(a);
        std::vector<uint8_t> rebound = filled(uint8_t(0x80 + i));
        std::memcpy(account(name.c_str())->proc_uuid, rebound.data(), 32);
        ASSERT_NE(memdb_store(account(name.c_str()), 4112, 3, nullptr), nullptr);
        on(b);
        EXPECT_NE(memdb_find(id, 4112, 3), nullptr);
        DB_RECORD *bound = memdb_find_first(4112, 3, "proc_uuid", rebound.data());
        ASSERT_NE(bound, nullptr);
        EXPECT_EQ(static_cast<record_USER_DEFINE_SERVER_STATE *>(bound->record)->user_name, name);
    }
}

// A row that reaches the database with no notification (as when the one sent is lost) is
// found by the first look-up that misses, and the metrics count the read and the find; one
// that is in no row is counted as a miss that found nothing.
TEST(SharedStore, ALookUpThatMissesReadsTheDatabaseAndIsCounted) {
    SharedDatabase db;
    REQUIRE_CLUSTER(db);
    TempDir dir;
    auto b = shared_node("server-b", dir, db);
    on(b);
    record_USER_DEFINE_SERVER_STATE acct{const_cast<char *>("carol"), {}, const_cast<char *>("pw-c"), 3, 0};
    const tb::Format *f = b->formats().find(4112, 3);
    ASSERT_NE(f, nullptr);
    std::string data;
    tb::encode(*f, &acct, data);
    tb::Uuid id = tb::record_identifier(*f, &acct);
    ASSERT_TRUE(db.exec("INSERT INTO tb_records (type, subtype, uuid, name, data, stored_at, xid, version) VALUES "
                        "(4112, 3, decode('" + tb::to_hex(id.data(), 32) + "', 'hex'), '', decode('" +
                        tb::to_hex(reinterpret_cast<const uint8_t *>(data.data()), data.size()) +
                        "', 'hex'), 1, pg_current_xact_id(), nextval('tb_record_versions'))"));
    tb::RecordStore::Stats before = b->store().stats();
    auto *carol = account("carol");
    ASSERT_NE(carol, nullptr) << "the look-up read the row";
    EXPECT_EQ(carol->role, 3);
    EXPECT_EQ(account("nobody"), nullptr);
    tb::RecordStore::Stats after = b->store().stats();
    EXPECT_EQ(after.missed - before.missed, 2u);
    EXPECT_EQ(after.miss_found - before.miss_found, 1u);
    EXPECT_GE(after.miss_reads - before.miss_reads, 1u);
    EXPECT_EQ(after.miss_read_failures, 0u);
    EXPECT_EQ(tb::node_metrics(*b)["store"]["miss_found"], after.miss_found) << "the metrics show it";
}

// Removed rows and the markers removals leave in memory go once they are older than
// removed_max_age_s, on every node; a nonce taken before stays taken after its row went (a
// replay finds nothing to take), and a record stored again under a purged row's identifier
// gets a version above the old one, so every node takes it in.
TEST(SharedStore, RemovedRowsAndRemovalMarkersArePurged) {
    SharedDatabase db;
    REQUIRE_CLUSTER(db);
    TempDir da, dbdir;
    const std::string retention = R"({"store_retention": {"removed_max_age_s": 1, "batch": 16, "pause_ms": 0}})";
    auto a = shared_node("server-a", da, db, retention);
    auto b = shared_node("server-b", dbdir, db, retention);
    constexpr int kNonces = 60;
    std::vector<tb::Uuid> ids(kNonces);
    on(a);
    for (int i = 0; i < kNonces; i++) {
        record_TCM_BANK_NONCE n{};
        std::memcpy(n.nonce, filled(BYTE(i)).data(), 32);
        n.nonce[31] = 0x77;
        ASSERT_NE(memdb_store(&n, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, nullptr), nullptr);
        ASSERT_EQ(memdb_comp_record_uuid(&n, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, ids[size_t(i)].data()), 0);
    }
    on(b);
    for (const tb::Uuid &id : ids) ASSERT_NE(memdb_take(id.data(), DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE), nullptr);
    const char *no_removed_rows =
        "DO $$ BEGIN IF EXISTS (SELECT 1 FROM tb_records WHERE removed) THEN RAISE EXCEPTION 'kept'; END IF; END $$";
    EXPECT_TRUE(eventually(b, [&] { return db.exec(no_removed_rows); })) << "the removed rows went";
    for (const auto *node : {&a, &b})
        EXPECT_TRUE(eventually(*node, [&] { return (*node)->store().stats().markers_purged >= uint64_t(kNonces); }))
            << (*node)->store().stats().markers_purged;
    auto rows_purged = [&] { return a->store().stats().removed_rows_purged + b->store().stats().removed_rows_purged; };
    EXPECT_TRUE(eventually(a, [&] { return rows_purged() >= uint64_t(kNonces); })) << rows_purged();

    on(a);
    EXPECT_EQ(memdb_take(ids[0].data(), DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE), nullptr) << "a replay takes nothing";
    record_TCM_BANK_NONCE again{};
    std::memcpy(again.nonce, filled(BYTE(1)).data(), 32);
    again.nonce[31] = 0x77;
    again.issued_at = 42;
    ASSERT_NE(memdb_store(&again, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE, nullptr), nullptr);
    EXPECT_TRUE(eventually(b, [&] {
        DB_RECORD *e = memdb_find(ids[1].data(), DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NONCE);
        return e && static_cast<record_TCM_BANK_NONCE *>(e->record)->issued_at == 42;
    }));
}

// Both servers purge by the same rule: the newest reports of each node stay in the database
// and in both memories, and a removal the other server made first is skipped, not an error.
TEST(SharedStore, BothServersPurgeByOneRuleWithoutErrors) {
    SharedDatabase db;
    REQUIRE_CLUSTER(db);
    TempDir da, dbdir;
    const std::string retention = R"({"store_retention": {"rules": [{"kind": [13088, 5], "max_count": 5,
        "per": "userinfo.node_uuid"}], "batch": 8, "pause_ms": 0}})";
    auto a = shared_node("server-a", da, db, retention);
    auto b = shared_node("server-b", dbdir, db, retention);
    std::vector<BYTE> signature(300, 0x21);
    auto report = [&](int node, int n) {
        record_TCM_PIK_DESC_PCRQUOTE q{};
        std::memset(q.userinfo.node_uuid, node, 32);
        std::memcpy(q.nonce, &n, sizeof n);
        q.signLen = int(signature.size());
        q.signData = signature.data();
        return q;
    };
    for (int n = 0; n < 60; n++)
        for (int node = 1; node <= 2; node++) {
            on(node == 1 ? a : b);  // each server stores one node's reports
            auto q = report(node, n);
            ASSERT_NE(memdb_store(&q, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, nullptr), nullptr);
        }
    const char *ten_rows = "DO $$ BEGIN IF (SELECT count(*) FROM tb_records WHERE type = 13088 AND subtype = 5"
                           " AND NOT removed) <> 10 THEN RAISE EXCEPTION 'not yet'; END IF; END $$";
    for (const auto *node : {&a, &b}) {
        on(*node);
        (*node)->store().purge_now();  // whatever the writes since the last purge left
    }
    EXPECT_TRUE(eventually(a, [&] { return db.exec(ten_rows); }));
    for (const auto *node : {&a, &b}) {
        EXPECT_TRUE(eventually(*node, [&] {
            return (*node)->store().list(DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE).size() == 10;
        }));
        for (int node_id = 1; node_id <= 2; node_id++)
            for (int n = 55; n < 60; n++) {
                auto q = report(node_id, n);
                BYTE id[32];
                ASSERT_EQ(memdb_comp_record_uuid(&q, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, id), 0);
                EXPECT_NE(memdb_find(id, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE), nullptr) << n;
            }
        EXPECT_EQ((*node)->store().stats().purge_failures, 0u);
    }
    EXPECT_EQ(read_file(da.file("error.log")) + read_file(dbdir.file("error.log")), "");
}

// A database the first schema made (the previous release's) is brought to the current one at
// the first start: its rows load, and a write of one of them gets a version above the one it
// had, which the other server takes in.
TEST(SharedStore, ADatabaseOfTheFirstSchemaIsMigrated) {
    SharedDatabase db;
    REQUIRE_CLUSTER(db);
    auto formats = tb::FormatRegistry::load_dir(TB_FORMATS_DIR);
    record_GENERAL_RETURN_UUID policy{const_cast<char *>("policy-old"), {}};
    policy.return_value[0] = 3;
    const tb::Format *f = formats->find(576, 2);
    std::string data;
    tb::encode(*f, &policy, data);
    ASSERT_TRUE(db.exec(
        "CREATE TABLE tb_schema (version integer NOT NULL); INSERT INTO tb_schema VALUES (1);"
        "CREATE TABLE tb_records (type integer NOT NULL, subtype integer NOT NULL, uuid bytea NOT NULL,"
        " name text NOT NULL DEFAULT '', data bytea NOT NULL, version bigint NOT NULL,"
        " removed boolean NOT NULL DEFAULT false, seq bigserial NOT NULL, PRIMARY KEY (type, subtype, uuid));"
        "CREATE TABLE tb_seed_marks (type integer NOT NULL, subtype integer NOT NULL, uuid bytea NOT NULL,"
        " digest bytea NOT NULL, PRIMARY KEY (type, subtype, uuid));"
        "INSERT INTO tb_records (type, subtype, uuid, data, version) VALUES (576, 2, decode('" +
        tb::to_hex(tb::record_identifier(*f, &policy).data(), 32) + "', 'hex'), decode('" +
        tb::to_hex(reinterpret_cast<const uint8_t *>(data.data()), data.size()) + "', 'hex'), 7)"));
    TempDir da, dbdir;
    auto a = shared_node("server-a", da, db);
    auto b = shared_node("server-b", dbdir, db);
    on(a);
    ASSERT_EQ(policy_mark("policy-old"), 3);
    ASSERT_TRUE(store_policy("policy-old", 4));
    EXPECT_TRUE(eventually(b, [] { return policy_mark("policy-old") == 4; }));
    EXPECT_TRUE(db.exec("DO $$ BEGIN IF (SELECT version FROM tb_records WHERE type = 576) <= 7 OR"
                        " (SELECT version FROM tb_schema) <> 2 THEN RAISE EXCEPTION 'not migrated'; END IF; END $$"));
}

TEST(SharedStore, ConfigurationMistakesAreNamed) {
    SharedDatabase db;
    REQUIRE_CLUSTER(db);
    TempDir dir;
    std::ofstream(dir.file("empty.pass")) << "";
    std::filesystem::permissions(dir.file("empty.pass"), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);  // a password file's mode
    ASSERT_TRUE(db.exec("CREATE TABLE tb_schema (version integer NOT NULL); INSERT INTO tb_schema VALUES (99)"));
    struct Case {
        json store;
        const char *said;
    } cases[] = {
        {{{"postgresql", db.conninfo() + " password=secret"}}, "the connection string holds a password"},
        {{{"postgresql", db.conninfo()}, {"password_file", dir.file("empty.pass")}}, "holds no password"},
        {{{"postgresql", db.conninfo()}, {"password_file", SharedDatabase::password_file()}},
         "the database's schema is version 99, newer than this node knows"},
        {{{"postgresql", db.conninfo()}, {"password_file", SharedDatabase::password_file()}, {"pool", 3}}, "pool"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.store.dump());
        NodePlan plan;
        json j = json::parse(node_config(plan, dir));
        j["store"] = c.store;
        try {
            auto node = tb::Node::create(tb::NodeConfig::parse(j, "<inline>", dir.path()), nullptr);
            ADD_FAILURE() << "the node started";
        } catch (const tb::ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
}
