// A node's store copied while it runs and restored as docs/operator.md says, and a node's
// SQLite store moved into PostgreSQL with `trustbusd migrate`: real trustbusd processes, the
// real SQLite file and, for the migration, the test's PostgreSQL database.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "cluster.h"
#include "shared_database.h"

using namespace tbtest;
using nlohmann::json;

namespace {

const char *kAccounts = R"([{"type": 4112, "subtype": 3, "records": [
   {"user_name": "alice", "passwd": "secret", "role": 2}]}])";

// One server and one client signing on through it, each on its own SQLite file.
struct SignOnPair {
    TempDir dir;
    Cluster cluster{dir};
    void lay_out() {
        cluster.add("server", true);
        cluster.add("client", false);
        cluster.configure({{"server", {"client"}}, {"client", {"server"}}},
                          {{"server", {"subject_binder", "signon_verifier"}}, {"client", {"signon_client"}}},
                          {{"server", {kAccounts}}}, routes_file({kSignOnRoute}),
                          {{"server", {"server"}}, {"client", {"client"}}});
    }
    void start_both() {
        cluster.start("server");
        cluster.start("client");
        ASSERT_TRUE(cluster.wait_connected("client", "server"));
    }
    std::string server_dir() { return cluster.node("server").dir; }
    // A file label (4368, 3) the node is given through its control socket.
    int put_label(int i) {
        std::string file = dir.file("label" + std::to_string(i) + ".json");
        std::ofstream(file) << json{{"kind", "4368,3"},
                                    {"record", {{"file_name", "f" + std::to_string(i)},
                                                {"label", {{"sec_class", 1}, {"sec_label", 1}, {"inte_label", 1}}}}}}
                                   .dump();
        int rc = -1;
        cluster.ctl("server", "store put " + file, &rc);
        return rc;
    }
    bool has_label(int i) {
        int rc = -1;
        cluster.ctl("server", "store get 4368,3 file_name=f" + std::to_string(i), &rc);
        return rc == 0;
    }
};

}  // namespace

// A backup taken while writes go on holds every write acknowledged before it began, and the
// node restored from it (stopped, the copy put in the store's place with the old file's WAL
// removed, started) starts without a word of damage and holds them.
TEST(StoreCopy, ABackupTakenWhileWritingRestoresAndStarts) {
    SignOnPair pair;
    pair.lay_out();
    pair.start_both();
    ASSERT_EQ(ended_return_code(pair.cluster.command("client", "login", "alice:secret")), SUCCEED);
    for (int i = 0; i < 20; i++) ASSERT_EQ(pair.put_label(i), 0);
    std::atomic<bool> done{false};
    auto writer = std::async(std::launch::async, [&] {
        int i = 100;
        while (!done) pair.put_label(i++);
        return i - 100;
    });
    std::string copy = pair.dir.file("backup.db");
    int rc = -1;
    json answer = pair.cluster.ctl_json("server", "store backup " + copy, &rc);
    done = true;
    EXPECT_GT(writer.get(), 0);
    ASSERT_EQ(rc, 0) << answer.dump();
    EXPECT_GE(answer.value("records", 0), 21) << answer.dump();  // the 20 labels and alice, at least
    EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string said = pair.cluster.ctl("server", "store backup " + copy + " 2>&1", &rc);
    EXPECT_NE(said.find("exists already"), std::string::npos) << said;
    EXPECT_NE(rc, 0);

    // The restore, as the guide gives it.
    ASSERT_GE(pair.cluster.stop("server"), 0);
    std::string store = pair.server_dir() + "/store.db";
    std::filesystem::rename(copy, store);
    std::filesystem::remove(store + "-wal");
    std::filesystem::remove(store + "-shm");
    pair.cluster.start("server");
    for (int i = 0; i < 20; i++) EXPECT_TRUE(pair.has_label(i)) << i;
    EXPECT_EQ(pair.cluster.ctl_json("server", "store get 4112,3 user_name=alice")["record"].value("proc_uuid", ""),
              pair.cluster.node("client").fingerprint);
    std::string errors = pair.cluster.file("server", "error.log");
    EXPECT_EQ(errors.find("lost"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("damaged"), std::string::npos) << errors;
}

// A node without a store file has nothing to copy, and says so.
TEST(StoreCopy, ANodeWithoutAStoreFileRefusesABackup) {
    SignOnPair pair;
    pair.lay_out();
    json config = json::parse(read_file(pair.cluster.node("server").config));
    config.erase("store");
    std::ofstream(pair.cluster.node("server").config) << config.dump();
    pair.cluster.start("server");
    int rc = -1;
    std::string said = pair.cluster.ctl("server", "store backup " + pair.dir.file("x.db") + " 2>&1", &rc);
    EXPECT_NE(rc, 0);
    EXPECT_NE(said.find("no backup: this store keeps no file to copy"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(pair.dir.file("x.db")));
}

// A server moved from its SQLite file to PostgreSQL: its start names the file it no longer
// reads; `trustbusd migrate` moves every record and seed mark, counting them, and refuses a
// database that holds records unless told; the server then holds what it held on its file.
TEST(StoreCopy, MigrateMovesASqliteStoreIntoPostgreSqlOnce) {
    if (!SharedDatabase::configured()) GTEST_SKIP() << "no PostgreSQL cluster (TB_TEST_PG is not set)";
    SharedDatabase db;
    ASSERT_TRUE(db.available());
    SignOnPair pair;
    pair.lay_out();
    pair.start_both();
    ASSERT_EQ(ended_return_code(pair.cluster.command("client", "login", "alice:secret")), SUCCEED);
    for (int i = 0; i < 5; i++) ASSERT_EQ(pair.put_label(i), 0);
    ASSERT_GE(pair.cluster.stop("server"), 0);

    const NodeProcess &server = pair.cluster.node("server");
    json config = json::parse(read_file(server.config));
    config["store"] = {{"postgresql", db.conninfo()}, {"password_file", SharedDatabase::password_file()}};
    std::ofstream(server.config) << config.dump(2);
    std::string store = server.dir + "/store.db";

    int rc = -1;
    std::string checked = run_capture(bin("trustbusd") + " check --config " + server.config + " 2>&1", &rc);
    EXPECT_NE(checked.find("warning: " + server.config + ": field 'store': the store is in PostgreSQL, and " + store),
              std::string::npos) << checked;

    pair.cluster.start("server");
    EXPECT_TRUE(pair.cluster.wait_for_text("server", "error.log", store + " is an SQLite store file"));
    EXPECT_FALSE(pair.has_label(0)) << "a node on an empty database does not read the file";
    ASSERT_GE(pair.cluster.stop("server"), 0);

    std::string migrate = bin("trustbusd") + " migrate --config " + server.config;
    std::string said = run_capture(migrate + " 2>&1", &rc);
    ASSERT_EQ(rc, 1) << "the start wrote the seed into the database:\n" << said;
    EXPECT_NE(said.find("holds records already"), std::string::npos) << said;
    ASSERT_TRUE(db.exec("DELETE FROM tb_records; DELETE FROM tb_seed_marks"));
    said = run_capture(migrate + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << said;
    // alice, her node binding, five labels; alice's seed mark.
    EXPECT_NE(said.find("migrated 7 records and 1 seed mark from " + store), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_TRUE(std::filesystem::exists(store + ".migrated"));
    said = run_capture(migrate + " --from " + store + ".migrated 2>&1", &rc);
    EXPECT_EQ(rc, 1) << said;
    EXPECT_NE(said.find("holds records already"), std::string::npos) << said;
    said = run_capture(migrate + " --from " + store + ".migrated --into-nonempty 2>&1", &rc);
    EXPECT_EQ(rc, 0) << said;

    std::filesystem::remove(server.dir + "/error.log");
    pair.cluster.start("server");
    for (int i = 0; i < 5; i++) EXPECT_TRUE(pair.has_label(i)) << i;
    EXPECT_EQ(pair.cluster.ctl_json("server", "store get 4112,3 user_name=alice")["record"].value("proc_uuid", ""),
              pair.cluster.node("client").fingerprint);
    EXPECT_EQ(pair.cluster.file("server", "error.log").find("SQLite store file"), std::string::npos);
    ASSERT_EQ(ended_return_code(pair.cluster.command("client", "login", "alice:secret", 15)), SUCCEED);
}
