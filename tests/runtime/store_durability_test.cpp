// What the store promises when things go wrong: a write that does not reach the disk is not
// acknowledged (fault-injecting backend, as LevelDB's fault tests do it, and a real lock); a
// damaged file refuses the start unless the operator asks for what can be read; the seed is
// the operator's source of truth; entries a reader holds outlive their replacement; writers
// of one record lose no update; the files are the owner's only.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "control/control_server.h"
#include "fault_backend.h"
#include "node/node.h"
#include "modules/thread_ctx.h"
#include "password_hash.h"
#include "test_node.h"

using namespace tbtest;

namespace {

const char *kAccountsSeed = R"([{"type": 4112, "subtype": 3, "records": [
  {"user_name": "alice", "passwd": "pw-a", "role": 1},
  {"user_name": "bob",   "passwd": "pw-b", "role": 2}
]}])";

// A node of this process built straight from its configuration, with the store's backend
// given (null: the configuration's file).
std::unique_ptr<tb::Node> internal_node(const NodePlan &plan, const TempDir &dir,
                                        std::unique_ptr<tb::StoreBackend> backend = nullptr,
                                        const std::string &more = "") {
    nlohmann::json j = nlohmann::json::parse(node_config(plan, dir));
    if (!more.empty()) j.update(nlohmann::json::parse(more));
    tb::NodeConfig config = tb::NodeConfig::parse(j, "<inline>", dir.path());
    return tb::Node::create(config, std::move(backend));
}

record_USER_DEFINE_SERVER_STATE *account(const char *name) {
    DB_RECORD *e = memdb_find_first(4112, 3, "user_name", name);
    return e ? static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record) : nullptr;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &l : lines) out += l + "\n";
    return out;
}

void sql(const std::string &db, const std::string &statement) {
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char *err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
}

void store_policies(int n) {
    for (int i = 0; i < n; i++) {
        std::string name = "policy-" + std::to_string(i);
        record_GENERAL_RETURN_UUID rec{name.data(), {}};
        rec.return_value[0] = BYTE(i);
        ASSERT_NE(memdb_store(&rec, 576, 2, nullptr), nullptr) << name;
    }
}

int count_of(int type, int subtype) {
    int n = 0;
    for (void *r = memdb_get_first_record(type, subtype); r; r = memdb_get_next_record(type, subtype)) n++;
    return n;
}

// Runs `work` on a node in a child process and kills the child with SIGKILL once it is done,
// so nothing is flushed at a clean stop. Gives the byte `work` returned ('?' if none came).
char run_then_die(const NodePlan &plan, const TempDir &dir, const std::function<char()> &work) {
    int ready[2];
    if (pipe(ready) != 0) return '?';
    pid_t child = fork();
    if (child < 0) return '?';
    if (child == 0) {
        auto node = internal_node(plan, dir);
        char c = work();
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = '?';
    if (read(ready[0], &c, 1) != 1) c = '?';
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    return c;
}

// Stores `n` policies in a child process and kills it with SIGKILL once they are stored.
void store_then_die(const NodePlan &plan, const TempDir &dir, int n) {
    ASSERT_EQ(run_then_die(plan, dir, [n] {
                  store_policies(n);
                  return 'k';
              }),
              'k');
}

}  // namespace

// Each fault: the write is refused with one error line naming the kind and the reason, the
// caller (the test thread, and a module's handler) sees the failure, memory stays as the disk
// has it, and once the fault is gone writes work again.
TEST(StoreFaults, AWriteThatDoesNotReachTheDiskIsNotAcknowledged) {
    struct Case {
        const char *fault;
        int code;              // injected by the backend; SQLITE_OK: a real lock instead
        const char *reason;    // in the error line
    } cases[] = {
        {"write error", SQLITE_IOERR, "disk I/O error"},
        {"disk full", SQLITE_FULL, "database or disk is full"},
        {"locked file", SQLITE_OK, "database is locked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        NodePlan plan;
        plan.seeds = {kAccountsSeed};
        plan.persistent = true;
        plan.modules = {"store_writer"};
        plan.routes = routes_file({R"({"name": "w", "start": {"from": "ctl", "kind": [576, 1]},
                                      "steps": [{"module": "store_writer", "node": "server"}]})"});
        auto faults = std::make_shared<FaultInjectingBackend::Faults>();
        {
            auto node = internal_node(
                plan, dir,
                std::make_unique<FaultInjectingBackend>(tb::open_sqlite_backend(dir.file("store.db"), 100), faults));
            node->start();
            record_USER_DEFINE_SERVER_STATE *alice = account("alice");
            alice->role = 7;
            ASSERT_NE(memdb_store(alice, 4112, 3, nullptr), nullptr) << "stored before the fault";

            sqlite3 *holder = nullptr;
            if (c.code == SQLITE_OK) {  // another process holds the write lock
                ASSERT_EQ(sqlite3_open(dir.file("store.db").c_str(), &holder), SQLITE_OK);
                ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
            }
            faults->code = c.code;
            alice = account("alice");
            alice->role = 9;
            alice->curr_state = SUCCEED;
            EXPECT_EQ(memdb_store(alice, 4112, 3, nullptr), nullptr);
            EXPECT_EQ(memdb_store_record(memdb_find_first(4112, 3, "user_name", "alice")), TB_EINVAL);
            std::string errors = joined(node->log().captured(tb::LogStream::Error));
            EXPECT_NE(errors.find("record_USER_DEFINE_SERVER_STATE (4112, 3) not stored: " + std::string(c.reason)),
                      std::string::npos) << errors;

            // A module's store fails the same way: its handler returns before it sends on.
            void *cmd = command("w", "fails");
            ASSERT_TRUE(node->push_direct("store_writer", tb::thread_ctx().release(tb::as_message(cmd))));
            for (int i = 0; i < 200 && joined(node->log().captured(tb::LogStream::Error)).find("GENERAL_RETURN_UUID") ==
                                           std::string::npos; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_NE(joined(node->log().captured(tb::LogStream::Error))
                          .find("record_GENERAL_RETURN_UUID (576, 2) not stored: " + std::string(c.reason)),
                      std::string::npos);
            EXPECT_EQ(memdb_find_first(576, 2, "name", "fails"), nullptr);

            tb::EntryRef kept = node->store().find_first(4112, 3, "user_name", "alice");
            auto *stored = static_cast<const record_USER_DEFINE_SERVER_STATE *>(kept->record());
            EXPECT_EQ(stored->role, 7) << "memory stays as the disk has it";
            EXPECT_EQ(stored->curr_state, 0);

            faults->code = SQLITE_OK;
            if (holder) sqlite3_close(holder);
            tb::thread_ctx().reclaim();  // this thread's copy still holds the refused change
            alice = account("alice");
            alice->role = 8;
            EXPECT_NE(memdb_store(alice, 4112, 3, nullptr), nullptr) << "writes work again";
        }
        auto again = internal_node(plan, dir);
        EXPECT_EQ(account("alice")->role, 8);
        EXPECT_EQ(account("alice")->curr_state, 0) << "the refused write never reached the file";
    }
}

// A record stored again as the file holds it is acknowledged without a write: it is on the
// disk already, so it succeeds even while the disk refuses writes, and a change does not.
TEST(StoreFaults, StoringARecordAgainUnchangedNeedsNoWrite) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {kAccountsSeed};
    plan.persistent = true;
    auto faults = std::make_shared<FaultInjectingBackend::Faults>();
    auto node = internal_node(
        plan, dir, std::make_unique<FaultInjectingBackend>(tb::open_sqlite_backend(dir.file("store.db"), 100), faults));
    node->start();
    account("alice")->role = 7;
    ASSERT_NE(memdb_store(account("alice"), 4112, 3, nullptr), nullptr);
    tb::thread_ctx().reclaim();
    faults->code = SQLITE_IOERR;
    EXPECT_NE(memdb_store(account("alice"), 4112, 3, nullptr), nullptr) << "unchanged";
    EXPECT_TRUE(node->log().captured(tb::LogStream::Error).empty());
    account("alice")->role = 8;
    EXPECT_EQ(memdb_store(account("alice"), 4112, 3, nullptr), nullptr) << "changed";
}

// memdb_store_all writes its records as one transaction, all of them or none. A change made
// first in memory (memdb_store_record_later) is seen at once and costs no write: undone, it is
// never written; the record's next write or a clean stop writes it; a kill -9 loses it, and
// the next start says so.
TEST(StoreFaults, SeveralRecordsInOneTransactionAndChangesFirstInMemory) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {kAccountsSeed};
    plan.persistent = true;
    auto faults = std::make_shared<FaultInjectingBackend::Faults>();
    auto writes = [&] {
        std::lock_guard l(faults->mu);
        return faults->batch_sizes.size();
    };
    auto entry = [](const char *name) {
        tb::thread_ctx().reclaim();
        return memdb_find_first(4112, 3, "user_name", name);
    };
    auto acct = [](DB_RECORD *e) { return static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record); };
    auto role_of = [&](DB_RECORD *e) -> int { return acct(e)->role; };
    {
        auto node = internal_node(
            plan, dir, std::make_unique<FaultInjectingBackend>(tb::open_sqlite_backend(dir.file("store.db"), 100), faults));
        node->start();
        EXPECT_EQ(memdb_started_unclean(), 0);
        for (int fail : {1, 0}) {
            SCOPED_TRACE(fail ? "the transaction fails" : "it commits");
            DB_RECORD *a = entry("alice"), *b = memdb_find_first(4112, 3, "user_name", "bob");
            acct(a)->role = 5;
            acct(b)->role = 6;
            TB_STORE_ITEM items[2] = {{a, nullptr, 0, 0, nullptr}, {b, nullptr, 0, 0, nullptr}};
            if (fail) faults->fail_nth(1, SQLITE_FULL);
            size_t before = writes();
            EXPECT_EQ(memdb_store_all(items, 2), fail ? TB_EINVAL : 0);
            EXPECT_EQ(writes(), before + 1);
            EXPECT_EQ(faults->batch_sizes.back(), 2u);
            EXPECT_EQ(role_of(entry("alice")), fail ? 1 : 5);
            EXPECT_EQ(role_of(memdb_find_first(4112, 3, "user_name", "bob")), fail ? 2 : 6);
        }
        EXPECT_EQ(memdb_store_all(nullptr, 0), TB_EINVAL);

        size_t before = writes();
        DB_RECORD *a = entry("alice");
        acct(a)->role = 7;
        ASSERT_EQ(memdb_store_record_later(a), 0);
        EXPECT_EQ(role_of(entry("alice")), 7) << "seen at once";
        a = entry("alice");
        acct(a)->role = 5;  // as the file holds it
        ASSERT_EQ(memdb_store_record(a), 0);
        EXPECT_EQ(writes(), before) << "undone before it was written: nothing to write";

        a = entry("alice");
        acct(a)->role = 8;
        ASSERT_EQ(memdb_store_record_later(a), 0);
        DB_RECORD *b = memdb_find_first(4112, 3, "user_name", "bob");
        ASSERT_NE(memdb_store(b->record, 4112, 3, nullptr), nullptr);
        ASSERT_NE(memdb_store(a->record, 4112, 3, nullptr), nullptr);
        EXPECT_EQ(writes(), before) << "a change of nothing writes nothing, not even what waits";
        ASSERT_EQ(memdb_store_record(entry("alice")), 0);
        EXPECT_EQ(writes(), before + 1) << "the record's next write carries it";

        a = entry("alice");
        acct(a)->role = 9;
        ASSERT_EQ(memdb_store_record_later(a), 0);
        EXPECT_EQ(writes(), before + 1);
        tb::thread_ctx().reclaim();
        node->stop();  // a clean stop writes it
    }
    {
        auto node = internal_node(plan, dir);
        node->start();
        EXPECT_EQ(role_of(entry("alice")), 9);
        EXPECT_EQ(memdb_started_unclean(), 0);
        tb::thread_ctx().reclaim();
        node->stop();
    }
    ASSERT_EQ(run_then_die(plan, dir, [&] {
                  DB_RECORD *a = memdb_find_first(4112, 3, "user_name", "alice");
                  acct(a)->role = 10;
                  return memdb_store_record_later(a) == 0 ? 'k' : 'x';
              }),
              'k');
    auto node = internal_node(plan, dir);
    node->start();
    EXPECT_EQ(role_of(entry("alice")), 9) << "lost with the process";
    EXPECT_EQ(memdb_started_unclean(), 1);
}

// One write ("first") held at the disk and `n` more ("queued-K") waiting behind it, each on a
// thread of its own; the caller lets the disk go on (faults.release()) and then joins.
struct WritesBehindAHeldOne {
    std::atomic<bool> first_stored{false};
    std::atomic<int> acknowledged{0};  // of the queued writes
    std::thread first;
    std::vector<std::thread> queued;

    // False when the writes did not all come to wait.
    bool start(tb::Node &node, FaultInjectingBackend::Faults &faults, int n) {
        faults.hold();
        first = std::thread([this] {
            record_GENERAL_RETURN_UUID rec{const_cast<char *>("first"), {}};
            first_stored = memdb_store(&rec, 576, 2, nullptr) != nullptr;
        });
        if (!faults.wait_for_held_write()) return false;
        for (int k = 0; k < n; k++)
            queued.emplace_back([this, k] {
                std::string name = "queued-" + std::to_string(k);
                record_GENERAL_RETURN_UUID rec{name.data(), {}};
                if (memdb_store(&rec, 576, 2, nullptr)) acknowledged++;
            });
        for (int i = 0; i < 60000 && node.store().writes_queued() < size_t(n); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return node.store().writes_queued() == size_t(n);
    }
    void join() {
        if (first.joinable()) first.join();
        for (std::thread &t : queued)
            if (t.joinable()) t.join();
    }
};

// A batch is what waits when the committer is free, whoever wrote it, up to 256 writes: a
// flood of 300 waiting writes goes as a transaction of 256 and one of the rest, each write
// acknowledged once its own transaction committed.
TEST(StoreFaults, WaitingWritesGoInTransactionsOfAtMost256) {
    TempDir dir;
    NodePlan plan;
    plan.persistent = true;
    auto faults = std::make_shared<FaultInjectingBackend::Faults>();
    constexpr int kQueued = 300;
    auto node = internal_node(
        plan, dir, std::make_unique<FaultInjectingBackend>(tb::open_sqlite_backend(dir.file("store.db"), 100), faults));
    WritesBehindAHeldOne writes;
    ASSERT_TRUE(writes.start(*node, *faults, kQueued));
    uint64_t before = node->store().stats().transactions;
    faults->release();
    writes.join();
    EXPECT_TRUE(writes.first_stored);
    EXPECT_EQ(writes.acknowledged, kQueued);
    std::vector<size_t> sizes;
    {
        std::lock_guard l(faults->mu);
        sizes = faults->batch_sizes;
    }
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(std::vector<size_t>(sizes.end() - 2, sizes.end()), (std::vector<size_t>{256, kQueued - 256}));
    EXPECT_EQ(node->store().stats().transactions - before, 3u) << "the held one and the two batches";
    EXPECT_EQ(count_of(576, 2), kQueued + 1);
}

// Writes that wait while a batch is at the disk go together in the next one; when that one
// fails, every caller in it fails, with one error line each, and nothing of it is in memory
// or in the file. The write held at the disk meanwhile is acknowledged.
TEST(StoreFaults, AFailedBatchFailsEveryCallerInItAndChangesNothing) {
    TempDir dir;
    NodePlan plan;
    plan.persistent = true;
    auto faults = std::make_shared<FaultInjectingBackend::Faults>();
    constexpr int kQueued = 8;
    {
        auto node = internal_node(
            plan, dir, std::make_unique<FaultInjectingBackend>(tb::open_sqlite_backend(dir.file("store.db"), 100), faults));
        WritesBehindAHeldOne writes;
        ASSERT_TRUE(writes.start(*node, *faults, kQueued));
        faults->code = SQLITE_FULL;
        faults->release();
        writes.join();

        EXPECT_TRUE(writes.first_stored);
        EXPECT_EQ(writes.acknowledged, 0);
        EXPECT_NE(std::find(faults->batch_sizes.begin(), faults->batch_sizes.end(), size_t(kQueued)),
                  faults->batch_sizes.end()) << "the queued writes went as one batch";
        std::string errors = joined(node->log().captured(tb::LogStream::Error));
        size_t lines = 0;
        for (size_t at = 0; (at = errors.find("(576, 2) not stored: database or disk is full", at)) != std::string::npos; at++)
            lines++;
        EXPECT_EQ(lines, size_t(kQueued)) << errors;
        for (int k = 0; k < kQueued; k++)
            EXPECT_EQ(memdb_find_first(576, 2, "name", ("queued-" + std::to_string(k)).c_str()), nullptr);
        faults->code = SQLITE_OK;
    }
    auto again = internal_node(plan, dir);
    EXPECT_NE(memdb_find_first(576, 2, "name", "first"), nullptr);
    EXPECT_EQ(count_of(576, 2), 1) << "the file holds nothing of the failed batch";
}

// Each damage: the start is refused with a line naming it; with store_load_damaged the node
// starts with what can be read, logs the same line and the count.
TEST(StoreDamage, ADamagedStoreRefusesToStartUnlessAskedToLoadWhatCanBeRead) {
    struct Case {
        const char *damage;
        std::function<void(const TempDir &)> harm;
        const char *line;  // in the refusal and in the error log
        int loaded;        // policies loaded with the flag (of 20); -1: not predictable
        int undecodable;   // rows counted as not decodable; -1: not predictable
    } cases[] = {
        {"garbled rows",
         [](const TempDir &d) {
             sql(d.file("store.db"), "UPDATE records SET data = x'0102' WHERE rowid IN (SELECT rowid FROM records"
                                     " WHERE type = 576 ORDER BY rowid LIMIT 3)");
         },
         "record_GENERAL_RETURN_UUID (576, 2) ", 17, 3},
        {"identifier of the wrong length",
         [](const TempDir &d) {
             sql(d.file("store.db"), "UPDATE records SET uuid = x'00' WHERE rowid = (SELECT min(rowid) FROM records)");
         },
         "has an identifier of 1 bytes, not 32", 19, 0},
        {"a kind no longer described",
         [](const TempDir &d) {
             sql(d.file("store.db"), "UPDATE records SET type = 9999 WHERE rowid = (SELECT min(rowid) FROM records)");
         },
         "kind (9999, 2) ", 19, 1},
        {"key fields that do not give the identifier",
         [](const TempDir &d) {
             sql(d.file("store.db"), "UPDATE records SET uuid = zeroblob(32) WHERE rowid = (SELECT min(rowid) FROM records)");
         },
         "its key fields do not give its identifier", 19, 1},
        {"a file cut to nothing",
         [](const TempDir &d) { std::filesystem::resize_file(d.file("store.db"), 0); },
         "the store file is empty (0 bytes)", 0, 0},
        {"pages overwritten",
         [](const TempDir &d) {
             FILE *f = fopen(d.file("store.db").c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             fseek(f, 0, SEEK_END);
             long size = ftell(f);
             std::vector<char> junk(4096, '\x5a');
             fseek(f, size / 2 / 4096 * 4096, SEEK_SET);
             fwrite(junk.data(), 1, junk.size(), f);
             fclose(f);
         },
         "integrity", -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.damage);
        TempDir dir;
        NodePlan plan;
        plan.persistent = true;
        {
            auto node = internal_node(plan, dir);
            store_policies(20);
            for (int i = 0; i < 200; i++) {  // enough rows for several pages
                record_GENERAL_RETURN_UUID filler{const_cast<char *>("filler"), {}};
                std::string name = "filler-" + std::to_string(i) + std::string(60, 'x');
                filler.name = name.data();
                ASSERT_NE(memdb_store(&filler, 576, 2, nullptr), nullptr);
            }
        }
        c.harm(dir);
        try {
            auto node = internal_node(plan, dir);
            ADD_FAILURE() << "started on a damaged store";
        } catch (const std::exception &e) {
            std::string why = e.what();
            EXPECT_NE(why.find(c.line), std::string::npos) << why;
            EXPECT_NE(why.find("refuses to start"), std::string::npos) << why;
            EXPECT_NE(why.find("--load-damaged-store"), std::string::npos) << why;
        }
        auto node = internal_node(plan, dir, nullptr, R"({"store_load_damaged": true})");
        std::string errors = joined(node->log().captured(tb::LogStream::Error));
        EXPECT_NE(errors.find(c.line), std::string::npos) << errors;
        EXPECT_NE(errors.find("can be read ("), std::string::npos) << errors;
        int policies = 0;
        for (int i = 0; i < 20; i++)
            policies += memdb_find_first(576, 2, "name", ("policy-" + std::to_string(i)).c_str()) != nullptr;
        if (c.loaded >= 0) {
            EXPECT_EQ(policies, c.loaded);
        }
        if (c.undecodable >= 0) {
            EXPECT_NE(errors.find(std::to_string(c.undecodable) + " stored records cannot be decoded"),
                      std::string::npos) << errors;
        }
    }
}

// After a kill -9 the WAL holds what the run stored: with it nothing is lost, and losing it
// is reported, not silent.
TEST(StoreDamage, ALostWriteAheadLogAfterACrashIsReported) {
    struct Case {
        const char *damage;
        std::function<void(const std::string &wal)> harm;
        const char *line;
    } cases[] = {
        {"removed", [](const std::string &wal) { std::filesystem::remove(wal); }, "write-ahead log is missing"},
        {"emptied", [](const std::string &wal) { std::filesystem::resize_file(wal, 0); }, "write-ahead log is empty"},
        {"cut inside a frame",
         [](const std::string &wal) { std::filesystem::resize_file(wal, std::filesystem::file_size(wal) - 100); },
         "the write-ahead log was cut"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.damage);
        TempDir dir;
        NodePlan plan;
        plan.persistent = true;
        store_then_die(plan, dir, 30);
        std::string wal = dir.file("store.db-wal");
        ASSERT_GT(std::filesystem::file_size(wal), 0u) << "the killed run left its WAL";
        c.harm(wal);
        try {
            auto node = internal_node(plan, dir);
            ADD_FAILURE() << "started silently with fewer records";
        } catch (const std::exception &e) {
            EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
        }
        {
            auto node = internal_node(plan, dir, nullptr, R"({"store_load_damaged": true})");
            // (the refused start's look may have left an empty WAL where there was none)
            EXPECT_NE(joined(node->log().captured(tb::LogStream::Error)).find("store.db-wal: "), std::string::npos);
            store_policies(1);
        }
        auto node = internal_node(plan, dir);  // closed cleanly since: starts without a word
        EXPECT_NE(memdb_find_first(576, 2, "name", "policy-0"), nullptr);
    }
    TempDir dir;
    NodePlan plan;
    plan.persistent = true;
    store_then_die(plan, dir, 30);
    auto node = internal_node(plan, dir);  // the WAL as the crash left it: nothing is lost
    EXPECT_EQ(count_of(576, 2), 30);
    for (int i = 0; i < 30; i++) {
        DB_RECORD *e = memdb_find_first(576, 2, "name", ("policy-" + std::to_string(i)).c_str());
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(static_cast<record_GENERAL_RETURN_UUID *>(e->record)->return_value[0], BYTE(i));
    }
    EXPECT_EQ(node->log().captured(tb::LogStream::Error).size(), 0u);
}

// The seed is the operator's: a changed seed record replaces the stored one but keeps what
// the nodes wrote at run time; one the seed dropped goes; what nodes made themselves stays.
TEST(StoreSeed, TheSeedIsTheOperatorsSourceOfTruth) {
    const char *v1 = R"([{"type": 4112, "subtype": 3, "records": [
      {"user_name": "alice", "passwd": "pw-a", "role": 2},
      {"user_name": "bob", "passwd": "pw-b", "role": 2},
      {"user_name": "carol", "passwd": "pw-c", "role": 3}]}])";
    const char *v2 = R"([{"type": 4112, "subtype": 3, "records": [
      {"user_name": "alice", "passwd": "pw-a2", "role": 1},
      {"user_name": "carol", "passwd": "pw-c", "role": 3}]}])";
    TempDir dir;
    NodePlan plan;
    plan.persistent = true;
    plan.seeds = {v1};
    auto sender = filled(0xC1), bobs_sender = filled(0xB0);
    {
        auto node = internal_node(plan, dir);
        for (const char *name : {"alice", "bob", "carol"}) {  // what the sign-on modules write
            record_USER_DEFINE_SERVER_STATE *a = account(name);
            a->curr_state = SUCCEED;
            std::memcpy(a->proc_uuid, (std::strcmp(name, "bob") ? sender : bobs_sender).data(), 32);
            ASSERT_NE(memdb_store(a, 4112, 3, nullptr), nullptr);
        }
        record_INTEGRITY_COLLECT_PCR_MEASURE pcr{};
        pcr.pcr_index = 8;
        ASSERT_NE(memdb_store(&pcr, 25360, 6, nullptr), nullptr);
    }
    plan.seeds = {v2};
    {
        auto node = internal_node(plan, dir);
        record_USER_DEFINE_SERVER_STATE *alice = account("alice");
        ASSERT_NE(alice, nullptr);
        EXPECT_STREQ(alice->passwd, "pw-a2") << "the changed seed replaces the stored account";
        EXPECT_EQ(alice->role, 1);
        EXPECT_EQ(alice->curr_state, SUCCEED) << "but keeps what the nodes wrote";
        EXPECT_EQ(hex(alice->proc_uuid, 32), hex(sender.data(), 32));
        EXPECT_EQ(account("bob"), nullptr) << "dropped from the seed, gone from the store";
        EXPECT_EQ(memdb_find_first(4112, 3, "proc_uuid", bobs_sender.data()), nullptr)
            << "the index keeps no trace of bob";
        EXPECT_EQ(account("carol")->curr_state, SUCCEED) << "an unchanged seed record keeps the stored one";
        int index = 8;
        EXPECT_NE(memdb_find_first(25360, 6, "pcr_index", &index), nullptr) << "what the node made stays";
        // Run-time changes after the seed applied survive the next start with the same seed.
        alice->curr_state = 0;
        ASSERT_NE(memdb_store(alice, 4112, 3, nullptr), nullptr);
    }
    auto node = internal_node(plan, dir);
    EXPECT_EQ(account("alice")->curr_state, 0);
    EXPECT_STREQ(account("alice")->passwd, "pw-a2");
    EXPECT_EQ(account("bob"), nullptr);
    EXPECT_EQ(count_of(4112, 3), 2);
}

TEST(StoreSeed, ARemovedRecordIsGoneFromMemoryAndDisk) {
    TempDir dir;
    NodePlan plan;
    plan.persistent = true;
    plan.seeds = {kAccountsSeed};
    tb::Uuid id{};
    {
        auto node = internal_node(plan, dir);
        store_policies(3);
        DB_RECORD *e = memdb_find_first(576, 2, "name", "policy-1");
        std::memcpy(id.data(), e->head.uuid, 32);
        std::string reason;
        ASSERT_TRUE(node->store().remove(576, 2, id, reason)) << reason;
        EXPECT_FALSE(node->store().remove(576, 2, id, reason));
        EXPECT_EQ(reason, "no such record");
        EXPECT_EQ(memdb_find(id.data(), 576, 2), nullptr);
        EXPECT_EQ(memdb_find_first(576, 2, "name", "policy-1"), nullptr);
        EXPECT_EQ(count_of(576, 2), 2);
    }
    auto node = internal_node(plan, dir);
    EXPECT_EQ(memdb_find(id.data(), 576, 2), nullptr);
    EXPECT_EQ(count_of(576, 2), 2);
}

// One request line to a control socket and its answer line.
nlohmann::json control_request(const std::string &path, const nlohmann::json &req) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        std::string line = req.dump() + "\n";
        if (send(fd, line.data(), line.size(), 0) == ssize_t(line.size())) {
            char c;
            while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
        }
    }
    close(fd);
    return nlohmann::json::parse(answer, nullptr, false);
}

// Entries a reader outside the modules holds stay readable however often the modules replace
// them (under ASan a freed one would be a use after free): an embedding thread's looked-up
// entries, and the versions the control socket answers from.
TEST(StoreLifetime, EntriesReadersOutsideTheModulesHoldOutliveTheirReplacements) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"store_writer"};
    auto node = internal_node(plan, dir);
    tb::ControlServer control(*node, dir.file("control.sock"));
    node->start();
    record_GENERAL_RETURN_UUID rec{const_cast<char *>("busy"), {}};
    ASSERT_NE(memdb_store(&rec, 576, 2, nullptr), nullptr);
    DB_RECORD *held = memdb_find_first(576, 2, "name", "busy");
    ASSERT_NE(held, nullptr);
    auto *record = static_cast<record_GENERAL_RETURN_UUID *>(held->record);
    for (int i = 0; i < 600; i++)  // store_writer stores "busy" again for each command
        ASSERT_TRUE(node->push_direct("store_writer", tb::thread_ctx().release(tb::as_message(command("w", "busy")))));
    std::atomic<bool> ok{true};
    std::thread embedding([&] {
        for (int i = 0; i < 300; i++) {
            DB_RECORD *e = memdb_find_first(576, 2, "name", "busy");
            if (!e || std::strcmp(static_cast<record_GENERAL_RETURN_UUID *>(e->record)->name, "busy") != 0)
                ok = false;
        }
    });
    std::thread socket_reader([&] {
        for (int i = 0; i < 100; i++) {
            nlohmann::json list = control_request(dir.file("control.sock"), {{"op", "store_list"}, {"kind", "576,2"}});
            nlohmann::json get = control_request(dir.file("control.sock"),
                                                 {{"op", "store_get"}, {"kind", "576,2"}, {"field", "name"}, {"value", "busy"}});
            if (list.value("records", nlohmann::json::array()).size() != 1 || get["record"]["name"] != "busy")
                ok = false;
        }
    });
    embedding.join();
    socket_reader.join();
    for (int i = 0; i < 500 && !node->idle(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ok);
    EXPECT_STREQ(record->name, "busy");
    EXPECT_EQ(hex(record->return_value, 32), std::string(64, '0')) << "the copy this thread holds is as it found it";
    auto *now = static_cast<record_GENERAL_RETURN_UUID *>(memdb_find_first(576, 2, "name", "busy")->record);
    EXPECT_EQ(hex(now->return_value, 32), hex(sm3("busy", 4).data(), 32)) << "the store holds the module's version";
    control.stop();
}

// Two threads change different fields of one record at once, each finding it, changing it in
// place and storing it again: neither loses the other's change.
TEST(StoreConcurrency, WritersOfOneRecordLoseNoUpdate) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {kAccountsSeed};
    plan.persistent = true;
    auto node = internal_node(plan, dir);
    constexpr int kRounds = 300;
    auto writer = [](bool role) {
        for (int i = 1; i <= kRounds; i++) {
            DB_RECORD *e = memdb_find_first(4112, 3, "user_name", "alice");
            auto *a = static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record);
            if (role) {
                a->role = i;
                memdb_store(a, 4112, 3, nullptr);
            } else {
                a->curr_state = i;
                memdb_store_record(e);
            }
        }
    };
    std::thread a(writer, true), b(writer, false);
    a.join();
    b.join();
    EXPECT_EQ(account("alice")->role, kRounds);
    EXPECT_EQ(account("alice")->curr_state, kRounds);
    node.reset();
    auto again = internal_node(plan, dir);
    EXPECT_EQ(account("alice")->role, kRounds) << "and so does the file";
    EXPECT_EQ(account("alice")->curr_state, kRounds);
}

// Many threads write at once through the host API into the real SQLite file: each its own
// records, and six of them one field each of two shared accounts, every round. Every write is
// acknowledged; after the process is killed (no clean stop) the file holds every one of them
// and both accounts keep every writer's field.
TEST(StoreConcurrency, ConcurrentWritersFindEveryAcknowledgedWriteInTheFile) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {kAccountsSeed};
    plan.persistent = true;
    constexpr int kThreads = 16, kRounds = 40, kFieldWriters = 6;
    const char *shared[2] = {"alice", "bob"};
    char outcome = run_then_die(plan, dir, [&] {
        std::atomic<int> refused{0};
        auto writer = [&](int t) {
            for (int i = 1; i <= kRounds; i++) {
                std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                record_GENERAL_RETURN_UUID own{name.data(), {}};
                own.return_value[0] = BYTE(t);
                own.return_value[1] = BYTE(i);
                if (!memdb_store(&own, 576, 2, nullptr)) refused++;
                if (t >= kFieldWriters) continue;
                record_USER_DEFINE_SERVER_STATE *a = account(shared[t / 3]);
                if (t % 3 == 0) a->role = i;
                if (t % 3 == 1) a->curr_state = i;
                if (t % 3 == 2) a->proc_uuid[0] = BYTE(i);
                if (!memdb_store(a, 4112, 3, nullptr)) refused++;
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) threads.emplace_back(writer, t);
        for (std::thread &t : threads) t.join();
        return refused == 0 ? 'k' : 'r';
    });
    ASSERT_EQ(outcome, 'k') << "every write was acknowledged";
    auto again = internal_node(plan, dir);
    EXPECT_EQ(count_of(576, 2), kThreads * kRounds);
    for (int t = 0; t < kThreads; t++)
        for (int i = 1; i <= kRounds; i++) {
            std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
            DB_RECORD *e = memdb_find_first(576, 2, "name", name.c_str());
            ASSERT_NE(e, nullptr) << name;
            auto *rec = static_cast<record_GENERAL_RETURN_UUID *>(e->record);
            EXPECT_EQ(rec->return_value[0], BYTE(t)) << name;
            EXPECT_EQ(rec->return_value[1], BYTE(i)) << name;
        }
    for (const char *user : shared) {
        SCOPED_TRACE(user);
        EXPECT_EQ(account(user)->role, kRounds);
        EXPECT_EQ(account(user)->curr_state, kRounds);
        EXPECT_EQ(account(user)->proc_uuid[0], BYTE(kRounds));
    }
}

// The real sign-on modules with many sign-ons of one user from two client identities in
// flight at once: the verifier writes curr_state while the binder writes proc_uuid (TSan
// runs this). Every sign-on succeeds and the account ends bound to one of the two.
TEST(StoreConcurrency, SignOnsOfOneUserFromTwoNodes) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"subject_binder", "signon_verifier"};
    plan.routes = routes_file({R"({"name": "signon", "start": {"from": "ctl", "kind": [4112, 1]},
       "steps": [{"module": "subject_binder", "node": "server"},
                 {"module": "signon_verifier", "node": "server"},
                 {"module": "subject_binder", "node": "server"}]})"});
    plan.seeds = {R"([{"type": 4112, "subtype": 3, "records": [{"user_name": "alice", "passwd": "pw", "role": 2}]}])"};
    plan.persistent = true;
    auto node = make_node(plan, dir);
    const std::vector<uint8_t> clients[2] = {filled(0xC1), filled(0xC2)};
    BYTE digest[32];
    tb_password::password_digest("pw", digest);
    constexpr int kEach = 100;
    auto sign_on = [&](int c) {
        for (int i = 0; i < kEach; i++) {
            record_USER_DEFINE_LOGIN login{};
            login.user_name = const_cast<char *>("alice");
            std::memcpy(login.passwd, digest, 32);
            EXPECT_TRUE(node->inject(message_with(4112, 1, &login), "ctl", clients[c].data()));
        }
    };
    std::thread one(sign_on, 0), two(sign_on, 1);
    one.join();
    two.join();
    for (int i = 0; i < 2 * kEach; i++) {
        auto ended = node->next_ended();
        ASSERT_TRUE(ended) << i;
        EXPECT_EQ(record0<record_USER_DEFINE_RETURN>(ended->msg)->return_code, SUCCEED);
    }
    ASSERT_TRUE(node->wait_idle());
    record_USER_DEFINE_SERVER_STATE *alice = account("alice");
    EXPECT_EQ(alice->curr_state, SUCCEED);
    std::string bound = hex(alice->proc_uuid, 32);
    EXPECT_TRUE(bound == hex(clients[0].data(), 32) || bound == hex(clients[1].data(), 32)) << bound;
    EXPECT_EQ(memdb_find_first(4112, 3, "proc_uuid", alice->proc_uuid)->record, alice);
}

// The store holds password hashes: its file, WAL and shared memory are the owner's only,
// whatever the umask, and files an older version left readable are tightened.
TEST(StoreFiles, AreTheOwnersOnly) {
    TempDir dir;
    NodePlan plan;
    plan.persistent = true;
    mode_t was = umask(022);
    {
        auto node = internal_node(plan, dir);
        store_policies(1);
        for (const char *f : {"store.db", "store.db-wal", "store.db-shm"}) {
            struct stat st {};
            ASSERT_EQ(stat(dir.file(f).c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        }
    }
    chmod(dir.file("store.db").c_str(), 0644);
    auto node = internal_node(plan, dir);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("store.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    umask(was);
}
