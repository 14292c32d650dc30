// Record store benchmarks, each figure against a baseline measured in the same run (the
// machine is shared), three repetitions each, printed as median (min-max):
//   - writes per second through the host API from 1, 8 and 64 threads into the real SQLite
//     file (group commit) against one autocommit transaction per write under one lock, the
//     way the store wrote before group commit, at synchronous levels "normal" and "full" (the
//     baseline does the SQLite work alone, so at one thread the ratio is the store's own cost
//     per write: identifier, encoding, copy, index);
//   - RecordStore::find_first p50 at 1,000,000 accounts against a flat open-addressing map
//     of the same accounts;
//   - heap bytes per stored account against that flat map.
// Usage: bench_store [--table] [--records N] [--writes N]
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/sm3.h"
#include "formats/format.h"
#include "store/record_store.h"
#include "support/figures.h"
#include "test_node.h"

using namespace tbtest;
using namespace tbbench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRepetitions = 3;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs `write(thread, i)` `per_thread` times on each of `threads` threads; writes per second.
double write_rate(int threads, int per_thread, const std::function<void(int, int)> &write) {
    std::vector<std::thread> pool;
    auto t0 = Clock::now();
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) write(t, i);
        });
    for (std::thread &t : pool) t.join();
    return double(threads) * per_thread / seconds_since(t0);
}

// ------------------------------------------------------------------ writes

// Group commit: memdb_store of distinct policy records into a persistent node.
double store_rate(int threads, int total, const std::string &synchronous) {
    TempDir dir;
    NodePlan plan;
    plan.persistent = true;
    plan.extra = R"(, "store_synchronous": ")" + synchronous + "\"";
    auto node = make_node(plan, dir, false);
    return write_rate(threads, total / threads, [](int t, int i) {
        char name[32];
        snprintf(name, sizeof name, "policy-%d-%d", t, i);
        record_GENERAL_RETURN_UUID rec{name, {}};
        if (!memdb_store(&rec, 576, 2, nullptr)) std::abort();
    });
}

// The baseline: rows of the same sizes and spread of identifiers into a SQLite file of the store's layout, in WAL mode at the
// same synchronous level, one autocommit statement per write under one lock.
double sqlite_rate(int threads, int total, const std::string &synchronous) {
    TempDir dir;
    sqlite3 *db = nullptr;
    if (sqlite3_open(dir.file("plain.db").c_str(), &db) != SQLITE_OK) std::abort();
    std::string setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=" + synchronous + ";";
    sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE records (type INTEGER NOT NULL, subtype INTEGER NOT NULL, uuid BLOB NOT NULL,"
                 " name TEXT NOT NULL DEFAULT '', data BLOB NOT NULL, PRIMARY KEY (type, subtype, uuid))",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *put = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO records VALUES(576, 2, ?, '', ?)", -1, &put, nullptr);
    std::mutex mu;
    double rate = write_rate(threads, total / threads, [&](int t, int i) {
        // The store's identifiers are digests, so its rows land all over the table's tree:
        // the same here, not the neighbouring keys a counter would give.
        char name[32];
        int n = snprintf(name, sizeof name, "policy-%d-%d", t, i);
        uint8_t id[32];
        if (!tb::sm3_digest(reinterpret_cast<const uint8_t *>(name), size_t(n), id)) std::abort();
        uint8_t data[48] = {};
        std::lock_guard lock(mu);
        sqlite3_bind_blob(put, 1, id, 32, SQLITE_STATIC);
        sqlite3_bind_blob(put, 2, data, sizeof data, SQLITE_STATIC);
        if (sqlite3_step(put) != SQLITE_DONE) std::abort();
        sqlite3_reset(put);
    });
    sqlite3_finalize(put);
    sqlite3_close(db);
    return rate;
}

void writes(int total, const std::string &synchronous, bool table) {
    if (!table)
        printf("\n== store writes per second (%d distinct records per run, store_synchronous \"%s\")\n", total,
               synchronous.c_str());
    print_table_header(table);
    for (int threads : {1, 8, 64}) {
        std::vector<double> grouped, plain;
        for (int r = 0; r < kRepetitions; r++) {
            grouped.push_back(store_rate(threads, total, synchronous));
            plain.push_back(sqlite_rate(threads, total, synchronous));
        }
        print_row("store writes per second, " + std::to_string(threads) + " threads, synchronous " + synchronous,
                  with_range(spread(grouped)) + "/s", "one SQLite transaction per write " + with_range(spread(plain)) + "/s",
                  with_range(spread(ratios(grouped, plain)), 2) + "x", "none set");
    }
}

// ------------------------------------------------------------------ look-ups and memory

// Heap bytes in use, the large blocks malloc maps on their own included.
size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The baseline: accounts in a flat open-addressing table (linear probing, at most half
// full) of hash and pointer, each account one allocation holding the record and its texts.
class FlatAccounts {
public:
    explicit FlatAccounts(size_t n) {
        size_t cap = 16;
        while (cap < 2 * n) cap *= 2;
        slots_.resize(cap);
        mask_ = cap - 1;
    }
    ~FlatAccounts() {
        for (Slot &s : slots_) std::free(s.rec);
    }
    void add(const record_USER_DEFINE_SERVER_STATE &a) {
        size_t name = std::strlen(a.user_name) + 1, pw = std::strlen(a.passwd) + 1;
        auto *block = static_cast<char *>(std::malloc(sizeof a + name + pw));
        auto *rec = reinterpret_cast<record_USER_DEFINE_SERVER_STATE *>(block);
        std::memcpy(rec, &a, sizeof a);
        rec->user_name = static_cast<char *>(std::memcpy(block + sizeof a, a.user_name, name));
        rec->passwd = static_cast<char *>(std::memcpy(block + sizeof a + name, a.passwd, pw));
        size_t h = hash(a.user_name);
        size_t i = h & mask_;
        while (slots_[i].rec) i = (i + 1) & mask_;
        slots_[i] = {h, rec};
    }
    const record_USER_DEFINE_SERVER_STATE *find(const char *user) const {
        size_t h = hash(user);
        for (size_t i = h & mask_; slots_[i].rec; i = (i + 1) & mask_)
            if (slots_[i].hash == h && std::strcmp(slots_[i].rec->user_name, user) == 0) return slots_[i].rec;
        return nullptr;
    }

private:
    struct Slot {
        size_t hash = 0;
        record_USER_DEFINE_SERVER_STATE *rec = nullptr;
    };
    static size_t hash(const char *s) { return std::hash<std::string_view>{}(s); }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

std::string user_name(int i) {
    char buf[32];
    snprintf(buf, sizeof buf, "user%07d", i);
    return buf;
}

// p50 in microseconds of `find` over `keys`, one clock reading pair per look-up.
double p50_us(const std::vector<std::string> &keys, const std::function<bool(const char *)> &find) {
    std::vector<double> us;
    us.reserve(keys.size());
    for (const std::string &k : keys) {
        auto t0 = Clock::now();
        bool found = find(k.c_str());
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!found) std::abort();
    }
    std::nth_element(us.begin(), us.begin() + long(us.size() / 2), us.end());
    return us[us.size() / 2];
}

void lookups(int records, bool table) {
    const size_t n = static_cast<size_t>(records);
    std::vector<record_USER_DEFINE_SERVER_STATE> accounts(n);
    std::vector<std::string> names(n);
    for (int i = 0; i < records; i++) {
        names[size_t(i)] = user_name(i);
        accounts[size_t(i)] = {};
        accounts[size_t(i)].user_name = names[size_t(i)].data();
        accounts[size_t(i)].passwd = const_cast<char *>("pw");
    }
    std::vector<std::string> keys;
    uint32_t x = 12345;
    for (int i = 0; i < 200000; i++) {
        x = x * 1103515245 + 12345;
        keys.push_back(user_name(int(x % uint32_t(records))));
    }

    auto formats = tb::FormatRegistry::load_dirs({TB_SOURCE_DIR "/formats"});
    size_t heap0 = heap_in_use();
    tb::RecordStore store(*formats, tb::memory_backend(), [](const std::string &) {});
    for (const auto &a : accounts)
        if (!store.store(&a, 4112, 3, nullptr)) std::abort();
    store.find_first(4112, 3, "user_name", "user0000000");  // builds the index
    double store_bytes = double(heap_in_use() - heap0) / records;

    size_t heap1 = heap_in_use();
    FlatAccounts flat(n);
    for (const auto &a : accounts) flat.add(a);
    double flat_bytes = double(heap_in_use() - heap1) / records;

    std::vector<double> store_p50, flat_p50;
    for (int r = 0; r < kRepetitions; r++) {
        store_p50.push_back(p50_us(keys, [&](const char *u) { return store.find_first(4112, 3, "user_name", u) != nullptr; }));
        flat_p50.push_back(p50_us(keys, [&](const char *u) { return flat.find(u) != nullptr; }));
    }
    if (!table) printf("\n== look-ups (p50 of 200000 random ones) and heap at %d accounts\n", records);
    print_table_header(table);
    Spread ratio = spread(ratios(store_p50, flat_p50));
    print_row("RecordStore::find_first p50 by user_name, " + std::to_string(records) + " accounts",
              with_range(spread(store_p50), 3) + " us", "flat open-addressing map " + with_range(spread(flat_p50), 3) + " us",
              with_range(ratio, 2) + "x", goal_text("<= 1.2x", ratio.median <= 1.2));
    double bytes_ratio = store_bytes / flat_bytes;
    print_row("heap bytes per account, " + std::to_string(records) + " accounts", decimal(store_bytes),
              "flat open-addressing map " + decimal(flat_bytes), decimal(bytes_ratio, 2) + "x",
              goal_text("<= 2x", bytes_ratio <= 2));
}

}  // namespace

int main(int argc, char **argv) {
    int records = 1000000, total_writes = 6400;
    for (int i = 1; i + 1 < argc; i++) {  // "--table" may stand anywhere among the pairs
        if (std::strcmp(argv[i], "--records") == 0) records = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--writes") == 0) total_writes = std::max(64, std::atoi(argv[i + 1]));
    }
    bool table = table_mode(argc, argv,
        "usage: bench_store [--table]\n  store writes and look-ups, against bare SQLite transactions and a flat map");
    writes(total_writes, "normal", table);  // the default
    writes(total_writes / 8, "full", table);  // a sync per commit: where batching pays most
    lookups(records, table);
    return 0;
}
