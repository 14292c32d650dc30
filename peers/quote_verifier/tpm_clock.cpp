/*
 * Judges the clock of a TPM quote against the one last kept for its node, and keeps the new one
 * when it passes. judge_tpm_clock holds the lock from reading the kept record to storing its
 * successor; between the two, tpm_clock_refusal may refuse the clock, and a changed reset or
 * restart count goes to record_reboot, which applies the policy set through tpm_clock_policy. A
 * refused clock changes nothing in the store.
 */
#include "tpm_clock.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include <record_kinds.h>

#include "peer_kinds.h"
#include "peer_support.h"
#include "tpm_quote_check.h"

namespace {

// Reboot events kept per node; the oldest is replaced.
constexpr int kReboots = 16;

OnReboot on_reboot = OnReboot::Compare;
// One quote's clock is judged and kept at a time, so that two of one node do not race.
std::mutex turn;

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined; high 1
// and low 5 give 4294967301.
uint64_t clock_of(const record_TCM_BANK_NODE_CLOCK &r) { return uint64_t(r.clock_high) << 32 | r.clock_low; }

record_TCM_BANK_NODE_CLOCK *kept(const BYTE *node) {
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_CLOCK, "node_uuid", node);
    return e ? static_cast<record_TCM_BANK_NODE_CLOCK *>(e->record) : nullptr;
}

// Drops every PCR value registered for the node, so that its next quote of each registers.
bool drop_registered(const BYTE *node) {
    // The result of the take is not looked at, so a PCR with nothing registered does not stop the
    // loop. A failure to form an id does, with the values of lower PCRs already gone.
    for (int i = 0; i < TCM_PCR_COUNT; i++) {
        BYTE id[32];
        if (!peer::registered_pcr_id(node, i, id)) return false;
        memdb_take(id, DTYPE_INTEGRITY_COLLECT, SUBTYPE_INTEGRITY_COLLECT_PCR_MEASURE);
    }
    return true;
}

// Works on the caller's copy of the clock record, which the caller stores afterwards. The count is
// read before it is raised, so the first reboot has seq 0 and the seventeenth, seq 16, falls in
// slot 0 again. On false the caller keeps the old counts, and the node's next accepted quote meets
// the same change once more.
bool record_reboot(const BYTE *node, record_TCM_BANK_NODE_CLOCK &now, int kind, int index) {
    record_TCM_BANK_NODE_REBOOT r{};
    std::memcpy(r.node_uuid, node, 32);
    r.seq = now.reboots;
    r.slot = now.reboots % kReboots;
    r.at = now.seen_at;
    r.kind = kind;
    r.clock_high = now.clock_high;
    r.clock_low = now.clock_low;
    r.pcr_index = index;
    r.reregistered = on_reboot == OnReboot::Reregister;
    if (r.reregistered && !drop_registered(node)) return false;
    now.reboots++;
    now.last_reboot = now.seen_at;
    print_velkaudit("quote_verifier: node %s... rebooted (a TPM %s: its %s changed, clock at %llu ms): %s",
                    peer::hex(node, 8).c_str(), kind == REBOOT_RESET ? "reset" : "restart",
                    kind == REBOOT_RESET ? "reset count" : "restart count", (unsigned long long)clock_of(now),
                    r.reregistered ? "its registered PCR values go, this boot's first quotes register them again"
                                   : "this boot's quotes are compared with the registered PCR values");
    return memdb_store(&r, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_REBOOT, nullptr) != nullptr;
}

}  // namespace

void tpm_clock_policy(OnReboot policy) { on_reboot = policy; }

// Touches no stored state; a null last_clock means there is nothing to compare with. An equal
// clock passes: after 5000 ms, 5000 is accepted and 4999 refused.
int tpm_clock_refusal(const TpmClock &c, const uint64_t *last_clock, std::string &why) {
    if (!c.safe) {
        why = "the TPM's clock is not safe: it may have reported a later time before (it lost power without an "
              "orderly shutdown)";
        return TPM_CLOCK_REFUSED;
    }
    if (last_clock && c.clock < *last_clock) {
        why = "the TPM's clock runs backwards: " + std::to_string(c.clock) + " ms, after " +
              std::to_string(*last_clock) + " ms";
        return TPM_CLOCK_REFUSED;
    }
    return 0;
}

int judge_tpm_clock(const BYTE node[32], const BYTE key_id[32], int index, const TpmClock &c, std::string &why) {
    std::lock_guard lock(turn);
    const record_TCM_BANK_NODE_CLOCK *last = kept(node);
    // Kept for another key (a key enrolled since, a TPM cleared): the counts do not compare.
    if (last && std::memcmp(last->key_id, key_id, 32) != 0) last = nullptr;
    uint64_t last_clock = last ? clock_of(*last) : 0;
    if (int refused = tpm_clock_refusal(c, last ? &last_clock : nullptr, why)) return refused;
    record_TCM_BANK_NODE_CLOCK now{};
    // Starting from the old record carries its reboot count and last reboot time forward; with no
    // record, or one of another key, they start at zero.
    if (last) now = *last;
    std::memcpy(now.node_uuid, node, 32);
    std::memcpy(now.key_id, key_id, 32);
    now.clock_high = uint32_t(c.clock >> 32);
    now.clock_low = uint32_t(c.clock);
    now.safe = c.safe;
    now.seen_at = uint32_t(std::time(nullptr));
    bool stored = true;
    // Runs while the copy still holds the old counts. When both counts changed, it is recorded
    // once, as a reset: reset 4 to 5 with restart 2 to 0 gives one REBOOT_RESET.
    if (last && (last->reset_count != c.reset_count || last->restart_count != c.restart_count))
        stored = record_reboot(node, now, last->reset_count != c.reset_count ? REBOOT_RESET : REBOOT_RESTART, index);
    if (last && (uint64_t(last->firmware_high) << 32 | last->firmware_low) != c.firmware)
        print_velkaudit("quote_verifier: node %s...'s TPM reports another firmware version", peer::hex(node, 8).c_str());
    now.reset_count = c.reset_count;
    now.restart_count = c.restart_count;
    now.firmware_high = uint32_t(c.firmware >> 32);
    now.firmware_low = uint32_t(c.firmware);
    if (stored && memdb_store(&now, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_CLOCK, nullptr)) return 0;
    why = "the node's TPM clock could not be stored";
    return PCR_VERDICT_NOT_RECORDED;
}
