// The record store's index: a flat open-addressing hash table of entry pointers (linear
// probing, at most 7/8 full, backward-shift deletion, so no tombstones), one slot per key.
// Keys live in the entries; a slot keeps the key's 32-bit hash to skip most comparisons.
#pragma once

#include <cstdint>
#include <vector>

#include "store/store_entry.h"

namespace tb {

class FlatIndex {
public:
    struct Slot {
        const StoreEntry *entry = nullptr;  // null: empty
        uint32_t hash = 0;
        uint32_t group = 0;  // the user's: FieldIndex's list of entries sharing the key
    };

    // The slot whose entry `same` accepts, or null. Valid until the next add or erase.
    template <typename Same>
    Slot *find(uint32_t hash, Same same) {
        if (slots_.empty()) return nullptr;
        for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (!s.entry) return nullptr;
            if (s.hash == hash && same(s.entry)) return &s;
        }
    }
    // A new slot for a key that is not in the table yet.
    Slot &add(uint32_t hash, const StoreEntry *entry);
    void erase(Slot *slot);
    size_t size() const { return used_; }

private:
    void grow();

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
};

}  // namespace tb
