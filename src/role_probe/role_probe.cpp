// role_probe: prints, for each PIK request on the server, the role the request states beside
// the role the user's account holds. It enforces nothing.
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include <module_frame.h>
#include <record_kinds.h>

extern "C" {

// The two roles are printed but never compared, so a mismatch does not stop a request. A request
// without user info, or for a user with no server state record, does end here with TB_EINVAL and
// is not forwarded.
TB_EXPORT int proc_role_probe(void *sub_proc, record_GENERAL_RETURN_STRING *keyevent_cmd, void *recv_msg) {
    (void)keyevent_cmd;
    MSG_EXPAND *expand = nullptr;
    if (message_get_define_expand(recv_msg, &expand, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_USERINFO) < 0 ||
        !expand || !expand->expand)
        return TB_EINVAL;
    auto userinfo = static_cast<record_TCM_PIK_DESC_USERINFO *>(expand->expand);
    print_velkaudit("enter role_probe function!");
    // One byte longer than the 32 copied: a name that fills all 32 bytes still ends at
    // username[32], which stays zero. The lookup and the audit need that terminator.
    char username[33] = {0};
    Memcpy(username, userinfo->username, 32);
    DB_RECORD *entry = memdb_find_first(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE, "user_name", username);
    if (!entry) return TB_EINVAL;
    auto server_state = static_cast<record_USER_DEFINE_SERVER_STATE *>(entry->record);
    printf("userinfo role is %.32s server_state role is %d \n", userinfo->user_role, server_state->role);
    // strnlen stops at the field's width, so a node name that fills the field without a terminator
    // is read no further.
    std::string node(userinfo->node_name, strnlen(userinfo->node_name, sizeof userinfo->node_name));
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw out of this function.
    std::string fields = nlohmann::json{{"object", node}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    tb_audit(sub_proc, "enrollment", username, "requested", fields.c_str());
    return ex_module_sendmsg(sub_proc, recv_msg);
}

TB_EXPORT int proc_keyevent_cmd(void *sub_proc, void *recv_msg) {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&cmd), 0);
    if (ret < 0) return ret;
    if (!cmd || !cmd->name) return TB_EINVAL;
    if (Strcmp(cmd->name, "pik_gen") == 0) return proc_role_probe(sub_proc, cmd, recv_msg);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

static const struct frame_rule role_probe_rules[] = {
    {DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, proc_keyevent_cmd},
};
static const struct frame_table role_probe_table = {
    .unregistered = FRAME_FORWARD,
    FRAME_RULES(role_probe_rules),
    .no_match = FRAME_FORWARD};

FRAME_NO_INIT(role_probe)

FRAME_MODULE(role_probe, role_probe_table)

}  // extern "C"
