// groupdigest_compose: "FIRST:unitset|unitset|..." becomes a "pcrwrite" command carrying every measured
// value of the named unit sets, in order, as "pcr_data".
#include <module_frame.h>
#include <record_kinds.h>

#include "../shared/pcr_compose.h"

namespace {
BYTE Buf[COMPOSE_BUFFER_SIZE];
}  // namespace

extern "C" {

TB_EXPORT int proc_unitset_pcr_write(void *sub_proc, void *recv_msg) {
    return compose_pcrwrite(sub_proc, recv_msg, "groupdigest_compose", Buf, lookup_unitset);
}

static const struct frame_rule groupdigest_compose_rules[] = {
    {DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, proc_unitset_pcr_write},
};
static const struct frame_table groupdigest_compose_table = {
    .unregistered = FRAME_DROP,
    FRAME_RULES(groupdigest_compose_rules),
    .no_match = FRAME_DROP};

FRAME_NO_INIT(groupdigest_compose)

FRAME_MODULE(groupdigest_compose, groupdigest_compose_table)

}  // extern "C"
