// Bump allocator for records and scratch memory: many small zeroed blocks, freed together.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tb {

class Arena {
public:
    // `first_chunk` sizes the first block; a record copy measures itself and fits in one.
    explicit Arena(size_t first_chunk = 256) : next_chunk_(first_chunk ? first_chunk : 64) {}
    // Allocates from `buffer` alone (`size` zero bytes the caller owns and keeps for as long as
    // what was allocated is used); asking for more than fits throws std::bad_alloc. For a copy
    // measured with deep_size beforehand, laid out in its owner's own allocation.
    Arena(std::byte *buffer, size_t size);
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    // n zero bytes, 8-byte aligned, valid until reset() or destruction. Never null; throws
    // std::bad_alloc when memory runs out (callers at the C boundary convert it).
    void *alloc(size_t n);

    // Frees everything but keeps the first block for reuse.
    void reset();

    size_t bytes_in_use() const { return in_use_; }

private:
    struct Chunk {
        std::unique_ptr<std::byte[]> owned;  // null for a caller's buffer
        std::byte *mem = nullptr;            // null: no block yet
        size_t size = 0;
        size_t used = 0;
    };
    Chunk &last() { return more_.empty() ? first_ : more_.back(); }
    // The first block in place and the rest beside it: a record's copy fits in its first
    // block, so a message's record costs one allocation for its memory and none for a list.
    Chunk first_;
    std::vector<Chunk> more_;
    size_t next_chunk_;  // 0: the caller's buffer only
    size_t in_use_ = 0;
};

}  // namespace tb
