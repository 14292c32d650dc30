// ruledigest_compose: "FIRST:policy|policy|..." becomes a "pcrwrite" command carrying the
// named policy digests, in order, as "pcr_data".
#include <cstring>

#include <module_frame.h>
#include <record_kinds.h>

#include "../shared/pcr_compose.h"

namespace {

// One buffer for the whole module, not one per call. compose_pcrwrite receives it together with
// lookup_policy, which appends digests to it.
BYTE Buf[COMPOSE_BUFFER_SIZE];

// Appends one 32-byte digest at buf + *size and then advances *size, so successive names end up
// back to back in call order. On failure neither the buffer nor *size has changed.
int lookup_policy(const char *module, const char *name, BYTE *buf, int *size, int capacity) {
    DB_RECORD *found = memdb_find_first(DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID, "name", name);
    if (!found) {
        print_velkerr("ruledigest_compose: can't find policy %s", name);
        return TB_EINVAL;
    }
    // Tests the room left before copying. With a capacity of 100, digests fit at sizes 0, 32 and
    // 64; at 96 only 4 bytes remain and the policy is refused.
    if (capacity - *size < 32) {
        print_velkerr("%s: policy %s does not fit in %d bytes", module, name, capacity);
        return TB_EINVAL;
    }
    std::memcpy(buf + *size, static_cast<record_GENERAL_RETURN_UUID *>(found->record)->return_value, 32);
    *size += 32;
    return 0;
}

}  // namespace

extern "C" {

TB_EXPORT int proc_pcr_write(void *sub_proc, void *recv_msg) {
    return compose_pcrwrite(sub_proc, recv_msg, "ruledigest_compose", Buf, lookup_policy);
}

static const struct frame_rule ruledigest_compose_rules[] = {
    {DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, proc_pcr_write},
};
static const struct frame_table ruledigest_compose_table = {
    .unregistered = FRAME_DROP,
    FRAME_RULES(ruledigest_compose_rules),
    .no_match = FRAME_DROP};

FRAME_NO_INIT(ruledigest_compose)

FRAME_MODULE(ruledigest_compose, ruledigest_compose_table)

}  // extern "C"
