/*
 * Builds instance stamps and attaches them to command messages. A handler first calls read_command
 * to get a named command, then passes the message to stamp_sendkey or stamp_pcrquote. Both look
 * for an existing stamp before making one through stamp_for_signed_on_user, so the first stamp on
 * a message is kept. The user name comes from client state shared within the process, which
 * another module may publish while this code runs.
 */
#include "instance_stamp.h"

#include <cstddef>
#include <cstdio>

#include <trustbus/host.h>

namespace {

// signon_client publishes the user name with a release store; pair it with an acquire load.
const char *signed_on_user_name() {
    auto state = static_cast<record_USER_DEFINE_CLIENT_STATE *>(proc_share_data_getpointer());
    if (!state) return nullptr;
    void *field = reinterpret_cast<char *>(state) + offsetof(record_USER_DEFINE_CLIENT_STATE, user_name);
    // The acquire load makes the characters written before the pointer was published visible along
    // with it. A plain read could yield the new pointer but stale text.
    return __atomic_load_n(static_cast<char **>(field), __ATOMIC_ACQUIRE);
}

}  // namespace

void fill_signed_on_stamp(record_MESSAGE_INSTANCE_INFO *info) {
    proc_share_data_getvalue("proc_name", info->proc_name);
    Strncpy(info->user_name, signed_on_user_name(), 32);
    proc_share_data_getvalue("uuid", info->node_uuid);
}

record_MESSAGE_INSTANCE_INFO *stamp_for_signed_on_user() {
    auto info = static_cast<record_MESSAGE_INSTANCE_INFO *>(Talloc0(sizeof(record_MESSAGE_INSTANCE_INFO)));
    if (info) fill_signed_on_stamp(info);
    return info;
}

int read_command(void *recv_msg, record_GENERAL_RETURN_STRING **cmd) {
    *cmd = nullptr;
    // The pointer was cleared first, so a call that succeeds without delivering a record is still
    // caught by the null test below.
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(cmd), 0);
    if (ret < 0) return ret;
    if (!*cmd || !(*cmd)->name) return TB_EINVAL;
    return 0;
}

int stamp_sendkey(void *sub_proc, record_GENERAL_RETURN_STRING *cmd, void *recv_msg,
                  const stamp_lines &lines) {
    MSG_EXPAND *stamp = nullptr;
    if (message_get_define_expand(recv_msg, &stamp, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO) < 0)
        return TB_EINVAL;
    if (stamp) {
        printf("%s\n", lines.sendkey_has_expand);
        return ex_module_sendmsg(sub_proc, recv_msg);
    }
    print_velkaudit("%s", lines.sendkey_audit);
    record_MESSAGE_INSTANCE_INFO *info = stamp_for_signed_on_user();
    if (!info) return TB_ENOMEM;
    void *fresh = message_create(DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, nullptr);
    if (!fresh) return TB_EINVAL;
    // The new message is given the same command record pointer that the received message supplied,
    // not a duplicate made here.
    int ret = message_add_record(fresh, cmd);
    if (ret < 0) return ret;
    ret = message_add_expand_data(fresh, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO, info);
    if (ret < 0) return ret;
    printf("%s\n", lines.sendkey_created);
    return ex_module_sendmsg(sub_proc, fresh);
}

// The lookup results are ignored and the null-initialised pointers decide: a failed nonce lookup
// counts as no nonce. If no stamp can be allocated, the message still goes on, unstamped.
int stamp_pcrquote(void *sub_proc, void *recv_msg, const stamp_lines &lines) {
    MSG_EXPAND *nonce = nullptr;
    message_get_define_expand(recv_msg, &nonce, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID);
    if (nonce) {
        printf("%s\n", lines.pcrquote_random);
        MSG_EXPAND *stamp = nullptr;
        message_get_define_expand(recv_msg, &stamp, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO);
        if (!stamp) {
            record_MESSAGE_INSTANCE_INFO *info = stamp_for_signed_on_user();
            if (info)
                message_add_expand_data(recv_msg, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO, info);
        }
    } else {
        printf("%s\n", lines.pcrquote_no_random);
    }
    return ex_module_sendmsg(sub_proc, recv_msg);
}
