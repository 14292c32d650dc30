#include "memory/arena.h"

#include <cstring>
#include <new>

namespace tb {

namespace {
constexpr size_t kAlign = 8;
constexpr size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
}  // namespace

Arena::Arena(std::byte *buffer, size_t size) : next_chunk_(0) {
    Chunk c;
    c.mem = buffer;
    c.size = size;
    chunks_.push_back(std::move(c));
}

void *Arena::alloc(size_t n) {
    size_t need = round_up(n ? n : 1);
    if (chunks_.empty() || chunks_.back().size - chunks_.back().used < need) {
        if (next_chunk_ == 0) throw std::bad_alloc();  // the caller's buffer is full
        size_t size = next_chunk_ > need ? next_chunk_ : need;
        Chunk c;
        c.owned = std::make_unique<std::byte[]>(size);  // value-initialised: zero
        c.mem = c.owned.get();
        c.size = size;
        chunks_.push_back(std::move(c));
        next_chunk_ = size * 2 > 65536 ? 65536 : size * 2;
    }
    Chunk &c = chunks_.back();
    void *p = c.mem + c.used;
    c.used += need;
    in_use_ += need;
    return p;
}

void Arena::reset() {
    if (chunks_.empty()) return;
    chunks_.resize(1);
    Chunk &first = chunks_.front();
    std::memset(first.mem, 0, first.used);
    first.used = 0;
    in_use_ = 0;
}

}  // namespace tb
