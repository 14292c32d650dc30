#include "wal_commit.h"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "figures.h"

namespace tbbench {

namespace {

bool exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool step(sqlite3_stmt *st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

// The store's own layout and statements (store/sqlite_backend.cpp): the floor writes what it
// writes, the way it writes it.
struct FloorFile {
    explicit FloorFile(const std::string &path, const std::string &synchronous) {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return;
        std::string level = "PRAGMA synchronous=" + synchronous;
        ok = exec(db, "PRAGMA journal_mode=WAL") && exec(db, level.c_str()) &&
             exec(db,
                  "CREATE TABLE records (type INTEGER NOT NULL, subtype INTEGER NOT NULL, uuid BLOB NOT NULL,"
                  " name TEXT NOT NULL DEFAULT '', data BLOB NOT NULL, stored_at INTEGER NOT NULL DEFAULT 0,"
                  " PRIMARY KEY (type, subtype, uuid))") &&
             sqlite3_prepare_v2(db,
                                "INSERT INTO records(type, subtype, uuid, name, data, stored_at) VALUES(?,?,?,?,?,?)"
                                " ON CONFLICT(type, subtype, uuid) DO UPDATE SET name=excluded.name,"
                                " data=excluded.data, stored_at=excluded.stored_at",
                                -1, &put, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr) == SQLITE_OK;
    }
    ~FloorFile() {
        for (sqlite3_stmt *st : {put, begin, commit}) sqlite3_finalize(st);
        sqlite3_close(db);
    }
    // One transaction of one row with identifier `id`.
    bool write(const uint8_t (&id)[32], const std::vector<uint8_t> &data) {
        if (!step(begin)) return false;
        sqlite3_bind_int(put, 1, 4112);
        sqlite3_bind_int(put, 2, 6);
        sqlite3_bind_blob(put, 3, id, 32, SQLITE_STATIC);
        sqlite3_bind_text(put, 4, "", 0, SQLITE_STATIC);
        sqlite3_bind_blob(put, 5, data.data(), int(data.size()), SQLITE_STATIC);
        sqlite3_bind_int64(put, 6, 0);
        bool stored = step(put);
        return step(commit) && stored;
    }
    sqlite3 *db = nullptr;
    sqlite3_stmt *put = nullptr, *begin = nullptr, *commit = nullptr;
    bool ok = false;
};

uint32_t big_endian(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

double wal_commit_us(const std::string &path, const std::string &synchronous, size_t row_bytes, int commits) {
    std::vector<double> us;
    {
        FloorFile file(path, synchronous);
        if (!file.ok) return -1;
        // Identifiers are digests in the store, so rows land all over the table's tree; a
        // binding replaces its node's row, so a few identifiers are written again and again.
        uint8_t ids[64][32];
        RAND_bytes(&ids[0][0], sizeof ids);
        std::vector<uint8_t> data(row_bytes, 0x5a);
        for (int i = 0; i < commits; i++) {
            auto t0 = std::chrono::steady_clock::now();
            if (!file.write(ids[i % 64], data)) return -1;
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    std::error_code ignored;
    for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
    return percentile(us, 0.5);
}

std::string store_synchronous(const std::string &config_file) {
    std::ifstream in(config_file);
    nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
    return config.is_object() ? config.value("store_synchronous", "normal") : "normal";
}

size_t stored_row_bytes(const std::string &path, int type, int subtype) {
    sqlite3 *db = nullptr;
    size_t bytes = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT length(data) FROM records WHERE type=? AND subtype=? LIMIT 1", -1, &st,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_int(st, 1, type);
            sqlite3_bind_int(st, 2, subtype);
            if (sqlite3_step(st) == SQLITE_ROW) bytes = size_t(sqlite3_column_int64(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return bytes;
}

WalPosition wal_position(const std::string &path) {
    // The WAL's form (sqlite.org/walformat.html): a 32-byte header (page size at 8, salts at
    // 16 and 20), then frames of a 24-byte header and a page. A frame whose salts are the
    // header's belongs to this generation; one with a database size at 4 ends a transaction.
    std::ifstream in(path + "-wal", std::ios::binary);
    unsigned char header[32];
    if (!in.read(reinterpret_cast<char *>(header), sizeof header)) return {};
    uint32_t page = big_endian(header + 8), salt1 = big_endian(header + 16), salt2 = big_endian(header + 20);
    WalPosition at{uint64_t(salt1) << 32 | salt2, 0};
    if (page < 512 || page > 65536) return at;  // no page size SQLite writes: a header half written
    std::vector<char> skip(page);
    unsigned char frame[24];
    while (in.read(reinterpret_cast<char *>(frame), sizeof frame) && in.read(skip.data(), page)) {
        if (big_endian(frame + 8) != salt1 || big_endian(frame + 12) != salt2) break;
        if (big_endian(frame + 4) != 0) at.commits++;
    }
    return at;
}

}  // namespace tbbench
