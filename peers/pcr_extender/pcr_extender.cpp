// pcr_extender: carries out "pcrwrite" on the node's software PCR bank: the first field is
// the PCR index, "pcr_data" the bytes extended, as SM3(old value || data).
#include <string>

#include <module_frame.h>
#include <record_kinds.h>

#include "peer_support.h"

namespace {

int extend(void *sub_proc, void *msg) {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&cmd), 0);
    if (!cmd || Strcmp(cmd->name, "pcrwrite") != 0) return ex_module_sendmsg(sub_proc, msg);
    int index = peer::pcr_index_of(cmd->return_value);
    MSG_EXPAND *e = nullptr;
    message_get_define_expand(msg, &e, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_BINDATA);
    auto data = e ? static_cast<record_GENERAL_RETURN_BINDATA *>(e->expand) : nullptr;
    if (index < 0 || !data || data->size < 0 || (data->size > 0 && !data->bindata)) {
        print_velkerr("pcr_extender: pcrwrite %s refused: needs a PCR index 0..23 and pcr_data",
                      cmd->return_value ? cmd->return_value : "");
        return TB_EINVAL;
    }
    BYTE before[32], after[32];
    peer::bank_read(index, before);
    std::string input(reinterpret_cast<const char *>(before), 32);
    if (data->size > 0) input.append(reinterpret_cast<const char *>(data->bindata), size_t(data->size));
    calculate_context_sm3(reinterpret_cast<const BYTE *>(input.data()), int(input.size()), after);
    if (!peer::bank_write(index, after)) return TB_EINVAL;
    printf("pcr_extender: pcr %d extended with %d bytes\n", index, data->size);
    printf("pcr_extender: pcr %d before %s\n", index, peer::hex(before, 32).c_str());
    printf("pcr_extender: pcr %d after  %s\n", index, peer::hex(after, 32).c_str());
    return ex_module_sendmsg(sub_proc, msg);
}

const struct frame_rule rules[] = {{DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, extend}};
const struct frame_table table = {FRAME_DROP, rules, 1, FRAME_FORWARD, nullptr, nullptr};

}  // namespace

extern "C" {
TB_EXPORT int pcr_extender_init(void *, void *) { return 0; }
TB_EXPORT int pcr_extender_start(void *sub_proc, void *) { return module_frame_run(sub_proc, &table); }
}
