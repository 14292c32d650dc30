// subject_binder: binds signed-on users to the sender identity of their client and labels
// every later message from a bound client with the user's subject label.
#include <cstring>

#include <module_frame.h>
#include <record_kinds.h>

namespace {

// An all-zero identity is what an unbound account holds; no sender may claim it.
bool is_empty_identity(const BYTE *id) { return !id || std::memcmp(id, EMPTY_UUID, 32) == 0; }

DB_RECORD *account_bound_to(const BYTE *sender) {
    if (is_empty_identity(sender)) return nullptr;
    return memdb_find_first(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE, "proc_uuid",
                            sender);
}

}  // namespace

extern "C" {

TB_EXPORT int proc_login_addrattach(void *sub_proc, void *recv_msg) {
    auto label = static_cast<record_GENERAL_RETURN_UUID *>(Talloc0(sizeof(record_GENERAL_RETURN_UUID)));
    if (!label) return TB_ENOMEM;
    record_USER_DEFINE_LOGIN *login = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&login), 0);
    if (ret < 0) return ret;
    if (!login) return TB_EINVAL;
    const BYTE *sender = message_get_sender(recv_msg);
    if (!sender) return TB_EINVAL;

    label->name = dup_str(login->user_name, 32);
    std::memcpy(label->return_value, sender, 32);

    // Any request from a sender ends its earlier binding, before the verdict is known.
    if (DB_RECORD *bound = account_bound_to(sender)) {
        auto account = static_cast<record_USER_DEFINE_SERVER_STATE *>(bound->record);
        std::memset(account->proc_uuid, 0, 32);
        memdb_store_record(bound);
    }

    ret = message_add_expand_data(recv_msg, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID, label);
    if (ret < 0) return ret;
    return ex_module_sendmsg(sub_proc, recv_msg);
}

TB_EXPORT int proc_login_addrverify(void *sub_proc, void *recv_msg) {
    record_USER_DEFINE_RETURN *result = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&result), 0);
    if (ret < 0) return ret;
    if (!result) return TB_EINVAL;

    MSG_EXPAND *expand = nullptr;
    ret = message_remove_expand(recv_msg, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID, &expand);
    if (ret < 0) return ret;
    if (!expand || !expand->expand) {
        print_velkerr("can't find addr attached!\n");
        return TB_EINVAL;
    }
    auto label = static_cast<record_GENERAL_RETURN_UUID *>(expand->expand);

    if (result->return_code == SUCCEED) {
        DB_RECORD *entry = label->name ? memdb_find_first(DTYPE_USER_DEFINE,
                                                          SUBTYPE_USER_DEFINE_SERVER_STATE,
                                                          "user_name", label->name)
                                       : nullptr;
        if (!entry) {
            print_velkerr("subject_binder: lost user %s 's proc uuid!", label->name ? label->name : "");
            return TB_EINVAL;
        }
        auto account = static_cast<record_USER_DEFINE_SERVER_STATE *>(entry->record);
        std::memcpy(account->proc_uuid, label->return_value, 32);
        memdb_store(account, DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE, nullptr);
    }
    return ex_module_sendmsg(sub_proc, recv_msg);
}

TB_EXPORT int proc_signon_clientattach(void *sub_proc, void *recv_msg) {
    DB_RECORD *bound = account_bound_to(message_get_sender(recv_msg));
    if (!bound) {
        print_velkerr("subject_binder: can't find addr!");
        return TB_EINVAL;
    }
    auto account = static_cast<record_USER_DEFINE_SERVER_STATE *>(bound->record);
    printf("find user %s in addr!\n", account->user_name ? account->user_name : "");

    DB_RECORD *label = account->user_name ? memdb_find_first(DTYPE_MAC_LABEL,
                                                             SUBTYPE_MAC_LABEL_SUBJECT,
                                                             "user_name", account->user_name)
                                          : nullptr;
    if (!label) {
        print_velkerr("subject_binder: can't find label!\n");
        return TB_EINVAL;
    }
    // The message gets a copy; the stored label stays as it is.
    int ret = message_add_expand_data(recv_msg, DTYPE_MAC_LABEL, SUBTYPE_MAC_LABEL_SUBJECT,
                                      label->record);
    if (ret < 0) return ret;
    return ex_module_sendmsg(sub_proc, recv_msg);
}

static const struct frame_rule subject_binder_rules[] = {
    {DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_LOGIN, proc_login_addrattach},
    {DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_RETURN, proc_login_addrverify},
};
static const struct frame_table subject_binder_table = {
    .unregistered = FRAME_DROP,
    FRAME_RULES(subject_binder_rules),
    .no_match = FRAME_HANDLER,
    .fallback_line = "enter user attach proc!",
    .fallback_handler = proc_signon_clientattach};

FRAME_NO_INIT(subject_binder)

FRAME_START(subject_binder, subject_binder_table)

}  // extern "C"
