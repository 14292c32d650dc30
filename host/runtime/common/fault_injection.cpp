/*
 * Counts events down at two process-wide sites and reports the one that reaches zero; arming sets
 * a site's count, and each event then takes one off atomically.
 */
#include "common/fault_injection.h"

#include <atomic>
#include <new>

namespace tb {
namespace {

struct Site {
    std::atomic<uint64_t> countdown{0};  // events until the failing one; 0: disarmed
    std::atomic<bool> fired{false};
};

Site sites[2];

Site &site_of(FaultSite s) { return sites[s == FaultSite::StoreWrite ? 0 : 1]; }

}  // namespace

void arm_fault(FaultSite site, uint64_t n) {
    Site &s = site_of(site);
    // Cleared before the count is set, so the new fault's own firing is not wiped out.
    s.fired.store(false, std::memory_order_relaxed);
    s.countdown.store(n, std::memory_order_seq_cst);
}

bool fault_fires(FaultSite site) {
    Site &s = site_of(site);
    uint64_t left = s.countdown.load(std::memory_order_relaxed);
    while (left > 0) {
        // A failed exchange reloads `left`, and only one thread can take 1 to 0.
        if (s.countdown.compare_exchange_weak(left, left - 1, std::memory_order_seq_cst)) {
            if (left != 1) return false;
            s.fired.store(true, std::memory_order_seq_cst);
            return true;
        }
    }
    return false;
}

void allocation_point() {
    if (fault_fires(FaultSite::Allocation)) throw std::bad_alloc();
}

bool fault_fired(FaultSite site) { return site_of(site).fired.load(std::memory_order_seq_cst); }

}  // namespace tb
