/*
 * Carries out key commands on behalf of a host module and runs the steps of a quote exchange.
 * keymanage_dispatch matches a command's name against the module's table and calls its handler.
 * The handlers work on the expansions attached to the message, above all the instance stamp, and
 * for a quote those expansions also decide which step comes next. The module supplies its name and
 * its verify step through keymanage_use, which has to run before a verify result arrives.
 */
#include "keymanage.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include <module_frame.h>

// Compares all 32 bytes as binary data, so a zero byte inside the identifier does not end the
// comparison early.
bool stamp_is_this_node(const record_MESSAGE_INSTANCE_INFO *info) {
    BYTE uuid[32] = {0};
    proc_share_data_getvalue("uuid", uuid);
    return std::memcmp(uuid, info->node_uuid, 32) == 0;
}

// Removes the stamp from the message and hands its record to the caller, so a second call on the
// same message will not find that stamp again. *info is written on success only.
int take_instance_info(void *recv_msg, record_MESSAGE_INSTANCE_INFO **info) {
    MSG_EXPAND *expand = nullptr;
    int ret = message_remove_expand(recv_msg, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO, &expand);
    if (ret < 0) return ret;
    if (!expand) return TB_ENOMEM;
    if (!expand->expand) return TB_EINVAL;
    *info = static_cast<record_MESSAGE_INSTANCE_INFO *>(expand->expand);
    return 0;
}

namespace {
const keymanage_hooks *g_hooks = nullptr;  // set while the module's library loads
const char *module_name() { return g_hooks ? g_hooks->module : "keymanage"; }
}  // namespace

// Keeps the pointer and copies nothing, so the hooks must outlive every command handled. The
// constant result allows the call to serve as a static initialiser at load time.
bool keymanage_use(const keymanage_hooks *hooks) {
    g_hooks = hooks;
    return true;
}

// The first matching entry wins, and a later entry with the same name is never reached. A command
// with no name or an unknown one is forwarded; a matched one is left entirely to its handler,
// whose result is returned.
int keymanage_dispatch(void *sub_proc, void *recv_msg, const key_command *table, int count) {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&cmd), 0);
    if (ret < 0) return ret;
    if (!cmd) return TB_EINVAL;
    printf("%s:enter the keymanage cmd!\n", module_name());
    if (cmd->name)
        for (int i = 0; i < count; i++)
            if (Strcmp(cmd->name, table[i].name) == 0) return table[i].handler(sub_proc, cmd, recv_msg);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

extern "C" {

// Holds the most recent nonce made by nonce_step, stored before that nonce is sent.
TB_EXPORT BYTE external_data_store[32] = {0};

// "localkeyset_gen": answers with a new message that carries the request's instance info.
TB_EXPORT int proc_keymanage_return(void *sub_proc, record_GENERAL_RETURN_STRING *, void *recv_msg) {
    print_velkaudit("enter keymanage_return function!");
    record_MESSAGE_INSTANCE_INFO *info = nullptr;
    int ret = take_instance_info(recv_msg, &info);
    if (ret < 0) return ret;
    printf("%s: proc_keymanage_return  get instance_info\n", module_name());
    // A request stamped on another node ends here with no reply. This check must come before the
    // identifier is cleared on the next line, or it would compare against zeros.
    if (!stamp_is_this_node(info)) return TB_EINVAL;
    std::memset(info->node_uuid, 0, 32);
    print_velkaudit("user name is %.32s!", info->user_name);
    void *reply = message_create(DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO, recv_msg);
    if (!reply) return TB_EINVAL;
    ret = message_add_record(reply, info);
    if (ret < 0) return ret;
    return ex_module_sendmsg(sub_proc, reply);
}

// "remotekey_send": sends the instance info on in a new message; the request stays here.
TB_EXPORT int proc_keymanage_keysend(void *sub_proc, record_GENERAL_RETURN_STRING *, void *recv_msg) {
    MSG_EXPAND *expand = nullptr;
    // Reads the stamp without detaching it, unlike proc_keymanage_return. A request with no stamp
    // returns 0 and sends nothing, so a zero result does not prove that a message went out.
    int ret = message_get_define_expand(recv_msg, &expand, DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO);
    if (ret < 0) return ret;
    if (!expand) return 0;
    if (!expand->expand) return TB_EINVAL;
    void *out = message_create(DTYPE_MESSAGE, SUBTYPE_MESSAGE_INSTANCE_INFO, recv_msg);
    if (!out) return TB_EINVAL;
    ret = message_add_record(out, expand->expand);
    if (ret < 0) return ret;
    ret = ex_module_sendmsg(sub_proc, out);
    printf("%s: proc_keymanage_keysend get instance_info\n", module_name());
    return ret;
}

TB_EXPORT record_TCM_KEY_DESC_LOCAL_KEYSET *local_keyset_get(char *name) {
    if (!name) return nullptr;
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_LOCAL_KEYSET,
                                    "user_name", name);
    return e ? static_cast<record_TCM_KEY_DESC_LOCAL_KEYSET *>(e->record) : nullptr;
}

// A null argument switches that filter off: with a null uuid and the name "alice", the first
// keyset for alice on any node is returned. With both null nothing would be filtered, so null is
// returned instead of an arbitrary record.
TB_EXPORT record_TCM_KEY_DESC_REMOTE_KEYSET *remote_keyset_get(BYTE *uuid, char *name) {
    if (!uuid && !name) return nullptr;
    // The walk passes no position of its own to memdb, so the loop body must not start another
    // walk over the same record type.
    for (void *rec = memdb_get_first_record(DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_REMOTE_KEYSET);
         rec; rec = memdb_get_next_record(DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_REMOTE_KEYSET)) {
        auto keyset = static_cast<record_TCM_KEY_DESC_REMOTE_KEYSET *>(rec);
        if (uuid && std::memcmp(keyset->node_uuid, uuid, 32) != 0) continue;
        if (name && Strncmp(keyset->user_name, name, 32) != 0) continue;
        return keyset;
    }
    return nullptr;
}

}  // extern "C"

namespace {

// A nonce from the random source; nothing is sent when it fails, since a predictable nonce
// would let an old quote be replayed.
int nonce_step(void *sub_proc, void *recv_msg) {
    auto nonce = static_cast<record_GENERAL_RETURN_UUID *>(Talloc0(sizeof(record_GENERAL_RETURN_UUID)));
    if (!nonce) return TB_ENOMEM;
    nonce->name = dup_str("pcrquote", 0);
    // RAND_bytes reports success as exactly 1; 0 and -1 both mean failure, so a test for non-zero
    // would be wrong.
    if (RAND_bytes(nonce->return_value, 32) != 1) {
        print_velkerr("%s: the random source failed; no nonce is sent", module_name());
        return TB_EINVAL;
    }
    {
        // A module run on several threads keeps the last nonce whole.
        static std::mutex last_nonce;
        // The mutex is static, hence shared by all threads, and the block ends before the message
        // is touched, so no send happens while it is held.
        std::lock_guard<std::mutex> lock(last_nonce);
        std::memcpy(external_data_store, nonce->return_value, 32);
    }
    // Attached under the same type that proc_keymanage_pcrquote looks for, so the message takes
    // the quote step when it next reaches a handler like this one.
    message_add_expand_data(recv_msg, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID, nonce);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

// Turns the nonce and the stamp into one report. The caller has already detached the nonce and
// take_instance_info detaches the stamp, so the message leaves with the report in their place.
int quote_step(void *sub_proc, void *recv_msg, MSG_EXPAND *nonce_expand) {
    printf("%s: proc_keymanage_pcrquote has random data!\n", module_name());
    printf("%s: enter quote report get process!\n", module_name());
    auto report = static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(Talloc0(sizeof(record_TCM_PIK_DESC_PCRQUOTE)));
    if (!report) return TB_ENOMEM;
    auto nonce = static_cast<record_GENERAL_RETURN_UUID *>(nonce_expand->expand);
    if (!nonce) return TB_EINVAL;
    std::memcpy(report->nonce, nonce->return_value, 32);
    record_MESSAGE_INSTANCE_INFO *info = nullptr;
    int ret = take_instance_info(recv_msg, &info);
    if (ret < 0) return ret;
    // Name and identifier are copied as fixed 32-byte fields, with no reliance on a terminator.
    std::memcpy(report->userinfo.username, info->user_name, 32);
    std::memcpy(report->userinfo.node_uuid, info->node_uuid, 32);
    report->userinfo.describe = dup_str("quote_report test", 0);
    message_add_expand_data(recv_msg, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, report);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

int storage_step(void *sub_proc, void *recv_msg, MSG_EXPAND *report) {
    printf("%s: proc_keymanage_pcrquote has pcr report!\n", module_name());
    if (!report->expand) return TB_EINVAL;
    // Storing is best effort: a failure is printed, and the message is forwarded either way.
    DB_RECORD *stored = memdb_store(report->expand, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, nullptr);
    if (!stored) printf("%s : store quote report failed!\n", module_name());
    else print_bin_data(stored->head.uuid, 32, 16);
    return ex_module_sendmsg(sub_proc, recv_msg);
}

}  // namespace

// The quote exchange: the step is chosen by the expansions the message carries.
extern "C" TB_EXPORT int proc_keymanage_pcrquote(void *sub_proc, record_GENERAL_RETURN_STRING *, void *recv_msg) {
    // Tests run from the latest step back to the first. A bare command gets a nonce, one with a
    // nonce gets a report, one with a verify result goes to the module's hook, and one with a
    // report is stored. The report is tested first, so it takes precedence when a verify result is
    // attached as well.
    MSG_EXPAND *report = nullptr;
    int ret = message_get_define_expand(recv_msg, &report, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE);
    if (ret < 0) return ret;
    if (report) return storage_step(sub_proc, recv_msg, report);

    printf("%s: proc_keymanage_pcrquote no pcrquote!\n", module_name());
    MSG_EXPAND *verify = nullptr;
    message_get_define_expand(recv_msg, &verify, DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_VERIFY_DESC);
    if (verify) {
        if (!verify->expand) return TB_EINVAL;
        // The verify step exists only in the hooks, so without them a verify result ends in an
        // error, whereas module_name falls back to a default.
        if (!g_hooks) return TB_EINVAL;
        return g_hooks->verify_step(sub_proc, recv_msg,
                                     static_cast<record_TCM_KEY_DESC_VERIFY_DESC *>(verify->expand));
    }

    printf("%s: proc_keymanage_pcrquote no verify result!\n", module_name());
    MSG_EXPAND *nonce = nullptr;
    // Removed, not just read, because quote_step copies the nonce into the report. The result is
    // ignored: a pointer still null means there is no nonce, and a new one is made.
    message_remove_expand(recv_msg, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID, &nonce);
    if (nonce) return quote_step(sub_proc, recv_msg, nonce);

    printf("%s: proc_keymanage_pcrquote no random data!\n", module_name());
    return nonce_step(sub_proc, recv_msg);
}
