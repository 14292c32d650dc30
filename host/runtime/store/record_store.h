// The record store: records by kind in insertion order, found by identifier or by any field
// through a hash index built on first use, persisted write-through to a StoreBackend.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <trustbus/host.h>

#include "formats/format.h"
#include "formats/walker.h"
#include "store/backend.h"

namespace tb {

struct UuidHash {
    size_t operator()(const Uuid &u) const {
        size_t h;
        std::memcpy(&h, u.data(), sizeof h);
        return h;
    }
};

struct StoreEntry : DB_RECORD {
    StoreEntry(const Format *f, size_t hint) : fmt(f), arena(hint) {}
    const Format *fmt;
    Arena arena;
    size_t pos = 0;                 // place in the kind's insertion order
    uint64_t retired_at = 0;        // epoch at which a newer entry replaced it
    std::map<int, std::string> keys;  // indexed field -> key, as last indexed
};

class RecordStore {
public:
    RecordStore(const FormatRegistry &formats, std::unique_ptr<StoreBackend> backend);
    ~RecordStore();

    // Adds the records of one seed file (docs/store.md), not persisted. Throws ConfigError.
    void load_seed_file(const std::string &path);
    // Loads what the node persisted; replaces seed records with the same identifier.
    void load_persisted();

    DB_RECORD *store(const void *rec, int type, int subtype, const char *name);
    int store_again(DB_RECORD *entry);
    DB_RECORD *find(const uint8_t *uuid, int type, int subtype);
    DB_RECORD *find_first(int type, int subtype, const char *field, const void *value);
    // The record at walk position `pos` of a kind (skipping removed places), advancing `pos`.
    void *walk(int type, int subtype, size_t &pos);
    // Every current entry of a kind in order; for tools.
    std::vector<const DB_RECORD *> list(int type, int subtype);
    void flush() { backend_->flush(); }

    // Reclamation of replaced entries: an entry retired at epoch r is freed once every module
    // thread has passed a receive after r. `oldest_seen` gives the oldest epoch a module
    // thread last saw at a receive (or the current epoch when none is running).
    uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
    void set_oldest_seen(std::function<uint64_t()> f) { oldest_seen_ = std::move(f); }

private:
    struct Kind {
        const Format *fmt = nullptr;
        std::vector<StoreEntry *> order;  // null where an entry was moved away
        std::unordered_map<Uuid, std::unique_ptr<StoreEntry>, UuidHash> by_id;  // owns
        std::unordered_map<int, std::unordered_map<std::string, std::vector<StoreEntry *>>> index;
    };

    Kind *kind(int type, int subtype);
    StoreEntry *make_entry(const Format *f, const void *rec, const char *name);
    // Puts `e` in place of the entry with its identifier, or at the end. REQUIRES: unique lock.
    StoreEntry *insert(Kind &k, std::unique_ptr<StoreEntry> e);
    Kind &build_index(Kind &k, int field);
    void index_add(Kind &k, int field, StoreEntry *e);
    void index_remove(Kind &k, int field, StoreEntry *e);
    void retire(std::unique_ptr<StoreEntry> e);
    void persist(const StoreEntry &e);
    void reclaim();

    const FormatRegistry &formats_;
    std::unique_ptr<StoreBackend> backend_;
    std::shared_mutex mu_;
    std::map<std::pair<int, int>, Kind> kinds_;
    std::vector<std::unique_ptr<StoreEntry>> retired_;
    std::atomic<uint64_t> epoch_{1};
    std::function<uint64_t()> oldest_seen_;
    bool loading_seed_ = false;
};

}  // namespace tb
