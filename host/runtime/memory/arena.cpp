/*
 * Hands out zeroed memory by advancing an offset in the newest chunk, adding a chunk when it runs
 * short; reset drops the added chunks and zeroes the first for reuse.
 */
#include "memory/arena.h"

#include <cstring>
#include <new>

#include "memory/trim.h"

namespace tb {

namespace {
constexpr size_t kAlign = 8;
constexpr size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
}  // namespace

Arena::Arena(std::byte *buffer, size_t size) : next_chunk_(0) {
    first_.mem = buffer;
    first_.size = size;
}

void *Arena::alloc(size_t n) {
    size_t need = round_up(n ? n : 1);
    if (!first_.mem || last().size - last().used < need) {
        if (next_chunk_ == 0) throw std::bad_alloc();  // the caller's buffer is full
        // With next_chunk_ at 256, a request for 300 bytes needs 304, gets a chunk of 304 and sets
        // next_chunk_ to 608.
        size_t size = next_chunk_ > need ? next_chunk_ : need;
        Chunk c;
        c.owned = std::make_unique<std::byte[]>(size);  // value-initialised: zero
        c.mem = c.owned.get();
        c.size = size;
        if (!first_.mem) first_ = std::move(c);
        else more_.push_back(std::move(c));
        next_chunk_ = size * 2 > 65536 ? 65536 : size * 2;
    }
    Chunk &c = last();
    void *p = c.mem + c.used;
    c.used += need;
    in_use_ += need;
    return p;
}

void Arena::reset() {
    if (!first_.mem) return;
    size_t freed = 0;
    for (const Chunk &c : more_) freed += c.size;
    more_.clear();
    if (freed) memory_freed(freed);  // a large message's scratch, say
    // alloc does not clear what it returns, so the used part must be zero again here.
    std::memset(first_.mem, 0, first_.used);
    first_.used = 0;
    in_use_ = 0;
}

}  // namespace tb
