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
// One sign-on is one transaction at most. A request ends its sender's binding in memory at once
// (memdb_store_record_later: no look-up finds it from then on) and the disk gets that with the
// result: a success clears and binds in one transaction, a failure writes the clear. A repeated
// sign-on of the account the node is bound to undoes the change in memory and writes nothing.
// A crash loses clears held only in memory, so a start after one ends every binding (the
// clients sign on again) rather than honour one a request had ended (docs/store.md).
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

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

// Accounts whose binding to a node a request ended in memory only, by the node and the node
// this server is (several nodes may share this library in one process): the result's
// transaction writes their clear. Bounded: past kMaxPendingNodes a request writes its clear at
// once, as a request whose result never comes leaves its entry behind.
constexpr size_t kMaxPendingNodes = 4096;
constexpr size_t kMaxPendingAccounts = 8;
std::mutex pending_mu;
std::map<std::string, std::vector<std::string>> pending;  // GUARDED_BY(pending_mu)

std::string pending_key(const BYTE *node) {
    BYTE self[32] = {0};
    proc_share_data_getvalue("uuid", self);
    return std::string(reinterpret_cast<const char *>(self), 32) +
           std::string(reinterpret_cast<const char *>(node), 32);
}

// Notes that `user`'s binding to `node` is ended in memory only; false when there is no room.
bool note_pending(const std::string &key, const char *user) {
    std::lock_guard<std::mutex> lock(pending_mu);
    auto it = pending.find(key);
    if (it == pending.end() && pending.size() >= kMaxPendingNodes) return false;
    std::vector<std::string> &users = pending[key];
    if (std::find(users.begin(), users.end(), user) != users.end()) return true;
    if (users.size() >= kMaxPendingAccounts) return false;
    users.push_back(user);
    return true;
}

std::vector<std::string> pending_of(const std::string &key) {
    std::lock_guard<std::mutex> lock(pending_mu);
    auto it = pending.find(key);
    return it == pending.end() ? std::vector<std::string>{} : it->second;
}

void forget_pending(const std::string &key) {
    std::lock_guard<std::mutex> lock(pending_mu);
    pending.erase(key);
}

// Ends every binding of `node` in memory at once, leaving the disk to the result's
// transaction; a binding there is no room to note is ended on disk now. False when a write
// failed (one error line from the store says why); what was ended before it stays ended.
// REQUIRES: lock_of(node) held.
bool end_bindings(const BYTE *node) {
    std::string key = pending_key(node);
    for (int i = 0; i < kMaxBoundAccounts; i++) {
        DB_RECORD *bound = memdb_find_first(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE,
                                            "proc_uuid", node);
        if (!bound) return true;
        std::memset(account_of(bound)->proc_uuid, 0, 32);
        const char *user = account_of(bound)->user_name;
        bool later = user && note_pending(key, user);
        if ((later ? memdb_store_record_later(bound) : memdb_store_record(bound)) != 0) return false;
    }
    print_velkerr("subject_binder: more than %d accounts stay bound to one node",
                  kMaxBoundAccounts);
    return false;
}

// One transaction's records: accounts and the node record, each at most once.
struct Writes {
    TB_STORE_ITEM items[TB_STORE_ITEMS_MAX];
    int count = 0;
    bool full() const { return count == TB_STORE_ITEMS_MAX; }
    void add_entry(DB_RECORD *entry) {
        for (int i = 0; i < count; i++)
            if (items[i].entry == entry) return;
        if (!full()) items[count++] = {entry, nullptr, 0, 0, nullptr};
    }
    // True when nothing was to be written or everything is on disk.
    bool commit() { return count == 0 || memdb_store_all(items, count) == 0; }
};

// Adds to `w` the clears of `node`'s bindings that requests made in memory, but for account
// `keep` (may be null). False past the transaction's bound.
bool add_pending_clears(Writes &w, const BYTE *node, const char *keep) {
    for (const std::string &user : pending_of(pending_key(node))) {
        if (keep && user == keep) continue;
        if (DB_RECORD *e = account_named(user.c_str())) w.add_entry(e);  // ahead of the disk, or as it is
    }
    return !w.full();
}

// Writes the clears of `node`'s bindings that a request made in memory. False when the write
// failed. REQUIRES: lock_of(node) held.
bool write_clears(const BYTE *node) {
    Writes w;
    if (!add_pending_clears(w, node, nullptr) || !w.commit()) return false;
    forget_pending(pending_key(node));
    return true;
}

// Binds `entry`'s account to `node` and to no other, and the node to it alone, in one
// transaction with the clears of the node's other bindings; nothing is written for what the
// store holds so already (a repeated sign-on from the same node). The empty identity binds
// nothing: the account is only stored as bound to nobody. False when the write failed.
// REQUIRES: lock_of(node) held.
bool bind(DB_RECORD *entry, const BYTE *node) {
    record_USER_DEFINE_SERVER_STATE *account = account_of(entry);
    Writes w;
    record_USER_DEFINE_NODE_BINDING binding{};
    if (!is_empty_identity(node)) {
        // Accounts bound since the request (a concurrent success) end in memory first, so that
        // one transaction carries every clear.
        if (!end_bindings(node)) return false;
        // Looked up again: ending may have changed this very account (bound to the node).
        account = account_of(entry = account_named(account->user_name));
        if (!account || !add_pending_clears(w, node, account->user_name)) return false;
        record_USER_DEFINE_NODE_BINDING *stored = node_binding(node);
        if (!stored || !stored->user_name || !account->user_name ||
            std::strcmp(stored->user_name, account->user_name) != 0) {
            std::memcpy(binding.node_uuid, node, 32);
            binding.user_name = account->user_name;
            w.items[w.count++] = {nullptr, &binding, DTYPE_USER_DEFINE,
                                  SUBTYPE_USER_DEFINE_NODE_BINDING, nullptr};
        }
    }
    if (w.full()) return false;
    std::memcpy(account->proc_uuid, node, 32);
    w.add_entry(entry);
    if (!w.commit()) return false;
    if (!is_empty_identity(node)) forget_pending(pending_key(node));
    return true;
}

// Once per node start: after a crash the clears a request held in memory only are lost, so
// every binding made before it ends (its client signs on again) rather than one that a request
// had ended being honoured again.
void end_bindings_after_a_crash() {
    static std::mutex mu;
    static std::set<std::string> checked;
    thread_local std::string checked_here;  // the node this thread last found checked
    BYTE self[32] = {0};
    proc_share_data_getvalue("uuid", self);
    std::string node(reinterpret_cast<const char *>(self), 32);
    if (node == checked_here) return;
    std::lock_guard<std::mutex> lock(mu);
    checked_here = node;
    if (!checked.insert(node).second) return;
    if (!memdb_started_unclean()) return;
    for (;;) {
        Writes w;
        for (void *r = memdb_get_first_record(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE);
             r && !w.full(); r = memdb_get_next_record(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE)) {
            auto *a = static_cast<record_USER_DEFINE_SERVER_STATE *>(r);
            if (is_empty_identity(a->proc_uuid) || !a->user_name) continue;
            if (DB_RECORD *e = account_named(a->user_name)) {
                std::memset(account_of(e)->proc_uuid, 0, 32);
                w.add_entry(e);
            }
        }
        if (w.count == 0) break;
        if (!w.commit()) {
            print_velkerr("subject_binder: the bindings made before the crash could not be ended");
            break;
        }
    }
    print_velkerr("subject_binder: the previous run ended without closing the store: every "
                  "binding made before it is ended");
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
    end_bindings_after_a_crash();
    if (!is_empty_identity(sender)) {
        std::lock_guard<std::recursive_mutex> lock(lock_of(sender));
        if (!end_bindings(sender))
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

    end_bindings_after_a_crash();
    if (result->return_code != SUCCEED) {
        // The request's clear reaches the disk before its failure is told.
        if (!is_empty_identity(label->return_value)) {
            std::lock_guard<std::recursive_mutex> lock(lock_of(label->return_value));
            if (!write_clears(label->return_value))
                print_velkerr("subject_binder: user %s's request: the sender's earlier binding "
                              "could not be ended",
                              label->name ? label->name : "");
        }
        return ex_module_sendmsg(sub_proc, recv_msg);
    }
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
    end_bindings_after_a_crash();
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
