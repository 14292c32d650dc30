// Where a thread's walk through one kind of the record store is (memdb_get_next_record).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tb {

struct WalkPosition {
    size_t pos = 0;      // the next place in the kind's insertion order
    uint64_t epoch = 0;  // which compaction of that order `pos` counts in
};

}  // namespace tb
