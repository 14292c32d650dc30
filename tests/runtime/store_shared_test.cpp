// Several nodes on one PostgreSQL store (the private cluster scripts/pg-test-cluster.sh
// starts): one node's write reaches the others' memory, writers of one record on two nodes
// lose no update, a record taken on one node is taken once, writes fail cleanly while the
// database restarts and resume after, and configuration mistakes are named.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "loading/node.h"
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
    for (int i = 0; i < 3000; i++) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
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

// One node writes `role`, the other `curr_state`, of one account, each from a copy it read,
// as fast as it can: every conflict is retried on the fresh row, so each keeps its last value.
TEST(SharedStore, WritersOfOneRecordOnTwoNodesLoseNoUpdate) {
    SharedDatabase db;
    REQUIRE_CLUSTER(db);
    TempDir da, dbdir;
    auto a = shared_node("server-a", da, db);
    auto b = shared_node("server-b", dbdir, db);
    constexpr int kRounds = 200;
    std::atomic<int> failed{0};
    auto writer = [&](const std::unique_ptr<tb::Node> &node, bool role) {
        on(node);
        for (int i = 1; i <= kRounds; i++) {
            DB_RECORD *e = memdb_find_first(4112, 3, "user_name", "alice");
            auto *acct = static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record);
            if (role) {
                acct->role = i;
                if (!memdb_store(acct, 4112, 3, nullptr)) failed++;
            } else {
                acct->curr_state = i;
                if (memdb_store_record(e) != 0) failed++;
            }
        }
    };
    std::thread one(writer, std::cref(a), true), two(writer, std::cref(b), false);
    one.join();
    two.join();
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
