// memdb_store_all: the records of one call reach the disk in one transaction, all or none,
// and no other reader sees them before they are durable.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <thread>

#include "fault_backend.h"
#include "node/node.h"
#include "test_node.h"

using namespace tbtest;

namespace {

// Runs memdb_store_all on a SQLite file through a backend that can note, fail or hold writes.
// node_on opens a persistent node in the given directory: with faults it wraps the SQLite backend
// and shares the Faults object with the test, with null it hands Node::create no backend. Two
// nodes in turn on one directory make the restart. The memdb_ calls do not name a node, so it must
// be alive while a test stores or looks up.
std::unique_ptr<tb::Node> node_on(const TempDir &dir, std::shared_ptr<FaultInjectingBackend::Faults> faults) {
    NodePlan plan;
    plan.persistent = true;
    tb::NodeConfig config = tb::NodeConfig::parse(nlohmann::json::parse(node_config(plan, dir)), "<inline>", dir.path());
    std::unique_ptr<tb::StoreBackend> backend;
    if (faults)
        backend = std::make_unique<FaultInjectingBackend>(tb::open_sqlite_backend(dir.file("store.db"), 100), faults);
    return tb::Node::create(config, std::move(backend));
}

bool stored(const char *name) { return memdb_find_first(576, 2, "name", name) != nullptr; }

}  // namespace

TEST(StoreTogether, TheRecordsOfOneCallCommitAsOneTransactionAllOrNone) {
    TempDir dir;
    auto faults = std::make_shared<FaultInjectingBackend::Faults>();
    {
        auto node = node_on(dir, faults);
        record_GENERAL_RETURN_UUID a{const_cast<char *>("a"), {}}, b{const_cast<char *>("b"), {}};
        TB_STORE_ITEM both[] = {{nullptr, &a, 576, 2, nullptr}, {nullptr, &b, 576, 2, nullptr}};
        // Drops the sizes noted while the node started, so the vector holds just the batch of the
        // next call.
        faults->batch_sizes.clear();
        ASSERT_EQ(memdb_store_all(both, 2), 0);
        EXPECT_EQ(faults->batch_sizes, std::vector<size_t>{2}) << "one write of both changes";
        EXPECT_TRUE(stored("a") && stored("b"));

        // A failed write stores none of them, and says so once.
        record_GENERAL_RETURN_UUID c{const_cast<char *>("c"), {}}, d{const_cast<char *>("d"), {}};
        TB_STORE_ITEM failing[] = {{nullptr, &c, 576, 2, nullptr}, {nullptr, &d, 576, 2, nullptr}};
        // Arms a failure of the next write; the same items succeed further down, once it is used
        // up.
        faults->fail_nth(1, SQLITE_IOERR);
        EXPECT_EQ(memdb_store_all(failing, 2), TB_EINVAL);
        EXPECT_FALSE(stored("c") || stored("d"));
        std::vector<std::string> errors = node->log().captured(tb::LogStream::Error);
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors.back().find("not stored: disk I/O error"), std::string::npos) << errors.back();

        // What the call cannot take stores nothing either.
        TB_STORE_ITEM unknown[] = {{nullptr, &c, 576, 2, nullptr}, {nullptr, &d, 9999, 1, nullptr}};
        // The second item's kind has no format; c is valid by itself and must stay out with it.
        EXPECT_EQ(memdb_store_all(unknown, 2), TB_EINVAL);
        EXPECT_EQ(memdb_store_all(both, 0), TB_EINVAL);
        // The array has two items, so this count must be refused before the items are read.
        EXPECT_EQ(memdb_store_all(both, TB_STORE_ITEMS_MAX + 1), TB_EINVAL);
        EXPECT_FALSE(stored("c"));

        // Held at the disk, the records are not in memory for any reader yet.
        faults->hold();
        // The call does not return while its write is held, so it needs a thread of its own.
        std::thread writer([&] { EXPECT_EQ(memdb_store_all(failing, 2), 0); });
        // Without this wait the check could run before the writer had begun and would prove
        // nothing.
        ASSERT_TRUE(faults->wait_for_held_write());
        EXPECT_FALSE(stored("c") || stored("d")) << "nothing is seen before it is durable";
        // Must come before join, which would otherwise wait for a writer that is still held.
        faults->release();
        writer.join();
        EXPECT_TRUE(stored("c") && stored("d"));
    }
    auto again = node_on(dir, nullptr);
    for (const char *name : {"a", "b", "c", "d"}) EXPECT_TRUE(stored(name)) << name << " after a restart";
}

TEST(StoreTogether, AChangedLookedUpRecordIsWrittenAsItsChange) {
    TempDir dir;
    auto node = node_on(dir, nullptr);
    record_GENERAL_RETURN_UUID a{const_cast<char *>("a"), {}};
    ASSERT_NE(memdb_store(&a, 576, 2, nullptr), nullptr);
    DB_RECORD *e = memdb_find_first(576, 2, "name", "a");
    ASSERT_NE(e, nullptr);
    auto *rec = static_cast<record_GENERAL_RETURN_UUID *>(e->record);
    std::memset(rec->return_value, 0x42, 32);
    record_GENERAL_RETURN_UUID b{const_cast<char *>("b"), {}};
    // rec is the stored entry's own memory, already changed, so comparing the item with the entry
    // would show no difference; the change must be written all the same.
    TB_STORE_ITEM both[] = {{nullptr, rec, 576, 2, nullptr}, {nullptr, &b, 576, 2, nullptr}};
    ASSERT_EQ(memdb_store_all(both, 2), 0);
    DB_RECORD *now = memdb_find_first(576, 2, "name", "a");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(static_cast<record_GENERAL_RETURN_UUID *>(now->record)->return_value[31], 0x42);
    EXPECT_TRUE(stored("b"));
}
