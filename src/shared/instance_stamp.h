// The stamping that origin_stamp and enroll_trigger share: instance info for the signed-on
// user, and the "remotekey_send" and "pcrquote" branches. Built into both modules.
#pragma once

#include <record_kinds.h>

// The texts that differ between the two modules.
struct stamp_lines {
    const char *pcrquote_random;     // a nonce record is attached
    const char *pcrquote_no_random;  // none is
    const char *sendkey_has_expand;  // "remotekey_send" already stamped
    const char *sendkey_audit;       // audit line before the stamp is made
    const char *sendkey_created;     // printed before the new message is sent
};

// A new instance info for the user signed on in this process: "proc_name", "uuid" and the
// client state's user name (empty when there is no client state or no name yet). Null when
// the allocation fails.
record_MESSAGE_INSTANCE_INFO *stamp_for_signed_on_user();
void fill_signed_on_stamp(record_MESSAGE_INSTANCE_INFO *info);

// "remotekey_send": forwards a stamped command; otherwise replaces it by a new (576, 4)
// message without reference carrying the same command record and a stamp.
int stamp_sendkey(void *sub_proc, record_GENERAL_RETURN_STRING *cmd, void *recv_msg,
                  const stamp_lines &lines);

// "pcrquote": stamps a nonce-bearing, unstamped message and forwards it in every case.
int stamp_pcrquote(void *sub_proc, void *recv_msg, const stamp_lines &lines);

// Reads record 0 as a command record; -22 when there is none or it has no name.
int read_command(void *recv_msg, record_GENERAL_RETURN_STRING **cmd);
