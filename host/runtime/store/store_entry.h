// One version of a stored record, and the counted reference that keeps it alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <trustbus/host.h>

#include "common/vocabulary.h"
#include "formats/format.h"

namespace tb {

class EntryRef;

// One version of a stored record, in one allocation: this head, then the record and all its
// pointers reach (deep-copied), then its identifier and its name when it has one. The record
// comes right after the small head, so a look-up by field reads few cache lines. Its identifier, name and record
// never change once it is in the store: a change is a new version, so a reader that holds one
// never races with a writer. Versions are counted: the store holds one reference while a
// version is current, every EntryRef one more, and the last one frees it.
class StoreEntry {
public:
    // A new version of `rec`, deep-copied, with identifier `id` and `name` (null: none; cut
    // to 31 characters). Throws std::bad_alloc.
    static EntryRef make(const Format *f, const void *rec, const Uuid &id, const char *name);

    const Format *const fmt;
    const Uuid &uuid() const {
        return *reinterpret_cast<const Uuid *>(reinterpret_cast<const std::byte *>(this) + uuid_at_);
    }
    void *record() const {
        return const_cast<std::byte *>(reinterpret_cast<const std::byte *>(this) + sizeof(StoreEntry));
    }
    const char *name() const {
        return name_at_ ? reinterpret_cast<const char *>(this) + name_at_ : "";
    }
    // The head the host API shows for this version.
    UUID_HEAD head() const;

    StoreEntry(const StoreEntry &) = delete;
    StoreEntry &operator=(const StoreEntry &) = delete;

private:
    friend class EntryRef;
    friend class RecordStore;
    explicit StoreEntry(const Format *f) : fmt(f) {}
    ~StoreEntry() = default;

    mutable std::atomic<uint32_t> refs_{0};
    // The place in its kind's insertion order: the store's bookkeeping, set under the store's
    // exclusive lock before the version is published, read under its lock.
    mutable uint32_t pos_ = 0;
    // The row version a shared store gave this version (0: none); set before the version is
    // published, or while the store loads.
    mutable int64_t row_version = 0;
    uint32_t uuid_at_ = 0;  // offset of the identifier from `this`
    uint32_t name_at_ = 0;  // offset of the name from `this`; 0: no name
};

// A counted reference to a stored version (one pointer wide); null or a live version.
class EntryRef {
public:
    EntryRef() = default;
    EntryRef(std::nullptr_t) {}
    explicit EntryRef(const StoreEntry *e) : e_(e) { retain(); }
    EntryRef(const EntryRef &o) : e_(o.e_) { retain(); }
    EntryRef(EntryRef &&o) noexcept : e_(o.e_) { o.e_ = nullptr; }
    EntryRef &operator=(EntryRef o) noexcept {
        std::swap(e_, o.e_);
        return *this;
    }
    ~EntryRef() { release(); }

    const StoreEntry *get() const { return e_; }
    const StoreEntry *operator->() const { return e_; }
    const StoreEntry &operator*() const { return *e_; }
    explicit operator bool() const { return e_ != nullptr; }
    friend bool operator==(const EntryRef &r, std::nullptr_t) { return r.e_ == nullptr; }

private:
    void retain() const {
        if (e_) e_->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept;

    const StoreEntry *e_ = nullptr;
};

}  // namespace tb
