// attest_client: the client's key-command module. Takes a stamped sign-on result's user into
// the process, carries out "localkeyset_gen", "pik_gen", "remotekey_send" and the quote
// exchange, whose verify step here lists the named policy digests.
#include <cstring>

#include <module_frame.h>
#include <record_kinds.h>

#include "../shared/keymanage.h"


// Finds the stored quote report by the uuid in the verify result, prints its PCR value and the
// policy digests held in the memory database, then attaches a "policy_choice" record to the
// received message and sends that on. Without a stored report it returns TB_EINVAL and nothing is
// sent.
static int verify_step(void *sub_proc, void *recv_msg, record_TCM_KEY_DESC_VERIFY_DESC *verify) {
    printf("attest_client: proc_keymanage_pcrquote has verify result!\n");
    DB_RECORD *stored = memdb_find(verify->object_uuid, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE);
    if (!stored) return TB_EINVAL;
    auto report = static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(stored->record);
    printf("server: get verified report, verify result is %d!\n", verify->result);
    // The print below reads 32 bytes, so a missing or shorter value has to end the step here.
    if (!report->pcrComp.pcrValue || report->pcrComp.valueSize < 32) return TB_EINVAL;
    print_bin_data(report->pcrComp.pcrValue, 32, 16);
    printf("server: verified pcr value is :\n");

    // With no such records the loop body does not run and the step goes on to the choice.
    for (void *rec = memdb_get_first_record(DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID); rec;
         rec = memdb_get_next_record(DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID)) {
        auto policy = static_cast<record_GENERAL_RETURN_UUID *>(rec);
        printf("policy name : %s value :", policy->name ? policy->name : "");
        // The text so far has no newline, so a line-buffered stdout could hold it back; the flush
        // puts the name out before the digest is printed.
        fflush(stdout);
        print_bin_data(policy->return_value, 32, 16);
    }

    // No rule chooses a policy yet: the choice is the empty name.
    char solve_result[64];
    std::memset(solve_result, 0, sizeof solve_result);
    printf("solve result: %s\n", solve_result);

    // The record travels on with the message after this function returns, so it and its strings
    // are allocated rather than taken from the stack, where solve_result lives.
    auto choice = static_cast<record_GENERAL_RETURN_STRING *>(Talloc0(sizeof(record_GENERAL_RETURN_STRING)));
    if (!choice) return TB_ENOMEM;
    choice->name = dup_str("policy_choice", 0);
    choice->return_value = dup_str(solve_result, 0);
    message_add_expand_data(recv_msg, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, choice);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

// verify_step is static; the shared key-command code reaches it through this table.
static const keymanage_hooks attest_client_hooks = {"attest_client", verify_step};
KEYMANAGE_HOOKS(attest_client_hooks)

extern "C" {

// Puts the user name of a sign-on result into the process's shared data, then sends the message
// on. Each earlier return leaves the shared name as it was and does not forward the message.
TB_EXPORT int proc_keymanage_userset(void *sub_proc, void *recv_msg) {
    print_velkaudit("attest_client: enter attest_client userset function!");
    MSG_EXPAND *expand = nullptr;
    int ret = message_get_define_expand(recv_msg, &expand, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO);
    if (ret < 0) return ret;
    if (!expand) return TB_ENOMEM;
    if (!expand->expand) return TB_EINVAL;
    auto info = static_cast<record_MESSAGE_INSTANCE_INFO *>(expand->expand);
    // This has to stay ahead of the write below: a result whose stamp is not this node's must not
    // set the user here.
    if (!stamp_is_this_node(info)) return TB_EINVAL;
    print_velkaudit("user name is %.32s!", info->user_name);
    // A name may fill all 32 bytes with no terminator; the 33rd byte, left zero, ends the string
    // in that case.
    char name[33] = {0};
    std::memcpy(name, info->user_name, 32);
    proc_share_data_setvalue("user_name", name);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

// Makes no key itself: it copies the user name and node uuid from the message's instance info into
// a USERINFO record, attaches that and sends the message on. The command argument is unused, but
// the handlers in the command table share this signature.
TB_EXPORT int proc_keymanage_pikgen(void *sub_proc, record_GENERAL_RETURN_STRING *keymanage_cmd,
                                    void *recv_msg) {
    (void)keymanage_cmd;
    print_velkaudit("enter keymanage_pikgen function!");
    record_MESSAGE_INSTANCE_INFO *info = nullptr;
    int ret = take_instance_info(recv_msg, &info);
    if (ret < 0) return ret;
    auto userinfo = static_cast<record_TCM_PIK_DESC_USERINFO *>(Talloc0(sizeof(record_TCM_PIK_DESC_USERINFO)));
    if (!userinfo) return TB_ENOMEM;
    std::memcpy(userinfo->username, info->user_name, 32);
    std::memcpy(userinfo->node_uuid, info->node_uuid, 32);
    // A failed attach returns here, so the message never goes on without its user info.
    ret = message_add_expand_data(recv_msg, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_USERINFO, userinfo);
    if (ret < 0) return ret;
    return ex_module_sendmsg(sub_proc, recv_msg);
}

static const key_command attest_client_commands[] = {
    {"localkeyset_gen", proc_keymanage_return},
    {"pik_gen", proc_keymanage_pikgen},
    {"remotekey_send", proc_keymanage_keysend},
    {"pcrquote", proc_keymanage_pcrquote},
};

// The 4 is the number of rows in attest_client_commands and must change with the table.
TB_EXPORT int proc_keymanage_cmd(void *sub_proc, void *recv_msg) {
    return keymanage_dispatch(sub_proc, recv_msg, attest_client_commands, 4);
}

// Sign-on results go to the user step and string records to the command table; the two meet only
// in the process's shared data and the messages.
static const struct frame_rule attest_client_rules[] = {
    {DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_RETURN, proc_keymanage_userset},
    {DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, proc_keymanage_cmd},
};
static const struct frame_table attest_client_table = {
    .unregistered = FRAME_DROP,
    FRAME_RULES(attest_client_rules),
    .no_match = FRAME_FORWARD};

FRAME_NO_INIT(attest_client)

FRAME_MODULE(attest_client, attest_client_table)

}  // extern "C"
