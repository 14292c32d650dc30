// attest_server: the server's key-command module. Carries out "localkeyset_gen",
// "remotekey_send" and the quote exchange, whose verify step here registers a client node's
// PCR value on its first accepted report and compares later reports with it.
#include <cstring>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include <hex_text.h>
#include <module_frame.h>
#include <record_kinds.h>

#include "../shared/keymanage.h"


namespace {

enum { PCR_BOOT = 8, PCR_DYNAMIC = 14 };

// The verdict for a report the verifier rejected. Its code is copied, except 1 and 2, which
// would read as "same" and "different": those become -1 and -2 (see record_SYSTEM_ENTITY_PCR).
int rejected_verdict(int result) { return result == 1 || result == 2 ? -result : result; }

void print_outcome(int verify_result, int pcr_index) {
    if (verify_result == 0) {
        if (pcr_index == PCR_BOOT) printf("boot pcr value registed!\n");
        else if (pcr_index == PCR_DYNAMIC) printf("dynamic measure pcr value registed!\n");
    } else if (verify_result == 1) {
        printf("pcr %d collect value is same as registered value!\n", pcr_index);
    } else if (verify_result == 2) {
        printf("pcr %d collect value is different as registered value!\n", pcr_index);
    }
}

// The verdict's audit event: which PCR of which node, and how it compared.
void audit_verdict(void *sub_proc, const record_SYSTEM_ENTITY_PCR *verdict) {
    int v = verdict->verify_result;
    nlohmann::json fields{{"object", "pcr " + std::to_string(verdict->pcr_index) + " of node " +
                                         hex_text(verdict->node_uuid, 8)}};
    if (v < 0 || v > 2) fields["reason"] = "the quote verifier's result " + std::to_string(v);
    const char *outcome = v == 0 ? "registered" : v == 1 ? "same" : v == 2 ? "different" : "rejected";
    tb_audit(sub_proc, "verdict", nullptr, outcome, fields.dump().c_str());
}

}  // namespace

static int verify_step(void *sub_proc, void *recv_msg, record_TCM_KEY_DESC_VERIFY_DESC *verify) {
    printf("attest_server: proc_keymanage_pcrquote has verify result!\n");
    DB_RECORD *stored = memdb_find(verify->object_uuid, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE);
    if (!stored) return TB_EINVAL;
    auto report = static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(stored->record);
    printf("server: get verified report, verify result is %d!\n", verify->result);
    printf("server: verified pcr value is :\n");
    if (!report->pcrComp.pcrValue || report->pcrComp.valueSize < 32) return TB_EINVAL;
    print_bin_data(report->pcrComp.pcrValue, 32, 16);

    auto pcr_collect = static_cast<record_INTEGRITY_COLLECT_PCR_MEASURE *>(
        Talloc0(sizeof(record_INTEGRITY_COLLECT_PCR_MEASURE)));
    if (!pcr_collect) return TB_ENOMEM;
    std::memcpy(pcr_collect->node_uuid, report->userinfo.node_uuid, 32);
    record_GENERAL_RETURN_STRING *pcr_choice = nullptr;
    if (message_get_record(recv_msg, reinterpret_cast<void **>(&pcr_choice), 0) < 0 || !pcr_choice)
        return TB_EINVAL;
    if (!pcr_choice->return_value) return TB_EINVAL;
    pcr_collect->pcr_index = Atoi(pcr_choice->return_value, 16);
    std::memcpy(pcr_collect->pcr_value, report->pcrComp.pcrValue, 32);

    auto pcr_verify = static_cast<record_SYSTEM_ENTITY_PCR *>(Talloc0(sizeof(record_SYSTEM_ENTITY_PCR)));
    if (!pcr_verify) return TB_ENOMEM;
    std::memcpy(pcr_verify->node_uuid, pcr_collect->node_uuid, 32);
    pcr_verify->pcr_index = pcr_collect->pcr_index;

    if (verify->result != 0) {
        printf("attest_server: if verify failed return verify fail result:\n");
        pcr_verify->verify_result = rejected_verdict(verify->result);
        audit_verdict(sub_proc, pcr_verify);
        message_add_expand_data(recv_msg, DTYPE_SYSTEM_ENTITY, SUBTYPE_SYSTEM_ENTITY_PCR, pcr_verify);
        return ex_module_sendmsg(sub_proc, recv_msg);
    }

    printf("attest_server: compute pcr_collect index:\n");
    BYTE comp_uuid[32];
    if (memdb_comp_record_uuid(pcr_collect, DTYPE_INTEGRITY_COLLECT,
                               SUBTYPE_INTEGRITY_COLLECT_PCR_MEASURE, comp_uuid) < 0) {
        printf("attest_server: compute pcr_collect index failed!:\n");
        return TB_EINVAL;
    }
    {
        // Run on several threads, the module registers a node's first value once: a report
        // that comes at the same moment is compared with it, as it would be one after another.
        static std::mutex registering;
        std::lock_guard<std::mutex> lock(registering);
        DB_RECORD *registered =
            memdb_find(comp_uuid, DTYPE_INTEGRITY_COLLECT, SUBTYPE_INTEGRITY_COLLECT_PCR_MEASURE);
        if (!registered) {
            printf("attest_server: can't find this node's pcr_collect value \n");
            DB_RECORD *entry = memdb_store(pcr_collect, DTYPE_INTEGRITY_COLLECT,
                                           SUBTYPE_INTEGRITY_COLLECT_PCR_MEASURE, nullptr);
            printf("attest_server: store pcr_collect value return %d \n", entry ? 1 : 0);
            // Nothing was registered: answering 0 ("registered") would be untrue.
            if (!entry) {
                pcr_verify->verify_result = PCR_VERDICT_NOT_RECORDED;
                print_velkaudit("attest_server: pcr %d value of node %s... could not be registered (the store failed)",
                                pcr_collect->pcr_index, hex_text(pcr_collect->node_uuid, 8).c_str());
            }
        } else {
            auto pcr_measure = static_cast<record_INTEGRITY_COLLECT_PCR_MEASURE *>(registered->record);
            pcr_verify->verify_result = std::memcmp(pcr_measure->pcr_value, pcr_collect->pcr_value, 32) == 0 ? 1 : 2;
        }
    }
    print_outcome(pcr_verify->verify_result, pcr_verify->pcr_index);
    audit_verdict(sub_proc, pcr_verify);
    message_add_expand_data(recv_msg, DTYPE_SYSTEM_ENTITY, SUBTYPE_SYSTEM_ENTITY_PCR, pcr_verify);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

static const keymanage_hooks attest_server_hooks = {"attest_server", verify_step};
KEYMANAGE_HOOKS(attest_server_hooks)

extern "C" {

// "pik_gen" is not among them: like any other name it passes on to role_probe.
static const key_command attest_server_commands[] = {
    {"localkeyset_gen", proc_keymanage_return},
    {"remotekey_send", proc_keymanage_keysend},
    {"pcrquote", proc_keymanage_pcrquote},
};

TB_EXPORT int proc_keymanage_cmd(void *sub_proc, void *recv_msg) {
    return keymanage_dispatch(sub_proc, recv_msg, attest_server_commands, 3);
}

static const struct frame_rule attest_server_rules[] = {
    {DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, proc_keymanage_cmd},
};
static const struct frame_table attest_server_table = {
    .unregistered = FRAME_DROP,
    FRAME_RULES(attest_server_rules),
    .no_match = FRAME_FORWARD};

FRAME_NO_INIT(attest_server)

FRAME_MODULE(attest_server, attest_server_table)

}  // extern "C"
