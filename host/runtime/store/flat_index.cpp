#include "store/flat_index.h"

#include <utility>

namespace tb {

FlatIndex::Slot &FlatIndex::add(uint32_t hash, const StoreEntry *entry) {
    if ((used_ + 1) * 8 > slots_.size() * 7) grow();
    size_t i = hash & mask_;
    while (slots_[i].entry) i = (i + 1) & mask_;
    slots_[i] = {entry, hash, 0};
    used_++;
    return slots_[i];
}

void FlatIndex::erase(Slot *slot) {
    size_t hole = size_t(slot - slots_.data());
    // Pull back every later slot of the run whose home is not between the hole and it, so a
    // probe from any home still reaches its key without crossing an empty slot.
    for (size_t j = (hole + 1) & mask_; slots_[j].entry; j = (j + 1) & mask_) {
        size_t home = slots_[j].hash & mask_;
        if (((j - home) & mask_) >= ((j - hole) & mask_)) {
            slots_[hole] = slots_[j];
            hole = j;
        }
    }
    slots_[hole] = Slot{};
    used_--;
}

void FlatIndex::grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 16 : slots_.size() * 2));
    mask_ = slots_.size() - 1;
    for (const Slot &s : old) {
        if (!s.entry) continue;
        size_t i = s.hash & mask_;
        while (slots_[i].entry) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

}  // namespace tb
