// The shared store: PostgreSQL through libpq, for several server nodes on one database.
// Tables, row versions, notification and the schema's versions: docs/store.md.
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/named_thread.h"
#include "common/thread_annotations.h"
#include "formats/walker.h"
#include "store/backend.h"

namespace tb {

namespace {

constexpr const char *kChannel = "tb_records";
// NOTIFY refuses payloads of 8000 bytes or more; a batch's keys are sent in pieces below that.
constexpr size_t kPayloadLimit = 7000;
// Serialises the nodes' schema creation and migration (pg_advisory_xact_lock's key).
constexpr const char *kSchemaLockKey = "7420815001";

// Step i brings the schema from version i to version i + 1. A new version appends a step;
// a released step never changes.
const char *const kMigrations[] = {
    "CREATE TABLE tb_records ("
    " type integer NOT NULL, subtype integer NOT NULL, uuid bytea NOT NULL,"
    " name text NOT NULL DEFAULT '', data bytea NOT NULL,"
    " version bigint NOT NULL, removed boolean NOT NULL DEFAULT false,"
    " seq bigserial NOT NULL,"
    " PRIMARY KEY (type, subtype, uuid));"
    "CREATE TABLE tb_seed_marks ("
    " type integer NOT NULL, subtype integer NOT NULL, uuid bytea NOT NULL, digest bytea NOT NULL,"
    " PRIMARY KEY (type, subtype, uuid))",
    // Versions come from one sequence, so that a row made again after its removed row was
    // purged gets a version above any it had; rows keep when they were written, for retention,
    // and the transaction that wrote them, so that a look-up that misses can read what was
    // written since its node last asked (read_written).
    "CREATE SEQUENCE tb_record_versions;"
    "SELECT setval('tb_record_versions', (SELECT COALESCE(max(version), 0) + 1 FROM tb_records), false);"
    "ALTER TABLE tb_records ADD COLUMN stored_at bigint NOT NULL DEFAULT 0,"
    " ADD COLUMN xid xid8 NOT NULL DEFAULT '0';"
    "UPDATE tb_records SET stored_at = extract(epoch FROM now())::bigint;"
    "CREATE INDEX tb_records_written ON tb_records (type, subtype, xid);"
    "CREATE INDEX tb_records_removed ON tb_records (stored_at) WHERE removed",
};
constexpr int kSchemaVersion = int(sizeof kMigrations / sizeof kMigrations[0]);

constexpr const char *kRowColumns = "type, subtype, uuid, name, data, version, removed, stored_at";
// A row's next version: above the one it has and above any the sequence gave before.
std::string next_version(const char *current) {
    return std::string("GREATEST(") + current + " + 1, nextval('tb_record_versions'))";
}

struct ResultFree {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct ConnFree {
    void operator()(PGconn *c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnFree>;

// The parameters of one statement: integers and text as text, bytes as binary. Results come
// back in binary, so bytea columns need no unescaping.
class Params {
public:
    Params &text(std::string v) {
        values_.push_back(std::move(v));
        formats_.push_back(0);
        return *this;
    }
    Params &integer(long long v) { return text(std::to_string(v)); }
    Params &bytes(const void *p, size_t n) {
        values_.emplace_back(static_cast<const char *>(p), n);
        formats_.push_back(1);
        return *this;
    }
    Params &key(int type, int subtype, const Uuid &id) { return integer(type).integer(subtype).bytes(id.data(), 32); }
    Result exec(PGconn *c, const char *sql) const {
        std::vector<const char *> v;
        std::vector<int> len;
        for (const std::string &s : values_) {
            v.push_back(s.data());
            len.push_back(int(s.size()));
        }
        return Result(PQexecParams(c, sql, int(v.size()), nullptr, v.data(), len.data(), formats_.data(), 1));
    }

private:
    std::vector<std::string> values_;
    std::vector<int> formats_;
};

// A binary integer or boolean column.
int64_t number(const PGresult *r, int row, int col) {
    const auto *p = reinterpret_cast<const unsigned char *>(PQgetvalue(r, row, col));
    int n = PQgetlength(r, row, col);
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | p[i];
    if (n == 4) return int32_t(uint32_t(v));
    return int64_t(v);
}

std::string bytes(const PGresult *r, int row, int col) {
    return std::string(PQgetvalue(r, row, col), size_t(PQgetlength(r, row, col)));
}

bool uuid_from(const PGresult *r, int row, int col, Uuid &id) {
    if (PQgetlength(r, row, col) != 32) return false;
    std::memcpy(id.data(), PQgetvalue(r, row, col), 32);
    return true;
}

std::string message_of(PGconn *c) {
    std::string m = PQerrorMessage(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m.empty() ? "PostgreSQL gave no reason" : m;
}

bool ok(const Result &r) {
    ExecStatusType s = PQresultStatus(r.get());
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// Rows of a query whose columns from `first` on are kRowColumns; a row whose columns are null
// (an outer join's) is none. False when one has no 32-byte identifier.
bool rows_of(const PGresult *r, const std::function<void(const PersistedRow &)> &each, int &unreadable, int first = 0) {
    for (int i = 0; i < PQntuples(r); i++) {
        if (PQgetisnull(r, i, first)) continue;
        PersistedRow row;
        row.type = int(number(r, i, first));
        row.subtype = int(number(r, i, first + 1));
        if (!uuid_from(r, i, first + 2, row.uuid)) {
            unreadable++;
            continue;
        }
        row.name = bytes(r, i, first + 3);
        row.data = bytes(r, i, first + 4);
        row.version = number(r, i, first + 5);
        row.removed = number(r, i, first + 6) != 0;
        row.stored_at = number(r, i, first + 7);
        each(row);
    }
    return unreadable == 0;
}

// A transaction id given as text (xid8's text form).
uint64_t xid_of(const std::string &text) { return std::strtoull(text.c_str(), nullptr, 10); }

class PostgresBackend : public StoreBackend {
public:
    PostgresBackend(const std::string &conninfo, const std::string &password)
        : conninfo_(conninfo), password_(password) {
        refuse_password_in(conninfo);
        std::string reason;
        conn_ = connect(reason);
        if (!conn_) throw ConfigError("store.postgresql: cannot connect: " + reason);
        migrate();
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw ConfigError("store.postgresql: no pipe for the listener");
    }
    ~PostgresBackend() override {
        stopping_ = true;
        if (wake_[1] >= 0) {
            char c = 1;
            ssize_t n = ::write(wake_[1], &c, 1);
            (void)n;
        }
        if (listener_thread_.joinable()) listener_thread_.join();
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    bool shared() const override { return true; }

    LoadReport load(const std::function<void(const PersistedRow &)> &row,
                    const std::function<void(const SeedMark &)> &mark) override {
        // Listening starts before the rows are read, so no write made in between is missed.
        std::string reason;
        if (!listen(reason)) throw ConfigError("store.postgresql: cannot listen for other nodes' writes: " + reason);
        MutexLock lock(mu_);
        LoadReport report;
        auto fail = [&]() REQUIRES(mu_) {
            throw ConfigError("store.postgresql: cannot read the store: " + message_of(conn_.get()));
        };
        if (!command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) fail();
        // Every transaction below the snapshot's oldest running one is in what this load reads:
        // the first read of each kind starts there.
        Result xmin(PQexecParams(conn_.get(), "SELECT pg_snapshot_xmin(pg_current_snapshot())::text", 0, nullptr,
                                 nullptr, nullptr, nullptr, 0));
        if (!ok(xmin) || PQntuples(xmin.get()) != 1) fail();
        {
            MutexLock read_lock(read_mu_);
            load_mark_ = xid_of(PQgetvalue(xmin.get(), 0, 0));
        }
        Result rows = Params().exec(conn_.get(), (std::string("SELECT ") + kRowColumns +
                                                  " FROM tb_records WHERE NOT removed ORDER BY seq").c_str());
        if (!ok(rows)) fail();
        int unreadable = 0;
        rows_of(rows.get(), row, unreadable);
        if (unreadable)
            report.problems.push_back("store: " + std::to_string(unreadable) +
                                      " rows of tb_records have an identifier that is not 32 bytes");
        Result marks = Params().exec(conn_.get(), "SELECT type, subtype, uuid, digest FROM tb_seed_marks");
        if (!ok(marks)) fail();
        for (int i = 0; i < PQntuples(marks.get()); i++) {
            SeedMark m;
            m.type = int(number(marks.get(), i, 0));
            m.subtype = int(number(marks.get(), i, 1));
            if (uuid_from(marks.get(), i, 2, m.uuid) && uuid_from(marks.get(), i, 3, m.digest)) mark(m);
        }
        command("COMMIT");
        return report;
    }

    bool write(const std::vector<StoreChange> &changes, std::string &reason) override {
        std::vector<StoreChange> copy = changes;
        std::vector<PersistedRow> fresh;
        WriteOutcome out = write_checked(copy, fresh, reason);
        if (out == WriteOutcome::Conflict) reason = "another node changed the record meanwhile";
        return out == WriteOutcome::Done;
    }

    WriteOutcome write_checked(std::vector<StoreChange> &changes, std::vector<PersistedRow> &fresh,
                               std::string &reason) override {
        MutexLock lock(mu_);
        if (!connected(reason)) return WriteOutcome::Failed;
        if (!command("BEGIN")) return failed(reason);
        for (size_t i = 0; i < changes.size(); i++) {
            StoreChange &c = changes[i];
            if (batched_removal(c)) {
                size_t end = i + 1;
                while (end < changes.size() && batched_removal(changes[end])) end++;
                if (!remove_leniently(changes, i, end)) return failed(reason);
                i = end - 1;
                continue;
            }
            bool matched = true;
            if (!apply(c, matched)) return failed(reason);
            if (!matched) {
                command("ROLLBACK");
                if (!current_row(c.row, fresh)) {
                    reason = message_of(conn_.get());
                    return WriteOutcome::Failed;
                }
                return WriteOutcome::Conflict;
            }
        }
        if (!notify(changes) || !command("COMMIT")) return failed(reason);
        return WriteOutcome::Done;
    }

    // Every commit is durable when it returns (synchronous_commit): nothing is left to flush.
    bool flush(std::string &) override { return true; }

    void watch(std::function<void(const PersistedRow &)> changed) override {
        changed_ = std::move(changed);
        listener_thread_ = named_thread("store-listen", [this] { listen_loop(); });
    }

    // The snapshot's oldest running transaction is read with the rows, in one statement: every
    // transaction below it had ended when the rows were read, so the next read starts there
    // and misses nothing that commits later; one above it may be read twice.
    bool read_written(int type, int subtype, size_t limit, const std::function<void(const PersistedRow &)> &row,
                      std::string &reason) override {
        MutexLock lock(read_mu_);
        if (!load_mark_) return true;  // before load(): nothing to catch up with
        if (!reader_connected(reason)) return false;
        auto [at, fresh] = read_marks_.try_emplace({type, subtype}, load_mark_);
        (void)fresh;
        Result r = Params()
                       .integer(type)
                       .integer(subtype)
                       .text(std::to_string(at->second))
                       .integer(static_cast<long long>(limit))
                       .exec(reader_.get(),
                             (std::string("SELECT s.x::text, r.xid::text, r.* FROM (SELECT pg_snapshot_xmin("
                                          "pg_current_snapshot()) AS x) s LEFT JOIN LATERAL (SELECT ") +
                              kRowColumns +
                              ", xid FROM tb_records WHERE type = $1 AND subtype = $2 AND xid >= $3::xid8"
                              " ORDER BY xid, seq LIMIT $4) r ON true")
                                 .c_str());
        if (!ok(r)) return reader_failed(reason);
        int n = PQntuples(r.get()), unreadable = 0;
        rows_of(r.get(), row, unreadable, 2);
        // A full page ends inside what was written: the next read goes on from its last write.
        bool full = n > 0 && size_t(n) >= limit && !PQgetisnull(r.get(), n - 1, 1);
        at->second = xid_of(bytes(r.get(), full ? n - 1 : 0, full ? 1 : 0));
        return true;
    }

    long purge_removed(int64_t before, size_t limit, int64_t &oldest, std::string &reason) override {
        MutexLock lock(read_mu_);
        oldest = 0;
        if (!reader_connected(reason)) return -1;
        Result gone = Params().integer(before).integer(static_cast<long long>(limit)).exec(
            reader_.get(), "DELETE FROM tb_records WHERE ctid IN (SELECT ctid FROM tb_records WHERE removed"
                           " AND stored_at < $1 ORDER BY stored_at LIMIT $2 FOR UPDATE SKIP LOCKED)");
        if (!ok(gone)) {
            reader_failed(reason);
            return -1;
        }
        Result left(PQexecParams(reader_.get(), "SELECT min(stored_at) FROM tb_records WHERE removed", 0, nullptr,
                                 nullptr, nullptr, nullptr, 1));
        if (!ok(left)) {
            reader_failed(reason);
            return -1;
        }
        if (PQntuples(left.get()) == 1 && !PQgetisnull(left.get(), 0, 0)) oldest = number(left.get(), 0, 0);
        return std::atol(PQcmdTuples(gone.get()));
    }

private:
    static void refuse_password_in(const std::string &conninfo) {
        char *error = nullptr;
        PQconninfoOption *opts = PQconninfoParse(conninfo.c_str(), &error);
        if (!opts) {
            std::string why = error ? error : "cannot be parsed";
            PQfreemem(error);
            throw ConfigError("store.postgresql: the connection string " + why);
        }
        bool has_password = false;
        for (PQconninfoOption *o = opts; o->keyword; o++)
            if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) has_password = true;
        PQconninfoFree(opts);
        if (has_password)
            throw ConfigError("store.postgresql: the connection string holds a password; give it in "
                              "store.password_file or PGPASSWORD instead");
    }

    Conn connect(std::string &reason) const {
        // Later keywords win: the configured string overrides the default time-out, and the
        // password from its file overrides whatever libpq would find itself.
        std::vector<const char *> keys = {"connect_timeout", "application_name", "dbname"};
        std::vector<const char *> values = {"5", "trustbusd", conninfo_.c_str()};
        if (!password_.empty()) {
            keys.push_back("password");
            values.push_back(password_.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        Conn c(PQconnectdbParams(keys.data(), values.data(), 1));
        if (!c || PQstatus(c.get()) != CONNECTION_OK) {
            reason = c ? message_of(c.get()) : "out of memory";
            return nullptr;
        }
        // What the server says besides results (notices, the reason it cut a session) reaches
        // the node as the failure of the call it breaks, not as lines on standard error.
        PQsetNoticeProcessor(c.get(), [](void *, const char *) {}, nullptr);
        // A statement stuck behind a lock or a dying server fails, rather than holding the writer.
        Result r(PQexec(c.get(), "SET statement_timeout = '15s'"));
        return c;
    }

    bool connected(std::string &reason) REQUIRES(mu_) {
        if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return true;
        conn_ = connect(reason);
        if (!conn_) return false;
        own_pid_ = PQbackendPID(conn_.get());
        return true;
    }

    // The connection of look-up misses and purges, with a shorter
    // statement time-out: a look-up waits for it.
    bool reader_connected(std::string &reason) REQUIRES(read_mu_) {
        if (reader_ && PQstatus(reader_.get()) == CONNECTION_OK) return true;
        reader_ = connect(reason);
        if (!reader_) return false;
        Result r(PQexec(reader_.get(), "SET statement_timeout = '2s'"));
        return true;
    }

    // Gives false with PostgreSQL's reason; a broken connection is
    // made again at the next read.
    bool reader_failed(std::string &reason) REQUIRES(read_mu_) {
        reason = message_of(reader_.get());
        if (PQstatus(reader_.get()) != CONNECTION_OK) reader_.reset();
        return false;
    }

    bool command(const char *sql) REQUIRES(mu_) {
        Result r(PQexec(conn_.get(), sql));
        return ok(r);
    }

    // Ends a transaction that failed; gives Failed with PostgreSQL's reason.
    WriteOutcome failed(std::string &reason) REQUIRES(mu_) {
        reason = message_of(conn_.get());
        if (PQstatus(conn_.get()) == CONNECTION_OK) command("ROLLBACK");
        return WriteOutcome::Failed;
    }

    void migrate() {
        MutexLock lock(mu_);
        own_pid_ = PQbackendPID(conn_.get());
        auto fail = [&](const std::string &what) REQUIRES(mu_) {
            std::string why = message_of(conn_.get());
            command("ROLLBACK");
            throw ConfigError("store.postgresql: " + what + ": " + why);
        };
        if (!command("BEGIN")) fail("cannot begin the schema check");
        if (!ok(Params().exec(conn_.get(), (std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")").c_str())) ||
            !command("CREATE TABLE IF NOT EXISTS tb_schema (version integer NOT NULL)"))
            fail("cannot check the schema");
        Result v(PQexec(conn_.get(), "SELECT version FROM tb_schema"));
        if (!ok(v)) fail("cannot read the schema version");
        int have = 0;
        if (PQntuples(v.get()) == 0) {
            if (!command("INSERT INTO tb_schema VALUES (0)")) fail("cannot record the schema version");
        } else {
            have = std::atoi(PQgetvalue(v.get(), 0, 0));
        }
        if (have > kSchemaVersion) {
            command("ROLLBACK");
            throw ConfigError("store.postgresql: the database's schema is version " + std::to_string(have) +
                              ", newer than this node knows (" + std::to_string(kSchemaVersion) +
                              "): start a newer trustbusd");
        }
        for (int step = have; step < kSchemaVersion; step++) {
            if (!command(kMigrations[step])) fail("schema step " + std::to_string(step + 1) + " failed");
            std::string set = "UPDATE tb_schema SET version = " + std::to_string(step + 1);
            if (!command(set.c_str())) fail("cannot record the schema version");
        }
        if (!command("COMMIT")) fail("cannot commit the schema");
    }

    // REQUIRES: a transaction open. Makes one change; `matched` false when the row
    // was not at the version the change expects. False on an error.
    bool apply(StoreChange &c, bool &matched) REQUIRES(mu_) {
        const PersistedRow &row = c.row;
        Result r;
        switch (c.op) {
        case StoreChange::Op::Put: {
            Params p;
            p.key(row.type, row.subtype, row.uuid).text(row.name).bytes(row.data.data(), row.data.size());
            p.integer(written_at(row));
            if (c.expected > 0) {
                p.integer(c.expected);
                r = p.exec(conn_.get(),
                           ("UPDATE tb_records SET name = $4, data = $5, stored_at = $6, xid = pg_current_xact_id(),"
                            " version = " + next_version("version") +
                            " WHERE type = $1 AND subtype = $2 AND uuid = $3 AND version = $7 AND NOT removed"
                            " RETURNING version").c_str());
            } else {
                std::string sql =
                    "INSERT INTO tb_records (type, subtype, uuid, name, data, stored_at, xid, version)"
                    " VALUES ($1, $2, $3, $4, $5, $6, pg_current_xact_id(), nextval('tb_record_versions'))"
                    " ON CONFLICT (type, subtype, uuid) DO UPDATE SET name = EXCLUDED.name, data = EXCLUDED.data,"
                    " removed = false, stored_at = EXCLUDED.stored_at, xid = EXCLUDED.xid, version = " +
                    next_version("tb_records.version");
                if (c.expected == 0) sql += " WHERE tb_records.removed";
                r = p.exec(conn_.get(), (sql + " RETURNING version").c_str());
            }
            break;
        }
        case StoreChange::Op::Remove: {
            Params p;
            p.key(row.type, row.subtype, row.uuid).integer(written_at(row));
            if (c.expected == 0) {
                // A record the node holds from its seed has no row yet: the removal leaves one,
                // so the other nodes hear of it.
                r = p.exec(conn_.get(), "INSERT INTO tb_records (type, subtype, uuid, data, removed, stored_at, xid, version)"
                                        " VALUES ($1, $2, $3, '', true, $4, pg_current_xact_id(),"
                                        " nextval('tb_record_versions')) ON CONFLICT DO NOTHING RETURNING version");
                break;
            }
            std::string sql = "UPDATE tb_records SET removed = true, data = '', stored_at = $4,"
                              " xid = pg_current_xact_id(), version = " + next_version("version") +
                              " WHERE type = $1 AND subtype = $2 AND uuid = $3 AND NOT removed";
            if (c.expected > 0) {
                p.integer(c.expected);
                sql += " AND version = $5";
            }
            r = p.exec(conn_.get(), (sql + " RETURNING version").c_str());
            break;
        }
        case StoreChange::Op::Mark:
            r = Params()
                    .key(row.type, row.subtype, row.uuid)
                    .bytes(c.digest.data(), 32)
                    .exec(conn_.get(), "INSERT INTO tb_seed_marks VALUES ($1, $2, $3, $4) ON CONFLICT"
                                       " (type, subtype, uuid) DO UPDATE SET digest = EXCLUDED.digest");
            return ok(r);
        case StoreChange::Op::Unmark:
            r = Params().key(row.type, row.subtype, row.uuid).exec(
                conn_.get(), "DELETE FROM tb_seed_marks WHERE type = $1 AND subtype = $2 AND uuid = $3");
            return ok(r);
        }
        if (!ok(r)) return false;
        if (PQntuples(r.get()) == 1) {
            c.row.version = number(r.get(), 0, 0);
        } else if (c.lenient) {
            c.skipped = true;  // another node wrote or removed the row since: it stays as it is
        } else {
            matched = c.expected < 0;  // an unchecked removal of a row that is not there changes nothing
        }
        return true;
    }

    // A purge's removal of a row at a known version: one statement takes a run of them.
    static bool batched_removal(const StoreChange &c) {
        return c.op == StoreChange::Op::Remove && c.lenient && c.expected > 0;
    }

    // REQUIRES: a transaction open. Removes the rows of changes [from, to) that are
    // still at their expected versions, in one statement; marks the others skipped.
    bool remove_leniently(std::vector<StoreChange> &changes, size_t from, size_t to) REQUIRES(mu_) {
        std::string types = "{", subtypes = "{", ids = "{", versions = "{";
        for (size_t i = from; i < to; i++) {
            const char *sep = i > from ? "," : "";
            const PersistedRow &row = changes[i].row;
            types += sep + std::to_string(row.type);
            subtypes += sep + std::to_string(row.subtype);
            ids += sep + to_hex(row.uuid.data(), 32);
            versions += sep + std::to_string(changes[i].expected);
            changes[i].skipped = true;
        }
        Result r = Params()
                       .integer(written_at(changes[from].row))
                       .text(types + "}")
                       .text(subtypes + "}")
                       .text(ids + "}")
                       .text(versions + "}")
                       .exec(conn_.get(), ("UPDATE tb_records t SET removed = true, data = '', stored_at = $1,"
                                           " xid = pg_current_xact_id(), version = " + next_version("t.version") +
                                           " FROM unnest($2::integer[], $3::integer[], $4::text[], $5::bigint[])"
                                           " AS k(ty, st, id, v) WHERE t.type = k.ty AND t.subtype = k.st AND"
                                           " t.uuid = decode(k.id, 'hex') AND t.version = k.v AND NOT t.removed"
                                           " RETURNING t.type, t.subtype, t.uuid, t.version").c_str());
        if (!ok(r)) return false;
        for (int n = 0; n < PQntuples(r.get()); n++) {
            Uuid id;
            if (!uuid_from(r.get(), n, 2, id)) continue;
            int type = int(number(r.get(), n, 0)), subtype = int(number(r.get(), n, 1));
            for (size_t i = from; i < to; i++) {
                StoreChange &c = changes[i];
                if (c.row.uuid == id && c.row.type == type && c.row.subtype == subtype) {
                    c.row.version = number(r.get(), n, 3);
                    c.skipped = false;
                    break;
                }
            }
        }
        return true;
    }

    static int64_t written_at(const PersistedRow &row) { return row.stored_at ? row.stored_at : int64_t(std::time(nullptr)); }

    // Adds the row with `key`'s identifier as it now stands to `fresh`
    // (a row that was never written reads as removed at version 0).
    bool current_row(const PersistedRow &key, std::vector<PersistedRow> &fresh) REQUIRES(mu_) {
        Result r = Params().key(key.type, key.subtype, key.uuid).exec(
            conn_.get(), (std::string("SELECT ") + kRowColumns +
                          " FROM tb_records WHERE type = $1 AND subtype = $2 AND uuid = $3").c_str());
        if (!ok(r)) return false;
        if (PQntuples(r.get()) == 0) {
            PersistedRow gone = key;
            gone.removed = true;
            gone.version = 0;
            fresh.push_back(gone);
            return true;
        }
        int unreadable = 0;
        rows_of(r.get(), [&](const PersistedRow &row) { fresh.push_back(row); }, unreadable);
        return true;
    }

    // REQUIRES: a transaction open. Tells the listening nodes which rows changed:
    // delivered when the transaction commits, not before.
    bool notify(const std::vector<StoreChange> &changes) REQUIRES(mu_) {
        std::string payload;
        auto send = [&]() REQUIRES(mu_) {
            if (payload.empty()) return true;
            bool sent = ok(Params().text(kChannel).text(payload).exec(conn_.get(), "SELECT pg_notify($1, $2)"));
            payload.clear();
            return sent;
        };
        for (const StoreChange &c : changes) {
            if ((c.op != StoreChange::Op::Put && c.op != StoreChange::Op::Remove) || c.skipped) continue;
            std::string key = std::to_string(c.row.type) + ":" + std::to_string(c.row.subtype) + ":" +
                              to_hex(c.row.uuid.data(), 32);
            if (payload.size() + key.size() + 1 > kPayloadLimit && !send()) return false;
            payload += (payload.empty() ? "" : " ") + key;
        }
        return send();
    }

    bool listen(std::string &reason) {
        listener_ = connect(reason);
        if (!listener_) return false;
        Result r(PQexec(listener_.get(), (std::string("LISTEN ") + kChannel).c_str()));
        if (!ok(r)) {
            reason = message_of(listener_.get());
            listener_.reset();
            return false;
        }
        return true;
    }

    // Waits up to `ms` or until the backend stops; false when it stops.
    bool pause(int ms) {
        pollfd p{wake_[0], POLLIN, 0};
        ::poll(&p, 1, ms);
        return !stopping_;
    }

    // Runs on the listener's thread: hands every row another node changed to `changed_`. A
    // lost connection is made again, and then every row is read, since notifications sent
    // meanwhile are gone.
    void listen_loop() {
        int backoff_ms = 100;
        while (!stopping_) {
            if (!listener_) {
                std::string reason;
                if (!pause(backoff_ms)) return;
                if (!listen(reason)) {
                    backoff_ms = std::min(backoff_ms * 2, 2000);
                    continue;
                }
                backoff_ms = 100;
                if (!deliver_all()) listener_.reset();
                else drain();  // what was notified while the rows were read
                continue;
            }
            pollfd p[2] = {{PQsocket(listener_.get()), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (stopping_) return;
            if (!PQconsumeInput(listener_.get())) {
                listener_.reset();
                continue;
            }
            drain();
        }
    }

    // Reading rows takes the connection, and libpq keeps the notifications that came
    // meanwhile without the socket showing them: delivers until none is left, so that the
    // next poll waits only for what is still to come.
    void drain() {
        for (std::vector<std::string> keys = notified_keys(); listener_ && !keys.empty(); keys = notified_keys())
            if (!deliver(keys)) listener_.reset();
    }

    // The identifiers other nodes' notifications name, that libpq holds now.
    std::vector<std::string> notified_keys() {
        std::vector<std::string> keys;
        while (PGnotify *n = PQnotifies(listener_.get())) {
            if (n->be_pid != own_pid_.load()) {
                std::istringstream in(n->extra);
                for (std::string k; in >> k;) keys.push_back(k);
            }
            PQfreemem(n);
        }
        return keys;
    }

    // Reads the current rows of "type:subtype:hex" keys and hands them on, in the order first
    // stored, so that every node's memory keeps the kind in one order (retention's "newest").
    bool deliver(const std::vector<std::string> &keys) {
        std::string types = "{", subtypes = "{", ids = "{";
        for (const std::string &k : keys) {
            size_t a = k.find(':'), b = k.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            const char *sep = types.size() > 1 ? "," : "";
            types += sep + k.substr(0, a);
            subtypes += sep + k.substr(a + 1, b - a - 1);
            ids += sep + k.substr(b + 1);
        }
        Result r = Params().text(types + "}").text(subtypes + "}").text(ids + "}").exec(
            listener_.get(), (std::string("SELECT ") + kRowColumns +
                              " FROM tb_records WHERE (type, subtype, uuid) IN (SELECT t, s, decode(u, 'hex')"
                              " FROM unnest($1::integer[], $2::integer[], $3::text[]) AS k(t, s, u)) ORDER BY seq").c_str());
        if (!ok(r)) return false;
        int unreadable = 0;
        rows_of(r.get(), changed_, unreadable);
        return true;
    }

    bool deliver_all() {
        Result r(PQexecParams(listener_.get(), (std::string("SELECT ") + kRowColumns + " FROM tb_records ORDER BY seq").c_str(), 0,
                              nullptr, nullptr, nullptr, nullptr, 1));
        if (!ok(r)) return false;
        int unreadable = 0;
        rows_of(r.get(), changed_, unreadable);
        return true;
    }

    const std::string conninfo_;
    const std::string password_;
    Mutex mu_;  // the write connection
    Conn conn_ GUARDED_BY(mu_);
    std::atomic<int> own_pid_{0};  // the write connection's server process: its notifications are ours
    Mutex read_mu_;  // the reader connection and the read marks
    Conn reader_ GUARDED_BY(read_mu_);
    uint64_t load_mark_ GUARDED_BY(read_mu_) = 0;  // where load() left off; 0 before it
    std::map<std::pair<int, int>, uint64_t> read_marks_ GUARDED_BY(read_mu_);  // each kind's next read
    Conn listener_;  // the listener thread's, after load()
    std::function<void(const PersistedRow &)> changed_;
    std::thread listener_thread_;
    std::atomic<bool> stopping_{false};
    int wake_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<StoreBackend> open_postgres_backend(const std::string &conninfo, const std::string &password) {
    return std::make_unique<PostgresBackend>(conninfo, password);
}

}  // namespace tb
