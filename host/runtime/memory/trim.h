// Giving freed memory back to the system. The allocator keeps what a burst freed (a flood of
// control clients, a purge of stored records) for reuse, in pieces between live allocations
// that it never returns on its own; after large frees the node asks it to hand back every
// whole free page.
#pragma once

#include <cstddef>

namespace tb {

// Says that about `bytes` were just freed. Once the bytes said since the last return pass
// kReturnAfter, the calling thread has the allocator return its free pages (glibc's
// malloc_trim: a few milliseconds for a heap of hundreds of megabytes). Any thread may call it.
void memory_freed(size_t bytes);

constexpr size_t kReturnAfter = size_t(16) << 20;

}  // namespace tb
