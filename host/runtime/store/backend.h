// Where the record store persists: a small interface, so that write failures, damage and
// recovery can be tested with a fault-injecting backend as well as the real SQLite file
// (docs/store.md holds the file's layout and the durability rules).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/vocabulary.h"

struct pg_conn;  // libpq's PGconn

namespace tb {

struct PersistedRow {
    int type = 0;
    int subtype = 0;
    Uuid uuid{};
    std::string name;
    std::string data;  // canonical encoding (formats/walker.h)
    // Kept by a store several nodes share: the row's version, raised by every write of it,
    // and whether the last write removed it (the row stays, so its version goes on).
    int64_t version = 0;
    bool removed = false;
    // When the write that made the row was made (seconds since the epoch, the writer's clock);
    // 0 for a row written before rows kept the time: what retention counts a record's age from.
    int64_t stored_at = 0;
};

// The digest of a seed record's content as it was last applied to the store, by identifier:
// how a start tells a seed record the operator changed from one the node changed since.
struct SeedMark {
    int type = 0;
    int subtype = 0;
    Uuid uuid{};
    Uuid digest{};
};

// One change of a write. A batch of them is written as one transaction, so a group-commit
// writer can hand the backend many callers' changes at once.
struct StoreChange {
    enum class Op { Put, Remove, Mark, Unmark } op;
    PersistedRow row;  // its kind and uuid always; name and data for Put
    Uuid digest{};     // Mark: the seed content's digest
    // For a shared store, a Put or Remove is made only while the row is at the version the
    // writer last saw: that version, 0 for "no row, or a removed one", -1 for no check.
    int64_t expected = -1;
    // A Remove the retention purge makes: a row no longer at `expected` (another node wrote
    // it since) is left as it is, and `skipped` says so, rather than failing the batch.
    bool lenient = false;
    bool skipped = false;

    // A change of the record `id` of a kind, with nothing else set.
    static StoreChange of(Op op, int type, int subtype, const Uuid &id) {
        StoreChange c{op, {}, {}};
        c.row.type = type;
        c.row.subtype = subtype;
        c.row.uuid = id;
        return c;
    }
};

enum class WriteOutcome { Done, Conflict, Failed };

// What a load found besides the rows: damage the operator must hear about.
struct LoadReport {
    std::vector<std::string> problems;  // one line each, naming what is wrong
    // The previous run of this node ended without closing the store (a crash): what it held
    // only in memory (RecordStore::Durability::Later) is lost. Never set by a shared store,
    // which other nodes go on writing while one is down.
    bool unclean = false;
};

class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    // Checks the file's integrity, then calls `row` for every persisted record in first-stored
    // order and `mark` for every seed mark. Rows the backend cannot even hand over (a wrong
    // identifier length) and integrity failures are listed in the report, not thrown.
    // Throws ConfigError when nothing can be read at all.
    virtual LoadReport load(const std::function<void(const PersistedRow &)> &row,
                            const std::function<void(const SeedMark &)> &mark) = 0;
    // Writes every change or none; true once they are durable against a crash of the process.
    // On false `reason` says why (disk full, I/O error, file locked by another process).
    virtual bool write(const std::vector<StoreChange> &changes, std::string &reason) = 0;
    // Makes everything written so far durable against a crash of the machine too, and marks
    // the file as closed cleanly. False, with `reason`, when that fails.
    virtual bool flush(std::string &reason) = 0;

    // True for a store several nodes share (PostgreSQL): rows carry versions, writes are
    // checked against them, and the other nodes' writes arrive through watch().
    virtual bool shared() const { return false; }
    // Like write, honouring each change's `expected` version. Done: every change is committed
    // and each Put's or Remove's row.version says the version it made. Conflict: nothing is
    // written and `fresh` holds the current rows the changes did not match. Failed: `reason`.
    virtual WriteOutcome write_checked(std::vector<StoreChange> &changes, std::vector<PersistedRow> &fresh,
                                       std::string &reason) {
        (void)fresh;
        return write(changes, reason) ? WriteOutcome::Done : WriteOutcome::Failed;
    }
    // Calls `changed`, on a thread of the backend's own, with the current row of every record
    // any node wrote since load() began (this node's writes included; removed rows have
    // `removed`). Called once, after load(); the backend stops calling before it is destroyed.
    virtual void watch(std::function<void(const PersistedRow &)> changed) { (void)changed; }
    // Shared stores: calls `row` with every row of one kind written (by any node) since this
    // node's previous read of that kind, or since load(), at most `limit` of them, oldest write
    // first; false, with `reason`, when the database cannot be read. The rows a call hands
    // over may include some handed over before. How a look-up that misses in memory learns of
    // a write whose notification has not arrived yet.
    virtual bool read_written(int type, int subtype, size_t limit, const std::function<void(const PersistedRow &)> &row,
                              std::string &reason) {
        (void)type, (void)subtype, (void)limit, (void)row, (void)reason;
        return true;
    }
    // Writes a consistent copy of the store to `path` (a new file, owner-only), taken while
    // writes go on, and marked closed cleanly so that a start accepts it; `records` says how
    // many records it holds. False, with `reason`, when the copy failed (nothing is left at
    // `path`) or the store keeps no file (a shared store: PostgreSQL's own tools back it up).
    virtual bool backup(const std::string &path, long long &records, std::string &reason) {
        (void)path, (void)records;
        reason = "this store keeps no file to copy";
        return false;
    }
    // Shared stores: the database's clock minus this node's, in microseconds, measured once
    // (this node's clock read at the middle of the round trip). False, with `reason`, when the
    // database does not answer, and for a store without a clock of its own.
    virtual bool clock_offset(int64_t &offset_us, std::string &reason) {
        (void)offset_us;
        reason = "the store has no clock of its own";
        return false;
    }
    // Whether the store holds any record or seed mark (a migration's target must not, unless
    // told). False, with `reason`, when it cannot be read.
    virtual bool holds_anything(bool &any, std::string &reason) {
        (void)reason;
        any = false;
        return true;
    }
    // Shared stores: deletes at most `limit` rows removed before `before` (seconds since the
    // epoch); gives how many, or -1 with `reason`. `oldest` is set to when the oldest removed
    // row still kept was removed (0: none is).
    virtual long purge_removed(int64_t before, size_t limit, int64_t &oldest, std::string &reason) {
        (void)before, (void)limit, (void)reason;
        oldest = 0;
        return 0;
    }
};

// SQLite in WAL mode, owner-only files. A write waits up to `busy_ms` for a lock another
// process holds. `synchronous` is SQLite's synchronous level (docs/store.md says what each
// one keeps through a crash). Throws ConfigError when the file cannot be opened or the level
// is none of them.
std::unique_ptr<StoreBackend> open_sqlite_backend(const std::string &path, int busy_ms = 5000,
                                                  const std::string &synchronous = "normal");
// "off", "normal", "full" or "extra".
bool is_sqlite_synchronous_level(const std::string &level);

// PostgreSQL, shared by several nodes (docs/store.md). `conninfo` is a libpq connection string
// without a password; `password`, when not empty, is the one to use (else libpq's own sources:
// PGPASSWORD, PGPASSFILE). Throws ConfigError when the database cannot be reached or its
// schema is newer than this node knows.
std::unique_ptr<StoreBackend> open_postgres_backend(const std::string &conninfo, const std::string &password);

// The database's clock minus this node's, in microseconds, through `conn` (this node's clock
// read at the middle of the round trip); false, with `reason`, when it does not answer. The
// environment's TB_TEST_CLOCK_SKEW_S (tests only) moves this node's clock by that many seconds.
bool postgres_clock_offset(pg_conn *conn, int64_t &offset_us, std::string &reason);

// Keeps nothing: for nodes without a store file.
std::unique_ptr<StoreBackend> memory_backend();

}  // namespace tb
