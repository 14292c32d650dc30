// The store file: SQLite in WAL mode. Layout and rules: docs/store.md.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "store/backend.h"

namespace tb {

namespace {

// Size of a file, or -1 when it does not exist.
long long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The store holds password hashes: only the node's own user may read it. SQLite gives its
// WAL and shared-memory files the mode of the database file, so creating that one owner-only
// is enough for new files; files an older version made are tightened.
void make_owner_only(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    for (const char *suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
}

// A WAL is a 32-byte header and frames of 24 bytes plus one page; a crash never leaves a
// part of a frame behind, so a size between frames means someone cut the file.
bool wal_ends_inside_a_frame(const std::string &wal, long long size) {
    if (size <= 0) return false;
    if (size < 32) return true;
    int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[32];
    bool cut = false;
    if (::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head)) {
        long long page = (static_cast<long long>(head[8]) << 24) | (head[9] << 16) | (head[10] << 8) | head[11];
        if (page == 1) page = 65536;  // how the header writes the largest page size
        cut = page > 0 && (size - 32) % (24 + page) != 0;
    }
    ::close(fd);
    return cut;
}

class Statement {
public:
    Statement(sqlite3 *db, const char *sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    bool ok() const { return rc_ == SQLITE_OK; }
    sqlite3_stmt *get() const { return st_; }

private:
    sqlite3_stmt *st_ = nullptr;
    int rc_;
};

class SqliteBackend : public StoreBackend {
public:
    SqliteBackend(const std::string &path, int busy_ms, const std::string &synchronous)
        : path_(path), synchronous_pragma_("PRAGMA synchronous=" + synchronous) {
        db_size_before_ = file_size(path);
        wal_size_before_ = file_size(path + "-wal");
        make_owner_only(path);
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            fail("cannot be opened");
        sqlite3_busy_timeout(db_, busy_ms);
        // Checkpoints happen when this backend says (a session's start, flush): closing
        // the file after a refused start must leave a WAL as it found it.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // A file found empty is left so until the node accepts it and writes: a refused
        // start changes nothing, and the next start finds it empty again.
        if (db_size_before_ == 0) return;
        std::string reason;
        if (!ensure_schema(reason)) throw ConfigError(path_ + ": store file cannot be used: " + reason);
        // A new file gets its tables at once, so an empty file is always one that lost them.
        if (db_size_before_ < 0)
            sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    ~SqliteBackend() override {
        for (sqlite3_stmt *st : {put_, remove_, mark_, unmark_, begin_, commit_, rollback_}) sqlite3_finalize(st);
        sqlite3_close(db_);
    }

    LoadReport load(const std::function<void(const PersistedRow &)> &row,
                    const std::function<void(const SeedMark &)> &mark) override {
        LoadReport report;
        check_files(report);
        if (!schema_ready_) return report;  // an empty file: nothing to read
        check_integrity(report);
        read_rows(report, row);
        read_marks(report, mark);
        return report;
    }

    bool write(const std::vector<StoreChange> &changes, std::string &reason) override {
        if (!ensure_schema(reason)) return false;
        if (!session_open_ && !open_session(reason)) return false;
        if (!prepare_put(reason)) return false;
        return transaction(reason, [&] {
            for (const StoreChange &c : changes)
                if (!apply(c)) return false;
            return true;
        });
    }

    bool flush(std::string &reason) override {
        if (!ensure_schema(reason)) return false;
        bool ok = transaction(reason, [&] { return exec_ok("INSERT OR REPLACE INTO meta VALUES('clean', '1')"); });
        if (ok && sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
            reason = sqlite3_errmsg(db_);
            ok = false;
        }
        session_open_ = false;
        return ok;
    }

    // SQLite's online backup through a connection of its own: its one step reads the whole
    // file in one read transaction (a snapshot: the node's writes go on beside it, into the
    // WAL), into a file made beside the target and renamed there once it is complete.
    bool backup(const std::string &path, long long &records, std::string &reason) override {
        if (::access(path.c_str(), F_OK) == 0) {
            reason = path + " exists already; give a new file";
            return false;
        }
        std::string partial = path + ".partial";
        ::unlink(partial.c_str());
        bool ok = copy_to(partial, records, reason) && ::rename(partial.c_str(), path.c_str()) == 0;
        if (!ok && reason.empty()) reason = "cannot rename " + partial + " to " + path + ": " + std::strerror(errno);
        if (!ok)
            for (const char *suffix : {"", "-wal", "-shm"}) ::unlink((partial + suffix).c_str());
        return ok;
    }

private:
    bool copy_to(const std::string &target, long long &records, std::string &reason) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            reason = "cannot make " + target + ": " + std::strerror(errno);
            return false;
        }
        ::close(fd);
        sqlite3 *source = nullptr, *copy = nullptr;
        auto why = [&](sqlite3 *db) {
            reason = db ? sqlite3_errmsg(db) : "out of memory";
            return false;
        };
        auto done = [&](bool result) {
            sqlite3_close(source);
            sqlite3_close(copy);
            return result;
        };
        if (sqlite3_open_v2(path_.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return done(why(source));
        sqlite3_busy_timeout(source, 5000);
        if (sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return done(why(copy));
        sqlite3_backup *b = sqlite3_backup_init(copy, "main", source, "main");
        if (!b) return done(why(copy));
        int rc = sqlite3_backup_step(b, -1);
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE) return done(why(copy));
        // The copy was taken while the node had the file open (`clean` 0): it is whole as it
        // stands, so it says it was closed cleanly, with its WAL checkpointed into it.
        if (sqlite3_exec(copy, "INSERT OR REPLACE INTO meta VALUES('clean', '1')", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_wal_checkpoint_v2(copy, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
            return done(why(copy));
        Statement count(copy, "SELECT count(*) FROM records");
        if (!count.ok() || sqlite3_step(count.get()) != SQLITE_ROW) return done(why(copy));
        records = sqlite3_column_int64(count.get(), 0);
        return done(true);
    }

    [[noreturn]] void fail(const char *what) {
        std::string msg = path_ + ": store file " + what;
        if (db_) msg += std::string(": ") + sqlite3_errmsg(db_);
        throw ConfigError(msg);
    }
    bool exec_ok(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    static bool step_ok(sqlite3_stmt *st) {
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        return rc == SQLITE_DONE;
    }

    // WAL mode, the tables and the statements; false, with `reason`, when the file will not
    // take them (it is no SQLite database, say).
    bool ensure_schema(std::string &reason) {
        if (schema_ready_) return true;
        const char *setup[] = {
            "PRAGMA journal_mode=WAL",
            // The WAL is written before each write returns, so a killed process loses
            // nothing; at "normal" flush() checkpoints for the machine, "full" and "extra"
            // sync the WAL at each commit as well.
            synchronous_pragma_.c_str(),
            "CREATE TABLE IF NOT EXISTS records ("
            " type INTEGER NOT NULL, subtype INTEGER NOT NULL, uuid BLOB NOT NULL,"
            " name TEXT NOT NULL DEFAULT '', data BLOB NOT NULL, stored_at INTEGER NOT NULL DEFAULT 0,"
            " PRIMARY KEY (type, subtype, uuid))",
            "CREATE TABLE IF NOT EXISTS seed_marks ("
            " type INTEGER NOT NULL, subtype INTEGER NOT NULL, uuid BLOB NOT NULL,"
            " digest BLOB NOT NULL, PRIMARY KEY (type, subtype, uuid))",
            "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
        };
        for (const char *sql : setup)
            if (!exec_ok(sql)) {
                reason = sqlite3_errmsg(db_);
                return false;
            }
        has_stored_at_ = has_column("records", "stored_at");
        std::pair<sqlite3_stmt **, const char *> statements[] = {
            {&remove_, "DELETE FROM records WHERE type=? AND subtype=? AND uuid=?"},
            {&mark_, "INSERT OR REPLACE INTO seed_marks(type, subtype, uuid, digest) VALUES(?,?,?,?)"},
            {&unmark_, "DELETE FROM seed_marks WHERE type=? AND subtype=? AND uuid=?"},
            {&begin_, "BEGIN IMMEDIATE"},
            {&commit_, "COMMIT"},
            {&rollback_, "ROLLBACK"},
        };
        for (auto [st, sql] : statements)
            if (sqlite3_prepare_v2(db_, sql, -1, st, nullptr) != SQLITE_OK) {
                reason = sqlite3_errmsg(db_);
                return false;
            }
        schema_ready_ = true;
        return true;
    }

    bool has_column(const char *table, const char *column) {
        Statement st(db_, (std::string("PRAGMA table_info(") + table + ")").c_str());
        while (st.ok() && sqlite3_step(st.get()) == SQLITE_ROW) {
            auto name = reinterpret_cast<const char *>(sqlite3_column_text(st.get(), 1));
            if (name && std::strcmp(name, column) == 0) return true;
        }
        return false;
    }

    // A file from before rows kept their time gets the column at its first write (not at
    // open: a start refused over damage leaves the file as it found it); its rows count their
    // age from then. Then the statement that writes rows can be made.
    bool prepare_put(std::string &reason) {
        if (put_) return true;
        if (!has_stored_at_) {
            std::string now = std::to_string(std::time(nullptr));
            if (!transaction(reason, [&] {
                    return exec_ok("ALTER TABLE records ADD COLUMN stored_at INTEGER NOT NULL DEFAULT 0") &&
                           exec_ok(("UPDATE records SET stored_at = " + now).c_str());
                }))
                return false;
            has_stored_at_ = true;
        }
        if (sqlite3_prepare_v2(db_,
                               "INSERT INTO records(type, subtype, uuid, name, data, stored_at) VALUES(?,?,?,?,?,?)"
                               " ON CONFLICT(type, subtype, uuid) DO UPDATE SET name=excluded.name,"
                               " data=excluded.data, stored_at=excluded.stored_at",
                               -1, &put_, nullptr) != SQLITE_OK) {
            reason = sqlite3_errmsg(db_);
            return false;
        }
        return true;
    }

    // Runs `body` in one write transaction; on any failure nothing of it stays.
    template <typename Body>
    bool transaction(std::string &reason, Body body) {
        if (!step_ok(begin_)) {
            reason = sqlite3_errmsg(db_);
            return false;
        }
        if (body() && step_ok(commit_)) return true;
        reason = sqlite3_errmsg(db_);
        step_ok(rollback_);
        return false;
    }

    // A session marks the file as in use in the database itself (checkpointed), then writes
    // into the WAL, which from then on is never empty: a start that finds the file in use and
    // its WAL gone or empty knows what the previous run wrote is lost.
    bool open_session(std::string &reason) {
        if (!transaction(reason, [&] { return exec_ok("INSERT OR REPLACE INTO meta VALUES('clean', '0')"); }))
            return false;
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if (!transaction(reason, [&] {
                return exec_ok("INSERT INTO meta VALUES('session', '1') ON CONFLICT(key)"
                               " DO UPDATE SET value = value + 1");
            }))
            return false;
        session_open_ = true;
        return true;
    }

    bool apply(const StoreChange &c) {
        sqlite3_stmt *st = nullptr;
        switch (c.op) {
        case StoreChange::Op::Put: st = put_; break;
        case StoreChange::Op::Remove: st = remove_; break;
        case StoreChange::Op::Mark: st = mark_; break;
        case StoreChange::Op::Unmark: st = unmark_; break;
        }
        sqlite3_reset(st);
        sqlite3_bind_int(st, 1, c.row.type);
        sqlite3_bind_int(st, 2, c.row.subtype);
        sqlite3_bind_blob(st, 3, c.row.uuid.data(), 32, SQLITE_STATIC);
        if (c.op == StoreChange::Op::Put) {
            sqlite3_bind_text(st, 4, c.row.name.c_str(), int(c.row.name.size()), SQLITE_STATIC);
            sqlite3_bind_blob(st, 5, c.row.data.data(), int(c.row.data.size()), SQLITE_STATIC);
            sqlite3_bind_int64(st, 6, c.row.stored_at ? c.row.stored_at : int64_t(std::time(nullptr)));
        } else if (c.op == StoreChange::Op::Mark) {
            sqlite3_bind_blob(st, 4, c.digest.data(), 32, SQLITE_STATIC);
        }
        return step_ok(st);
    }

    std::string meta(const char *key) {
        Statement st(db_, "SELECT value FROM meta WHERE key = ?");
        if (!st.ok()) return "";
        sqlite3_bind_text(st.get(), 1, key, -1, SQLITE_STATIC);
        if (sqlite3_step(st.get()) != SQLITE_ROW) return "";
        auto v = reinterpret_cast<const char *>(sqlite3_column_text(st.get(), 0));
        return v ? v : "";
    }

    void check_files(LoadReport &report) {
        if (db_size_before_ == 0)
            report.problems.push_back(path_ + ": the store file is empty (0 bytes): every record it held is lost");
        if (meta("clean") != "0") return;  // closed cleanly, or never used
        report.unclean = true;
        std::string wal = path_ + "-wal";
        if (wal_size_before_ <= 0)
            report.problems.push_back(
                wal + ": the previous run ended without closing the store and its write-ahead log is " +
                (wal_size_before_ < 0 ? "missing" : "empty") + ": what that run stored is lost");
        else if (wal_ends_inside_a_frame(wal, wal_size_before_))
            report.problems.push_back(wal + ": the write-ahead log was cut (" +
                                      std::to_string(wal_size_before_) +
                                      " bytes end inside a frame): the last records stored may be lost");
    }

    void check_integrity(LoadReport &report) {
        Statement st(db_, "PRAGMA quick_check");
        if (!st.ok()) {
            report.problems.push_back(path_ + ": integrity check failed: " + sqlite3_errmsg(db_));
            return;
        }
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            auto line = reinterpret_cast<const char *>(sqlite3_column_text(st.get(), 0));
            std::string text = line ? line : "";
            if (text != "ok") report.problems.push_back(path_ + ": integrity: " + text);
        }
        if (rc != SQLITE_DONE)
            report.problems.push_back(path_ + ": integrity check failed: " + sqlite3_errmsg(db_));
    }

    void read_rows(LoadReport &report, const std::function<void(const PersistedRow &)> &row) {
        Statement st(db_, has_stored_at_ ? "SELECT rowid, type, subtype, uuid, name, data, stored_at FROM records ORDER BY rowid"
                                         : "SELECT rowid, type, subtype, uuid, name, data, 0 FROM records ORDER BY rowid");
        if (!st.ok()) {
            report.problems.push_back(path_ + ": records cannot be read: " + sqlite3_errmsg(db_));
            return;
        }
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            PersistedRow r;
            r.type = sqlite3_column_int(st.get(), 1);
            r.subtype = sqlite3_column_int(st.get(), 2);
            int id_len = sqlite3_column_bytes(st.get(), 3);
            if (id_len != 32) {
                report.problems.push_back(
                    path_ + ": row " + std::to_string(sqlite3_column_int64(st.get(), 0)) + " of kind (" +
                    std::to_string(r.type) + ", " + std::to_string(r.subtype) + ") has an identifier of " +
                    std::to_string(id_len) + " bytes, not 32");
                continue;
            }
            std::memcpy(r.uuid.data(), sqlite3_column_blob(st.get(), 3), 32);
            auto name = reinterpret_cast<const char *>(sqlite3_column_text(st.get(), 4));
            r.name = name ? name : "";
            auto data = static_cast<const char *>(sqlite3_column_blob(st.get(), 5));
            r.data.assign(data ? data : "", size_t(sqlite3_column_bytes(st.get(), 5)));
            r.stored_at = sqlite3_column_int64(st.get(), 6);
            row(r);
        }
        if (rc != SQLITE_DONE)
            report.problems.push_back(path_ + ": the records after those loaded cannot be read: " +
                                      sqlite3_errmsg(db_));
    }

    void read_marks(LoadReport &report, const std::function<void(const SeedMark &)> &mark) {
        Statement st(db_, "SELECT type, subtype, uuid, digest FROM seed_marks");
        if (!st.ok()) {
            report.problems.push_back(path_ + ": seed marks cannot be read: " + sqlite3_errmsg(db_));
            return;
        }
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            if (sqlite3_column_bytes(st.get(), 2) != 32 || sqlite3_column_bytes(st.get(), 3) != 32) continue;
            SeedMark m;
            m.type = sqlite3_column_int(st.get(), 0);
            m.subtype = sqlite3_column_int(st.get(), 1);
            std::memcpy(m.uuid.data(), sqlite3_column_blob(st.get(), 2), 32);
            std::memcpy(m.digest.data(), sqlite3_column_blob(st.get(), 3), 32);
            mark(m);
        }
        if (rc != SQLITE_DONE)
            report.problems.push_back(path_ + ": seed marks cannot be read: " + sqlite3_errmsg(db_));
    }

    std::string path_;
    std::string synchronous_pragma_;
    long long db_size_before_ = -1;
    long long wal_size_before_ = -1;
    bool session_open_ = false;
    bool schema_ready_ = false;
    bool has_stored_at_ = false;  // the file's rows keep when they were written
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *put_ = nullptr;
    sqlite3_stmt *remove_ = nullptr;
    sqlite3_stmt *mark_ = nullptr;
    sqlite3_stmt *unmark_ = nullptr;
    sqlite3_stmt *begin_ = nullptr;
    sqlite3_stmt *commit_ = nullptr;
    sqlite3_stmt *rollback_ = nullptr;
};

class MemoryBackend : public StoreBackend {
public:
    LoadReport load(const std::function<void(const PersistedRow &)> &,
                    const std::function<void(const SeedMark &)> &) override {
        return {};
    }
    bool write(const std::vector<StoreChange> &, std::string &) override { return true; }
    bool flush(std::string &) override { return true; }
};

}  // namespace

std::unique_ptr<StoreBackend> open_sqlite_backend(const std::string &path, int busy_ms,
                                                  const std::string &synchronous) {
    if (!is_sqlite_synchronous_level(synchronous)) throw ConfigError(path + ": unknown SQLite synchronous level '" + synchronous + "'");
    return std::make_unique<SqliteBackend>(path, busy_ms, synchronous);
}

bool is_sqlite_synchronous_level(const std::string &level) {
    return level == "off" || level == "normal" || level == "full" || level == "extra";
}

std::unique_ptr<StoreBackend> memory_backend() { return std::make_unique<MemoryBackend>(); }

}  // namespace tb
