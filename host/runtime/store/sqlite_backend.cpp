#include <sqlite3.h>

#include <cstring>

#include "store/backend.h"

namespace tb {

namespace {

class SqliteBackend : public StoreBackend {
public:
    explicit SqliteBackend(const std::string &path) : path_(path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            fail("cannot be opened");
        exec("PRAGMA journal_mode=WAL");
        // The WAL is written before each put returns, so a killed process loses nothing;
        // flush() checkpoints for the machine.
        exec("PRAGMA synchronous=NORMAL");
        exec("CREATE TABLE IF NOT EXISTS records ("
             " type INTEGER NOT NULL, subtype INTEGER NOT NULL, uuid BLOB NOT NULL,"
             " name TEXT NOT NULL DEFAULT '', data BLOB NOT NULL,"
             " PRIMARY KEY (type, subtype, uuid))");
        const char *sql =
            "INSERT INTO records(type, subtype, uuid, name, data) VALUES(?,?,?,?,?)"
            " ON CONFLICT(type, subtype, uuid) DO UPDATE SET name=excluded.name,"
            " data=excluded.data";
        if (sqlite3_prepare_v2(db_, sql, -1, &put_, nullptr) != SQLITE_OK) fail("prepare failed");
    }
    ~SqliteBackend() override {
        sqlite3_finalize(put_);
        sqlite3_close(db_);
    }

    void load(const std::function<void(const PersistedRow &)> &row) override {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db_,
                               "SELECT type, subtype, uuid, name, data FROM records ORDER BY rowid",
                               -1, &st, nullptr) != SQLITE_OK)
            fail("cannot be read");
        while (sqlite3_step(st) == SQLITE_ROW) {
            PersistedRow r;
            r.type = sqlite3_column_int(st, 0);
            r.subtype = sqlite3_column_int(st, 1);
            if (sqlite3_column_bytes(st, 2) != 32) continue;
            std::memcpy(r.uuid.data(), sqlite3_column_blob(st, 2), 32);
            auto name = reinterpret_cast<const char *>(sqlite3_column_text(st, 3));
            r.name = name ? name : "";
            auto data = static_cast<const char *>(sqlite3_column_blob(st, 4));
            r.data.assign(data ? data : "", size_t(sqlite3_column_bytes(st, 4)));
            row(r);
        }
        sqlite3_finalize(st);
    }

    bool put(const PersistedRow &r) override {
        sqlite3_reset(put_);
        sqlite3_bind_int(put_, 1, r.type);
        sqlite3_bind_int(put_, 2, r.subtype);
        sqlite3_bind_blob(put_, 3, r.uuid.data(), 32, SQLITE_STATIC);
        sqlite3_bind_text(put_, 4, r.name.c_str(), int(r.name.size()), SQLITE_STATIC);
        sqlite3_bind_blob(put_, 5, r.data.data(), int(r.data.size()), SQLITE_STATIC);
        return sqlite3_step(put_) == SQLITE_DONE;
    }

    void flush() override { sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr); }

private:
    [[noreturn]] void fail(const char *what) {
        std::string msg = path_ + ": store file " + what;
        if (db_) msg += std::string(": ") + sqlite3_errmsg(db_);
        throw ConfigError(msg);
    }
    void exec(const char *sql) {
        char *err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "error";
            sqlite3_free(err);
            throw ConfigError(path_ + ": store file: " + msg);
        }
    }

    std::string path_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *put_ = nullptr;
};

class MemoryBackend : public StoreBackend {
public:
    void load(const std::function<void(const PersistedRow &)> &) override {}
    bool put(const PersistedRow &) override { return true; }
    void flush() override {}
};

}  // namespace

std::unique_ptr<StoreBackend> open_sqlite_backend(const std::string &path) {
    return std::make_unique<SqliteBackend>(path);
}

std::unique_ptr<StoreBackend> memory_backend() { return std::make_unique<MemoryBackend>(); }

}  // namespace tb
