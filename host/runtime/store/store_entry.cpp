#include "store/store_entry.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "formats/walker.h"
#include "memory/arena.h"

namespace tb {

static_assert(sizeof(StoreEntry) % 8 == 0, "the record after the head must be 8-byte aligned");

EntryRef StoreEntry::make(const Format *f, const void *rec, const Uuid &id, const char *name) {
    size_t record_bytes = deep_size(*f, rec);
    size_t name_len = name ? strnlen(name, sizeof(UUID_HEAD::name) - 1) : 0;
    size_t total = sizeof(StoreEntry) + record_bytes + sizeof id + (name_len ? name_len + 1 : 0);
    void *block = std::calloc(1, total);  // zeroed, as deep_copy wants its memory
    if (!block) throw std::bad_alloc();
    auto *e = new (block) StoreEntry(f);
    EntryRef ref(e);
    auto *bytes = static_cast<std::byte *>(block);
    Arena in_place(bytes + sizeof(StoreEntry), record_bytes);
    void *copy = deep_copy(*f, rec, in_place);
    if (copy != e->record()) throw std::logic_error("store entry: the record is not where its head ends");
    e->uuid_at_ = uint32_t(sizeof(StoreEntry) + record_bytes);
    std::memcpy(bytes + e->uuid_at_, id.data(), sizeof id);
    if (name_len) {
        e->name_at_ = uint32_t(e->uuid_at_ + sizeof id);
        std::memcpy(bytes + e->name_at_, name, name_len);
    }
    return ref;
}

UUID_HEAD StoreEntry::head() const {
    UUID_HEAD h{};
    std::memcpy(h.uuid, uuid().data(), sizeof h.uuid);
    std::strncpy(h.name, name(), sizeof h.name - 1);
    h.type = fmt->type;
    h.subtype = fmt->subtype;
    return h;
}

void EntryRef::release() noexcept {
    if (e_ && e_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        e_->~StoreEntry();
        std::free(const_cast<StoreEntry *>(e_));
    }
    e_ = nullptr;
}

}  // namespace tb
