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
static const struct frame_table groupdigest_compose_table = {FRAME_DROP, groupdigest_compose_rules, 1, FRAME_DROP, nullptr, nullptr};

TB_EXPORT int groupdigest_compose_init(void *sub_proc, void *para) {
    (void)sub_proc;
    (void)para;
    return 0;
}

TB_EXPORT int groupdigest_compose_start(void *sub_proc, void *para) {
    (void)para;
    return module_frame_run(sub_proc, &groupdigest_compose_table);
}

}  // extern "C"
