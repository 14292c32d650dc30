// subject_binder: binds signed-on users to the sender identity of their client and labels
// every later message from a bound client with the user's subject label.
//
// A binding is written twice: into the account (`proc_uuid`, what the other modules read) and
// into the node's binding record (record_USER_DEFINE_NODE_BINDING), whose identifier is the
// node's, so that binding another account to a node replaces the earlier binding in one write,
// on this server and on every server sharing its store. The accounts bound to a node are the
// ones whose `proc_uuid` names it; of them the node record's account is the one (the others are
// left over from a binding that lost a race on another server and stay unused until cleared).
//
// On one server every change of a node's bindings (ending them at a request, binding at a
// success) holds that node's lock, and a success is sent on before the lock is let go: the
// client hears its results in the order the bindings were made, so the account bound is the
// last one it heard of, and exactly one account names the node.
//
// A binding is acknowledged only once it is durable: when a write fails, the success is
// answered as INVALID, with the audit outcome "not_stored" (docs/passwords.md).
#include <module_frame.h>
#include <record_kinds.h>

#include <cstring>
#include <mutex>

namespace {

// Accounts a node's clearing walks at most: far more than a node is ever bound to, which is
// one (a few after a race between servers).
constexpr int kMaxBoundAccounts = 1024;

// An all-zero identity is what an unbound account holds; no sender may claim it.
bool is_empty_identity(const BYTE *id) { return !id || std::memcmp(id, EMPTY_UUID, 32) == 0; }

// Changes of the bindings of nodes whose identity falls on one stripe are serialised. The
// send at the end of a binding may run the next step on this thread, so a stripe is taken
// again by its holder.
std::recursive_mutex &lock_of(const BYTE *node) {
    static std::recursive_mutex stripes[64];
    return stripes[node[0] % 64];
}

record_USER_DEFINE_SERVER_STATE *account_of(DB_RECORD *entry) {
    return entry ? static_cast<record_USER_DEFINE_SERVER_STATE *>(entry->record) : nullptr;
}

DB_RECORD *account_named(const char *user_name) {
    return user_name ? memdb_find_first(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE,
                                        "user_name", user_name)
                     : nullptr;
}

// The node's binding record, or null.
record_USER_DEFINE_NODE_BINDING *node_binding(const BYTE *node) {
    record_USER_DEFINE_NODE_BINDING key{};
    std::memcpy(key.node_uuid, node, 32);
    BYTE id[32];
    if (memdb_comp_record_uuid(&key, DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_NODE_BINDING, id) < 0)
        return nullptr;
    DB_RECORD *e = memdb_find(id, DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_NODE_BINDING);
    return e ? static_cast<record_USER_DEFINE_NODE_BINDING *>(e->record) : nullptr;
}

DB_RECORD *account_bound_to(const BYTE *sender) {
    if (is_empty_identity(sender)) return nullptr;
    DB_RECORD *first =
        memdb_find_first(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE, "proc_uuid", sender);
    if (!first) return nullptr;
    // Of several accounts naming the node (left by a race between servers), the node record's.
    record_USER_DEFINE_NODE_BINDING *binding = node_binding(sender);
    const char *first_name = account_of(first)->user_name;
    if (binding && binding->user_name && first_name &&
        std::strcmp(binding->user_name, first_name) != 0) {
        DB_RECORD *named = account_named(binding->user_name);
        if (named && std::memcmp(account_of(named)->proc_uuid, sender, 32) == 0) return named;
    }
    return first;
}

// Ends every binding of `node`: no account names it afterwards. False when a write failed
// (one error line from the store says why); what was cleared before it stays cleared.
// REQUIRES: lock_of(node) held.
bool clear_bindings(const BYTE *node) {
    for (int i = 0; i < kMaxBoundAccounts; i++) {
        DB_RECORD *bound = memdb_find_first(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE,
                                            "proc_uuid", node);
        if (!bound) return true;
        std::memset(account_of(bound)->proc_uuid, 0, 32);
        if (memdb_store_record(bound) != 0) return false;
    }
    print_velkerr("subject_binder: more than %d accounts stay bound to one node",
                  kMaxBoundAccounts);
    return false;
}

// Binds `entry`'s account to `node` and to no other, and the node to it alone. The node record
// goes first: until the account names the node too, the node is bound to nobody, so a write
// that fails on the way leaves no binding the client was not told of. The empty identity
// binds nothing: the account is only stored as bound to nobody. False when a write failed.
// REQUIRES: lock_of(node) held.
bool bind(DB_RECORD *entry, const BYTE *node) {
    record_USER_DEFINE_SERVER_STATE *account = account_of(entry);
    if (!is_empty_identity(node)) {
        if (!clear_bindings(node)) return false;
        record_USER_DEFINE_NODE_BINDING binding{};
        std::memcpy(binding.node_uuid, node, 32);
        binding.user_name = account->user_name;
        if (!memdb_store(&binding, DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_NODE_BINDING, nullptr))
            return false;
        // Looked up again: clearing may have stored this very account (bound to the node).
        account = account_of(account_named(binding.user_name));
        if (!account) return false;
    }
    std::memcpy(account->proc_uuid, node, 32);
    return memdb_store(account, DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE, nullptr) !=
           nullptr;
}

// The sign-on result `recv_msg` turned into a failure: the password was right, but `user`'s
// binding was not stored. A new message on the result's road, audited as "not_stored".
int answer_not_stored(void *sub_proc, void *recv_msg, const char *user) {
    record_USER_DEFINE_RETURN failed{INVALID, const_cast<char *>(SIGNON_NOT_RECORDED_INFO)};
    void *reply = message_create(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_RETURN, recv_msg);
    if (!reply) return TB_EINVAL;
    int ret = message_add_record(reply, &failed);
    if (ret < 0) return ret;
    tb_audit(sub_proc, "signon", user ? user : "", "not_stored", nullptr);
    return ex_module_sendmsg(sub_proc, reply);
}

}  // namespace

extern "C" {

TB_EXPORT int proc_login_addrattach(void *sub_proc, void *recv_msg) {
    auto label =
        static_cast<record_GENERAL_RETURN_UUID *>(Talloc0(sizeof(record_GENERAL_RETURN_UUID)));
    if (!label) return TB_ENOMEM;
    record_USER_DEFINE_LOGIN *login = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&login), 0);
    if (ret < 0) return ret;
    if (!login) return TB_EINVAL;
    const BYTE *sender = message_get_sender(recv_msg);
    if (!sender) return TB_EINVAL;

    label->name = dup_str(login->user_name, 32);
    std::memcpy(label->return_value, sender, 32);

    // Any request from a sender ends its earlier binding, before the verdict is known. When
    // the store cannot take that, the request still gets its answer: a success then has to
    // make the binding through the same store, and says so when it cannot.
    if (!is_empty_identity(sender)) {
        std::lock_guard<std::recursive_mutex> lock(lock_of(sender));
        if (!clear_bindings(sender))
            print_velkerr(
                "subject_binder: user %s's request: the sender's earlier binding could "
                "not be ended",
                label->name ? label->name : "");
    }

    ret =
        message_add_expand_data(recv_msg, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID, label);
    if (ret < 0) return ret;
    return ex_module_sendmsg(sub_proc, recv_msg);
}

TB_EXPORT int proc_login_addrverify(void *sub_proc, void *recv_msg) {
    record_USER_DEFINE_RETURN *result = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&result), 0);
    if (ret < 0) return ret;
    if (!result) return TB_EINVAL;

    MSG_EXPAND *expand = nullptr;
    ret =
        message_remove_expand(recv_msg, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID, &expand);
    if (ret < 0) return ret;
    if (!expand || !expand->expand) {
        print_velkerr("can't find addr attached!\n");
        return TB_EINVAL;
    }
    auto label = static_cast<record_GENERAL_RETURN_UUID *>(expand->expand);

    if (result->return_code != SUCCEED) return ex_module_sendmsg(sub_proc, recv_msg);
    DB_RECORD *entry = account_named(label->name);
    if (!entry) {
        print_velkerr("subject_binder: lost user %s 's proc uuid!", label->name ? label->name : "");
        return TB_EINVAL;
    }
    // Held until the success is on its way, so that the client hears of its bindings in the
    // order they were made.
    std::lock_guard<std::recursive_mutex> lock(lock_of(label->return_value));
    if (!bind(entry, label->return_value)) return answer_not_stored(sub_proc, recv_msg, label->name);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

TB_EXPORT int proc_signon_clientattach(void *sub_proc, void *recv_msg) {
    DB_RECORD *bound = account_bound_to(message_get_sender(recv_msg));
    if (!bound) {
        print_velkerr("subject_binder: can't find addr!");
        return TB_EINVAL;
    }
    auto account = account_of(bound);
    printf("find user %s in addr!\n", account->user_name ? account->user_name : "");

    DB_RECORD *label = account->user_name
                           ? memdb_find_first(DTYPE_MAC_LABEL, SUBTYPE_MAC_LABEL_SUBJECT,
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

FRAME_MODULE(subject_binder, subject_binder_table)

}  // extern "C"
