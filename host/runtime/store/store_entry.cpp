/*
 * Builds, measures and frees the single block that holds a stored version. The block is sized
 * first, then filled around the head, which later finds the other parts by fixed distances or its
 * name offset. Freeing steps back over the same prefix to reach the address calloc returned.
 */
#include "store/store_entry.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "formats/walker.h"
#include "memory/arena.h"

namespace tb {

static_assert(sizeof(StoreEntry) == 24, "the head is what every stored version pays");
static_assert((sizeof(Uuid) + sizeof(StoreEntry)) % 8 == 0 && sizeof(int64_t) % 8 == 0,
              "the head and the record after it must be 8-byte aligned");

EntryRef StoreEntry::make(const Format *f, const void *rec, const Uuid &id, const char *name, bool versioned,
                          bool timed) {
    size_t record_bytes = deep_size(*f, rec);
    // An empty name counts as none, and at most 31 characters are read, so a longer name needs no
    // terminator within reach.
    size_t name_len = name ? strnlen(name, sizeof(UUID_HEAD::name) - 1) : 0;
    // With a 32-byte identifier and both optional fields, 32 + 8 + 8 puts the head at offset 48.
    size_t prefix = sizeof id + (versioned ? sizeof(int64_t) : 0) + (timed ? sizeof(int64_t) : 0);
    size_t total = prefix + sizeof(StoreEntry) + record_bytes + (name_len ? name_len + 1 : 0);
    auto *block = static_cast<std::byte *>(std::calloc(1, total));  // zeroed, as deep_copy wants its memory
    if (!block) throw std::bad_alloc();
    std::memcpy(block + prefix - sizeof id, id.data(), sizeof id);
    auto *e = new (block + prefix) StoreEntry(f, versioned, timed);
    // Taken before the copy, so that a throw below frees the block.
    EntryRef ref(e);
    Arena in_place(block + prefix + sizeof(StoreEntry), record_bytes);
    void *copy = deep_copy(*f, rec, in_place);
    if (copy != e->record()) throw std::logic_error("store entry: the record is not where its head ends");
    if (name_len) {
        // Counted from the head, so at least 24; that leaves 0 free to mean no name.
        e->name_at_ = uint32_t(sizeof(StoreEntry) + record_bytes);
        std::memcpy(block + prefix + e->name_at_, name, name_len);
    }
    return ref;
}

size_t StoreEntry::allocation_size() const {
    size_t name_len = name_at_ ? std::strlen(name()) + 1 : 0;
    return prefix() + sizeof(StoreEntry) + deep_size(*fmt, record()) + name_len;
}

UUID_HEAD StoreEntry::head() const {
    UUID_HEAD h{};
    std::memcpy(h.uuid, uuid().data(), sizeof h.uuid);
    std::strncpy(h.name, name(), sizeof h.name - 1);
    h.type = fmt->type;
    h.subtype = fmt->subtype;
    return h;
}

void EntryRef::free_last() noexcept {
    // Worked out before the destructor runs, because prefix() reads the head's flags.
    const std::byte *block = e_->bytes() - e_->prefix();
    e_->~StoreEntry();
    std::free(const_cast<std::byte *>(block));
}

}  // namespace tb
