/* DTYPE_TRUST_MANAGE: trust states; the modules use the key state. */
#ifndef TRUSTBUS_TRUST_MANAGE_H
#define TRUSTBUS_TRUST_MANAGE_H

#include "record_common.h"

/* Defines the numbers of the trust-state kind and a record that ties a process, machine and user
   to a set of key flags. */
enum dtype_trust_manage { DTYPE_TRUST_MANAGE = 0x1020 };
enum subtype_trust_manage {
    SUBTYPE_TRUST_MANAGE_NODE_STATE = 1,
    SUBTYPE_TRUST_MANAGE_KEY_STATE = 2,
    SUBTYPE_TRUST_MANAGE_SECURE_STATE = 3,
    SUBTYPE_TRUST_MANAGE_POLICY_STATE = 4,
    SUBTYPE_TRUST_MANAGE_APP_STATE = 5,
};

/* Bits of `key_state`. */
enum FLAG_FLAG_TRUST_TCM_KEY {
    FLAG_class_TRUST_AUTHKEY = 1,
    FLAG_class_TRUST_BINDKEY = 2,
    FLAG_class_TRUST_UNBINDKEY = 4,
    FLAG_class_TRUST_SIGNKEY = 8,
    FLAG_class_TRUST_VERIFYKEY = 16,
};

typedef struct TB_PACKED record_trust_manage_key_state {
    char *proc_name;
    BYTE machine_uuid[32];
    char *user_name;
    /* Flags combine by OR: sign (8) with verify (16) gives 24, so test a bit with a mask, not by
       equality. */
    UINT32 key_state;
} record_TRUST_MANAGE_KEY_STATE;

#endif
