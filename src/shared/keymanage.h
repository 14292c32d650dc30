// The key-command steps that attest_client and attest_server share: "localkeyset_gen",
// "remotekey_send", the key-set look-ups and the quote exchange with its choice of step.
// Built into both modules; each module supplies its name and its own verify step.
#pragma once

#include <record_kinds.h>

// What the module that builds this code in gives it: its name, which begins the printed
// lines, and its verify step, for a message carrying a verify result and no quote report.
struct keymanage_hooks {
    const char *module;  // "attest_client" or "attest_server"
    int (*verify_step)(void *sub_proc, void *recv_msg, record_TCM_KEY_DESC_VERIFY_DESC *verify);
};
// Called once as the module's library loads (KEYMANAGE_HOOKS); true.
bool keymanage_use(const keymanage_hooks *hooks);
#define KEYMANAGE_HOOKS(hooks) static const bool keymanage_hooks_given = keymanage_use(&(hooks));

// Exported by both modules, from here.
extern "C" {
extern BYTE external_data_store[32];  // the last nonce the module generated
int proc_keymanage_return(void *sub_proc, record_GENERAL_RETURN_STRING *keymanage_cmd, void *recv_msg);
int proc_keymanage_keysend(void *sub_proc, record_GENERAL_RETURN_STRING *keymanage_cmd, void *recv_msg);
int proc_keymanage_pcrquote(void *sub_proc, record_GENERAL_RETURN_STRING *keymanage_cmd, void *recv_msg);
record_TCM_KEY_DESC_LOCAL_KEYSET *local_keyset_get(char *name);
record_TCM_KEY_DESC_REMOTE_KEYSET *remote_keyset_get(BYTE *uuid, char *name);
}

// A module's key commands, compared in order, exactly and whole.
typedef int (*key_command_handler)(void *sub_proc, record_GENERAL_RETURN_STRING *cmd, void *recv_msg);
struct key_command {
    const char *name;
    key_command_handler handler;
};
// proc_keymanage_cmd: reads the command record, prints "<module>:enter the keymanage cmd!",
// calls the first command of `table` whose name matches, and forwards any other command.
int keymanage_dispatch(void *sub_proc, void *recv_msg, const key_command *table, int count);


// True when the instance info names this node.
bool stamp_is_this_node(const record_MESSAGE_INSTANCE_INFO *info);
// Detaches the instance info: 0 and *info set; the host's result; -12 when there is none;
// -22 when it holds no record.
int take_instance_info(void *recv_msg, record_MESSAGE_INSTANCE_INFO **info);
