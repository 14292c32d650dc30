// pcr_extender: carries out "pcrwrite" on the node's software PCR bank: the first field is
// the PCR index, "pcr_data" the bytes extended, as SM3(old value || data). With the tpm2
// backend it extends the node's TPM instead, with pcr_data as a TPM event (docs/tpm.md).
// para: {"backend": "software" | "tpm2", "tcti": "..."}.
#include <string>

#include <module_frame.h>
#include <record_kinds.h>

#include "peer_support.h"
#include "tpm2_device.h"

namespace {

std::optional<peer::tpm2::Device> tpm;  // the tpm2 backend's TPM; none for the software bank

bool extend_software_bank(int index, const record_GENERAL_RETURN_BINDATA &data, BYTE before[32], BYTE after[32]) {
    peer::bank_read(index, before);
    std::string input(reinterpret_cast<const char *>(before), 32);
    if (data.size > 0) input.append(reinterpret_cast<const char *>(data.bindata), size_t(data.size));
    calculate_context_sm3(reinterpret_cast<const BYTE *>(input.data()), int(input.size()), after);
    return peer::bank_write(index, after);
}

bool extend_tpm(int index, const record_GENERAL_RETURN_BINDATA &data, BYTE before[32], BYTE after[32]) {
    std::string error;
    bool ok = tpm->read_pcr(index, before, error) && tpm->extend(index, data.bindata, size_t(data.size), error) &&
              tpm->read_pcr(index, after, error);
    if (!ok) print_velkerr("pcr_extender: pcrwrite on pcr %d of the TPM failed: %s", index, error.c_str());
    return ok;
}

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
    if (!(tpm ? extend_tpm : extend_software_bank)(index, *data, before, after)) return TB_EINVAL;
    printf("pcr_extender: pcr %d extended with %d bytes\n", index, data->size);
    printf("pcr_extender: pcr %d before %s\n", index, peer::hex(before, 32).c_str());
    printf("pcr_extender: pcr %d after  %s\n", index, peer::hex(after, 32).c_str());
    return ex_module_sendmsg(sub_proc, msg);
}

const struct frame_rule rules[] = {{DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, extend}};
const struct frame_table table = PEER_FRAME_TABLE(rules);

}  // namespace

extern "C" {
// What init reads of the para, without opening the TPM: `trustbusd check`.
TB_EXPORT int pcr_extender_check(void *, void *para) {
    nlohmann::json p = peer::para_of(para);
    if (!peer::para_known(p, "pcr_extender", {"backend", "tcti"})) return TB_EINVAL;
    if (std::string why = peer::tpm2::backend_para_problem(p); !why.empty()) {
        print_velkerr("pcr_extender: %s", why.c_str());
        return TB_EINVAL;
    }
    return 0;
}
TB_EXPORT int pcr_extender_init(void *, void *para) {
    nlohmann::json p = peer::para_of(para);
    if (!peer::para_known(p, "pcr_extender", {"backend", "tcti"})) return TB_EINVAL;
    peer::tpm2::Backend backend = peer::tpm2::backend_of(p);
    if (!backend.error.empty()) {
        print_velkerr("pcr_extender: %s", backend.error.c_str());
        return TB_EINVAL;
    }
    tpm = backend.tpm;
    if (tpm) printf("pcr_extender: tpm2 backend, %s bank\n", peer::tpm2::hash_name(tpm->bank()).c_str());
    return 0;
}
FRAME_START(pcr_extender, table)
}
