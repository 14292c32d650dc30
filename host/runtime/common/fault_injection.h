// Faults on purpose, for tests that run a road once per N and fail its Nth store write or
// allocation (as SQLite's fault simulation does). Off unless a test arms a site: then each
// place that may fail counts itself, and the Nth fails as the real failure would (a store
// write the backend refused, an allocation that threw std::bad_alloc). Disarmed, a place
// costs one relaxed load. The counts are the process's, across every node in it.
#pragma once

#include <cstdint>

namespace tb {

enum class FaultSite { StoreWrite, Allocation };

// From now on the `n`th event at `site` (1: the next) fails, once; 0 disarms it.
void arm_fault(FaultSite site, uint64_t n);
// Counts one event at `site`; true when it is the one that is to fail. Any thread.
bool fault_fires(FaultSite site);
// For a place that allocates on a module's behalf: throws std::bad_alloc, as running out of
// memory there would, when the allocation fault fires.
void allocation_point();
// Whether the fault last armed at `site` has fired (a road shorter than N leaves it unfired).
bool fault_fired(FaultSite site);

}  // namespace tb
