// enroll_trigger: turns a key-state expansion on a sign-on result into a "pik_gen" command
// for its user, and stamps "remotekey_send" and nonce-bearing "pcrquote" commands.
#include <module_frame.h>
#include <record_kinds.h>

#include "../shared/instance_stamp.h"

namespace {

// The texts bind to the stamp_lines fields by position, so their order must follow the struct:
// nonce found, no nonce, already stamped, audit line, stamp created. All fields are plain strings,
// and a swapped pair would compile and print the wrong text.
const stamp_lines kLines = {
    " enroll_trigger : proc_keyevent_cmd pcrquote get random !",
    " enroll_trigger : proc_keyevent_cmd pcrquote no random data!",
    " enroll_trigger : proc_keyevent_sendkey has expand data!",
    "enter keyevent_sendkey function!",
    " enroll_trigger : proc_keyevent_sendkey create instance_info expand !",
};

}  // namespace

extern "C" {

TB_EXPORT record_MESSAGE_INSTANCE_INFO *_create_instance_info(void) {
    return stamp_for_signed_on_user();
}

// Detaches the key state, so the sign-on result travels on without it. A missing or empty
// expansion ends in an error before anything is sent.
TB_EXPORT int proc_keyevent_return(void *sub_proc, void *recv_msg) {
    printf(" enroll_trigger : proc_keyevent_return!\n");
    MSG_EXPAND *expand = nullptr;
    int ret = message_remove_expand(recv_msg, DTYPE_TRUST_MANAGE, SUBTYPE_TRUST_MANAGE_KEY_STATE, &expand);
    if (ret < 0) return ret;
    if (!expand || !expand->expand) return TB_EINVAL;
    auto key_state = static_cast<record_TRUST_MANAGE_KEY_STATE *>(expand->expand);

    auto cmd = static_cast<record_GENERAL_RETURN_STRING *>(Talloc0(sizeof(record_GENERAL_RETURN_STRING)));
    if (!cmd) return TB_ENOMEM;
    cmd->name = dup_str("pik_gen", 0);
    // A key state without a user name still leads to the command, with an empty argument.
    cmd->return_value = dup_str(key_state->user_name ? key_state->user_name : "", 32);

    // The null reference makes this a message of its own, not one derived from the sign-on result.
    void *pik_gen = message_create(DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, nullptr);
    if (!pik_gen) return TB_EINVAL;
    ret = message_add_record(pik_gen, cmd);
    if (ret < 0) return ret;
    // The command goes out ahead of the sign-on result, and the return value reports the second
    // send alone.
    ex_module_sendmsg(sub_proc, pik_gen);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

TB_EXPORT int proc_keyevent_sendkey(void *sub_proc, record_GENERAL_RETURN_STRING *keyevent_cmd,
                                    void *recv_msg) {
    return stamp_sendkey(sub_proc, keyevent_cmd, recv_msg, kLines);
}

// read_command guarantees a non-null name, which the comparisons rely on. Other commands,
// "pik_gen" among them, are passed on unchanged.
TB_EXPORT int proc_keyevent_cmd(void *sub_proc, void *recv_msg) {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    int ret = read_command(recv_msg, &cmd);
    if (ret < 0) return ret;
    if (Strcmp(cmd->name, "remotekey_send") == 0) return proc_keyevent_sendkey(sub_proc, cmd, recv_msg);
    if (Strcmp(cmd->name, "pcrquote") == 0) return stamp_pcrquote(sub_proc, recv_msg, kLines);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

static const struct frame_rule enroll_trigger_rules[] = {
    {DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_RETURN, proc_keyevent_return},
    {DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, proc_keyevent_cmd},
};
// Both fallbacks forward, since this module handles a few commands out of a stream that others
// also use.
static const struct frame_table enroll_trigger_table = {
    .unregistered = FRAME_FORWARD,
    FRAME_RULES(enroll_trigger_rules),
    .no_match = FRAME_FORWARD};

FRAME_NO_INIT(enroll_trigger)

FRAME_MODULE(enroll_trigger, enroll_trigger_table)

}  // extern "C"
