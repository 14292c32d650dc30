// origin_stamp: marks successful sign-on results and "pik_gen", "remotekey_send" and
// nonce-bearing "pcrquote" commands with the instance info of the process, node and user.
#include <module_frame.h>
#include <record_kinds.h>

#include "../shared/instance_stamp.h"

namespace {

// Filled by position: the order has to match the fields of stamp_lines, because the compiler
// cannot tell one string from another.
const stamp_lines kLines = {
    " origin_stamp : proc_key_info_cmd pcrquote get random !",
    " origin_stamp : proc_key_info_cmd pcrquote no random data!",
    " origin_stamp : proc_key_info_sendkey has expand data!",
    "enter key_info_sendkey function!",
    " origin_stamp : proc_key_info_sendkey create instance_info expand !",
};

}  // namespace

extern "C" {

TB_EXPORT record_MESSAGE_INSTANCE_INFO *_create_instance_info(void) {
    return stamp_for_signed_on_user();
}

// Stamps the message in place and sends the same message on. A result whose code is not SUCCEED
// ends with TB_EINVAL and is not forwarded from here. There is no test for an earlier stamp,
// unlike in the command handlers below.
TB_EXPORT int proc_key_info_return(void *sub_proc, void *recv_msg) {
    record_USER_DEFINE_RETURN *result = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&result), 0);
    if (ret < 0) return ret;
    if (!result || result->return_code != SUCCEED) return TB_EINVAL;
    auto info = static_cast<record_MESSAGE_INSTANCE_INFO *>(Talloc0(sizeof(record_MESSAGE_INSTANCE_INFO)));
    if (!info) return TB_ENOMEM;
    printf(" origin_stamp : proc_key_info_return!\n");
    fill_signed_on_stamp(info);
    ret = message_add_expand_data(recv_msg, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO, info);
    if (ret < 0) return ret;
    return ex_module_sendmsg(sub_proc, recv_msg);
}

TB_EXPORT int proc_key_info_sendkey(void *sub_proc, record_GENERAL_RETURN_STRING *key_info_cmd,
                                    void *recv_msg) {
    return stamp_sendkey(sub_proc, key_info_cmd, recv_msg, kLines);
}

// Differs from the other stamping paths in whose name it records: the user comes from the
// command's argument, not from the client state of this process. A message that already carries a
// stamp keeps it and is forwarded as it came.
TB_EXPORT int proc_key_info_pikgen(void *sub_proc, record_GENERAL_RETURN_STRING *key_info_cmd,
                                   void *recv_msg) {
    MSG_EXPAND *stamp = nullptr;
    // A negative result means the lookup failed; success with a null stamp means that no stamp is
    // attached yet. The two must stay apart, or a failed lookup would be answered with a second
    // stamp.
    if (message_get_define_expand(recv_msg, &stamp, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO) < 0)
        return TB_EINVAL;
    if (stamp) {
        print_velkerr(" origin_stamp : proc_key_info_pikgen has expand data!\n");
        return ex_module_sendmsg(sub_proc, recv_msg);
    }
    // The user is the command's argument; a command that names none is refused.
    if (!key_info_cmd->return_value) return TB_EINVAL;
    auto info = static_cast<record_MESSAGE_INSTANCE_INFO *>(Talloc0(sizeof(record_MESSAGE_INSTANCE_INFO)));
    if (!info) return TB_ENOMEM;
    proc_share_data_getvalue("proc_name", info->proc_name);
    // The argument is limited to 32 bytes, the same limit fill_signed_on_stamp uses. An empty
    // argument passes the check above, which refuses null alone.
    Strncpy(info->user_name, key_info_cmd->return_value, 32);
    proc_share_data_getvalue("uuid", info->node_uuid);
    int ret = message_add_expand_data(recv_msg, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO, info);
    if (ret < 0) return ret;
    return ex_module_sendmsg(sub_proc, recv_msg);
}

// Picks the stamping path by command name, after read_command has made sure there is one. A name
// that matches none of the three leaves the message untouched and forwarded.
TB_EXPORT int proc_key_info_cmd(void *sub_proc, void *recv_msg) {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    int ret = read_command(recv_msg, &cmd);
    if (ret < 0) return ret;
    if (Strcmp(cmd->name, "remotekey_send") == 0) return proc_key_info_sendkey(sub_proc, cmd, recv_msg);
    if (Strcmp(cmd->name, "pik_gen") == 0) return proc_key_info_pikgen(sub_proc, cmd, recv_msg);
    if (Strcmp(cmd->name, "pcrquote") == 0) return stamp_pcrquote(sub_proc, recv_msg, kLines);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

static const struct frame_rule origin_stamp_rules[] = {
    {DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_RETURN, proc_key_info_return},
    {DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, proc_key_info_cmd},
};
// Forwarding is the fallback in both cases, so records without a rule here are not held back by
// this module.
static const struct frame_table origin_stamp_table = {
    .unregistered = FRAME_FORWARD,
    FRAME_RULES(origin_stamp_rules),
    .no_match = FRAME_FORWARD};

FRAME_NO_INIT(origin_stamp)

FRAME_MODULE(origin_stamp, origin_stamp_table)

}  // extern "C"
