#include "store/record_store.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

namespace tb {

using nlohmann::json;

RecordStore::RecordStore(const FormatRegistry &formats, std::unique_ptr<StoreBackend> backend)
    : formats_(formats), backend_(std::move(backend)) {}

RecordStore::~RecordStore() = default;

RecordStore::Kind *RecordStore::kind(int type, int subtype) {
    auto it = kinds_.find({type, subtype});
    if (it != kinds_.end()) return &it->second;
    return nullptr;
}

StoreEntry *RecordStore::make_entry(const Format *f, const void *rec, const char *name) {
    auto *e = new StoreEntry(f, deep_size(*f, rec));
    e->record = deep_copy(*f, rec, e->arena);
    Uuid id = record_identifier(*f, e->record);
    std::memcpy(e->head.uuid, id.data(), 32);
    if (name) std::strncpy(e->head.name, name, sizeof e->head.name - 1);
    e->head.type = f->type;
    e->head.subtype = f->subtype;
    return e;
}

void RecordStore::index_add(Kind &k, int field, StoreEntry *e) {
    std::string key = field_key(*k.fmt, k.fmt->fields[field], e->record);
    auto &list = k.index[field][key];
    auto at = std::upper_bound(list.begin(), list.end(), e->pos,
                               [](size_t pos, const StoreEntry *x) { return pos < x->pos; });
    list.insert(at, e);
    e->keys[field] = std::move(key);
}

void RecordStore::index_remove(Kind &k, int field, StoreEntry *e) {
    auto kit = e->keys.find(field);
    if (kit == e->keys.end()) return;
    auto &per_field = k.index[field];
    auto lit = per_field.find(kit->second);
    if (lit != per_field.end()) {
        auto &list = lit->second;
        list.erase(std::remove(list.begin(), list.end(), e), list.end());
        if (list.empty()) per_field.erase(lit);
    }
    e->keys.erase(kit);
}

StoreEntry *RecordStore::insert(Kind &k, std::unique_ptr<StoreEntry> e) {
    Uuid id;
    std::memcpy(id.data(), e->head.uuid, 32);
    StoreEntry *raw = e.get();
    auto it = k.by_id.find(id);
    if (it != k.by_id.end()) {
        StoreEntry *old = it->second.get();
        raw->pos = old->pos;
        for (auto &[field, idx] : k.index) index_remove(k, field, old);
        k.order[raw->pos] = raw;
        retire(std::move(it->second));
        it->second = std::move(e);
    } else {
        raw->pos = k.order.size();
        k.order.push_back(raw);
        k.by_id.emplace(id, std::move(e));
    }
    for (auto &[field, idx] : k.index) index_add(k, field, raw);
    return raw;
}

void RecordStore::retire(std::unique_ptr<StoreEntry> e) {
    e->retired_at = epoch_.fetch_add(1, std::memory_order_acq_rel);
    retired_.push_back(std::move(e));
    if (retired_.size() >= 256) reclaim();
}

void RecordStore::reclaim() {
    uint64_t oldest = oldest_seen_ ? oldest_seen_() : epoch();
    auto keep = std::remove_if(retired_.begin(), retired_.end(),
                               [&](const std::unique_ptr<StoreEntry> &e) {
                                   return e->retired_at < oldest;
                               });
    retired_.erase(keep, retired_.end());
}

void RecordStore::persist(const StoreEntry &e) {
    if (loading_seed_) return;
    PersistedRow row;
    row.type = e.head.type;
    row.subtype = e.head.subtype;
    std::memcpy(row.uuid.data(), e.head.uuid, 32);
    row.name = std::string(e.head.name, strnlen(e.head.name, sizeof e.head.name));
    encode(*e.fmt, e.record, row.data);
    backend_->put(row);
}

DB_RECORD *RecordStore::store(const void *rec, int type, int subtype, const char *name) {
    const Format *f = formats_.find(type, subtype);
    if (!f || !rec) return nullptr;
    std::unique_ptr<StoreEntry> e(make_entry(f, rec, name));
    std::unique_lock lock(mu_);
    Kind &k = kinds_[{type, subtype}];
    k.fmt = f;
    StoreEntry *raw = insert(k, std::move(e));
    persist(*raw);
    return raw;
}

int RecordStore::store_again(DB_RECORD *entry) {
    if (!entry) return TB_EINVAL;
    std::unique_lock lock(mu_);
    Kind *k = kind(entry->head.type, entry->head.subtype);
    if (!k) return TB_EINVAL;
    Uuid old_id;
    std::memcpy(old_id.data(), entry->head.uuid, 32);
    auto it = k->by_id.find(old_id);
    if (it == k->by_id.end() || it->second.get() != entry) {
        // Not the current entry (it was replaced meanwhile): store its record afresh.
        lock.unlock();
        return store(entry->record, entry->head.type, entry->head.subtype, entry->head.name)
                   ? 0
                   : TB_EINVAL;
    }
    auto *e = static_cast<StoreEntry *>(entry);
    Uuid new_id = record_identifier(*e->fmt, e->record);
    for (auto &[field, idx] : k->index) index_remove(*k, field, e);
    if (new_id != old_id) {
        // A key field changed: the entry moves to its new identifier.
        std::unique_ptr<StoreEntry> owned = std::move(it->second);
        k->by_id.erase(it);
        k->order[e->pos] = nullptr;
        std::memcpy(e->head.uuid, new_id.data(), 32);
        insert(*k, std::move(owned));
    } else {
        for (auto &[field, idx] : k->index) index_add(*k, field, e);
    }
    persist(*e);
    return 0;
}

DB_RECORD *RecordStore::find(const uint8_t *uuid, int type, int subtype) {
    if (!uuid) return nullptr;
    std::shared_lock lock(mu_);
    Kind *k = kind(type, subtype);
    if (!k) return nullptr;
    Uuid id;
    std::memcpy(id.data(), uuid, 32);
    auto it = k->by_id.find(id);
    return it == k->by_id.end() ? nullptr : it->second.get();
}

RecordStore::Kind &RecordStore::build_index(Kind &k, int field) {
    auto &idx = k.index[field];
    (void)idx;
    for (StoreEntry *e : k.order)
        if (e) index_add(k, field, e);
    return k;
}

DB_RECORD *RecordStore::find_first(int type, int subtype, const char *field, const void *value) {
    const Format *f = formats_.find(type, subtype);
    if (!f || !field) return nullptr;
    int fi = f->field_index(field);
    if (fi < 0) return nullptr;
    std::string key = value_key(f->fields[fi], value);
    {
        std::shared_lock lock(mu_);
        Kind *k = kind(type, subtype);
        if (!k) return nullptr;
        auto idx = k->index.find(fi);
        if (idx != k->index.end()) {
            auto hit = idx->second.find(key);
            return hit == idx->second.end() ? nullptr : hit->second.front();
        }
    }
    std::unique_lock lock(mu_);
    Kind *k = kind(type, subtype);
    if (!k) return nullptr;
    if (!k->index.count(fi)) build_index(*k, fi);
    auto &per_field = k->index[fi];
    auto hit = per_field.find(key);
    return hit == per_field.end() ? nullptr : hit->second.front();
}

void *RecordStore::walk(int type, int subtype, size_t &pos) {
    std::shared_lock lock(mu_);
    Kind *k = kind(type, subtype);
    if (!k) return nullptr;
    while (pos < k->order.size()) {
        StoreEntry *e = k->order[pos++];
        if (e) return e->record;
    }
    return nullptr;
}

std::vector<const DB_RECORD *> RecordStore::list(int type, int subtype) {
    std::shared_lock lock(mu_);
    std::vector<const DB_RECORD *> out;
    Kind *k = kind(type, subtype);
    if (!k) return out;
    for (StoreEntry *e : k->order)
        if (e) out.push_back(e);
    return out;
}


void RecordStore::load_seed_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw ConfigError(path + ": seed file cannot be read");
    json j;
    try {
        j = json::parse(in);
    } catch (const json::exception &e) {
        throw ConfigError(path + ": seed file is not valid JSON: " + e.what());
    }
    if (j.is_object() && j.contains("groups")) j = j["groups"];
    if (!j.is_array()) throw ConfigError(path + ": expected an array of record groups");
    loading_seed_ = true;
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{loading_seed_};
    for (size_t g = 0; g < j.size(); g++) {
        const json &group = j[g];
        std::string where = path + ": [" + std::to_string(g) + "]";
        if (!group.is_object() || !group.value("type", json()).is_number_integer() ||
            !group.value("subtype", json()).is_number_integer())
            throw ConfigError(where + ": expected {\"type\": N, \"subtype\": N, \"records\": [...]}");
        int type = group["type"], subtype = group["subtype"];
        const Format *f = formats_.find(type, subtype);
        if (!f)
            throw ConfigError(where + ": kind (" + std::to_string(type) + ", " +
                              std::to_string(subtype) + ") has no format description");
        if (!group.contains("records") || !group["records"].is_array())
            throw ConfigError(where + ".records: expected an array");
        for (size_t i = 0; i < group["records"].size(); i++) {
            Arena scratch;
            std::string w = where + ".records[" + std::to_string(i) + "]";
            void *rec = from_json(*f, group["records"][i], scratch, w);
            Uuid id = record_identifier(*f, rec);
            if (find(id.data(), type, subtype)) {
                std::string keys;
                for (int k : f->key_fields) keys += (keys.empty() ? "" : ", ") + f->fields[k].name;
                throw ConfigError(w + ": another seed record of " + f->struct_name +
                                  " has the same " + keys);
            }
            store(rec, type, subtype, nullptr);
        }
    }
}

void RecordStore::load_persisted() {
    backend_->load([&](const PersistedRow &row) {
        const Format *f = formats_.find(row.type, row.subtype);
        if (!f) return;  // a kind no longer described: left in the file, not loaded
        Arena scratch;
        size_t pos = 0;
        std::string error;
        void *rec = decode(*f, row.data, pos, scratch, error);
        if (!rec || pos != row.data.size()) return;
        std::unique_ptr<StoreEntry> e(make_entry(f, rec, row.name.c_str()));
        std::memcpy(e->head.uuid, row.uuid.data(), 32);
        std::unique_lock lock(mu_);
        Kind &k = kinds_[{row.type, row.subtype}];
        k.fmt = f;
        insert(k, std::move(e));
    });
}

}  // namespace tb
