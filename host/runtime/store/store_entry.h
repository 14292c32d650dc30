// One version of a stored record, and the counted reference that keeps it alive.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <trustbus/host.h>

#include "common/vocabulary.h"
#include "formats/format.h"

namespace tb {

class EntryRef;

// One version of a stored record, in one allocation: for a kind kept by age, when it was
// stored; in a store several nodes share, its row version; its identifier; then this 24-byte head, then the record and all its pointers
// reach (deep-copied), then its name when it has one. The identifier and row version sit at
// fixed places before the head, so the head needs no offsets for them; the record comes right
// after the head, so a look-up by field reads few cache lines. Its identifier, name and record
// never change once it is in the store: a change is a new version, so a reader that holds one
// never races with a writer. Versions are counted: the store holds one reference while a
// version is current, every EntryRef one more, and the last one frees it.
class StoreEntry {
public:
    // A new version of `rec`, deep-copied, with identifier `id` and `name` (null: none; cut
    // to 31 characters); `versioned`: with room for a row version (a shared store's entry);
    // `timed`: with room for the time it was stored (a kind retention keeps by age).
    // Throws std::bad_alloc.
    static EntryRef make(const Format *f, const void *rec, const Uuid &id, const char *name, bool versioned,
                         bool timed = false);

    const Format *const fmt;
    const Uuid &uuid() const { return *reinterpret_cast<const Uuid *>(bytes() - sizeof(Uuid)); }
    void *record() const { return const_cast<std::byte *>(bytes() + sizeof(StoreEntry)); }
    const char *name() const { return name_at_ ? reinterpret_cast<const char *>(bytes() + name_at_) : ""; }
    // The head the host API shows for this version.
    UUID_HEAD head() const;
    // What the allocation holds, in bytes.
    size_t allocation_size() const;
    // When this version was stored, in seconds since the epoch; 0 for an entry of a kind not
    // kept by age. Set before the version is published.
    int64_t stored_at() const { return timed_ ? read_at(prefix()) : 0; }

    StoreEntry(const StoreEntry &) = delete;
    StoreEntry &operator=(const StoreEntry &) = delete;

private:
    friend class EntryRef;
    friend class RecordStore;
    StoreEntry(const Format *f, bool versioned, bool timed) : fmt(f), versioned_(versioned), timed_(timed) {}
    ~StoreEntry() = default;

    const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
    // How far the allocation begins before the head.
    size_t prefix() const { return sizeof(Uuid) + (versioned_ ? sizeof(int64_t) : 0) + (timed_ ? sizeof(int64_t) : 0); }
    // The row version a shared store gave this version (0: none); set before the version is
    // published, or while the store loads. REQUIRES: versioned.
    int64_t row_version() const {
        assert(versioned_);
        return read_at(sizeof(Uuid) + sizeof(int64_t));
    }
    void set_row_version(int64_t v) const {
        assert(versioned_);
        write_at(sizeof(Uuid) + sizeof(int64_t), v);
    }
    void set_stored_at(int64_t t) const {
        if (timed_) write_at(prefix(), t);
    }
    int64_t read_at(size_t back) const {
        int64_t v;
        std::memcpy(&v, bytes() - back, sizeof v);
        return v;
    }
    void write_at(size_t back, int64_t v) const { std::memcpy(const_cast<std::byte *>(bytes() - back), &v, sizeof v); }

    // The place in its kind's insertion order: the store's bookkeeping, set under the store's
    // exclusive lock before the version is published, read under its lock.
    mutable uint32_t pos_ = 0;
    uint32_t name_at_ = 0;  // offset of the name from `this`; 0: no name
    const bool versioned_;
    const bool timed_;
    // Last, next to the record: a look-up that takes a reference touches the record's lines only.
    mutable std::atomic<uint32_t> refs_{0};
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
    void release() noexcept {
        if (e_ && e_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) free_last();
        e_ = nullptr;
    }
    void free_last() noexcept;  // the last reference went

    const StoreEntry *e_ = nullptr;
};

}  // namespace tb
