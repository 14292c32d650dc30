/* DTYPE_USER_DEFINE: sign-on requests and results, client state and server accounts. */
#ifndef TRUSTBUS_USER_DEFINE_H
#define TRUSTBUS_USER_DEFINE_H

#include "record_common.h"

enum dtype_user_define { DTYPE_USER_DEFINE = 0x1010 };
enum subtype_user_define {
    SUBTYPE_USER_DEFINE_LOGIN = 1,
    SUBTYPE_USER_DEFINE_CLIENT_STATE = 2,
    SUBTYPE_USER_DEFINE_SERVER_STATE = 3,
    SUBTYPE_USER_DEFINE_RETURN = 4,
    SUBTYPE_USER_DEFINE_RANDOM = 5,
    SUBTYPE_USER_DEFINE_NODE_BINDING = 6,
};

enum enum_login_state { SUCCEED = 1, INVALID = 2, NOUSER = 3, AUTHFAIL = 4, NOACCESS = 5 };
enum enum_role_type { ROLE_ADMIN = 1, ROLE_USER = 2, ROLE_GUEST = 3 };
enum enum_user_state { WAIT = 1, LOGIN = 2, ERROR = 3 };

/* Sign-on request: `passwd` carries the SM3 digest of the password, never the password. */
typedef struct TB_PACKED record_user_define_login {
    char *user_name;
    char passwd[32];
    char proc_name[32];
    BYTE machine_uuid[32];
} record_USER_DEFINE_LOGIN;

/* The client process's sign-on state; published as the process pointer, never sent. */
typedef struct TB_PACKED record_user_define_client_state {
    char *user_name;
    UINT32 curr_state; /* enum_user_state */
    char *user_info;
} record_USER_DEFINE_CLIENT_STATE;

/* One account in the server's store. */
typedef struct TB_PACKED record_user_define_server_state {
    char *user_name;
    BYTE proc_uuid[32]; /* sender identity the user is bound to */
    char *passwd;
    int role;       /* enum_role_type */
    int curr_state; /* enum_login_state */
} record_USER_DEFINE_SERVER_STATE;

/* The account a client node is bound to, kept by the subject binder beside the account's
 * `proc_uuid`. Its identifier is the node's: one record per node, so binding another account to
 * the node replaces the earlier binding in one write, on every server sharing the store. */
typedef struct TB_PACKED record_user_define_node_binding {
    BYTE node_uuid[32]; /* the client's sender identity */
    char *user_name;    /* the account bound to it */
} record_USER_DEFINE_NODE_BINDING;

/* The return_info of an INVALID sign-on result: the password was right, but the sign-on could
 * not be stored, so it did not take place. */
#define SIGNON_NOT_RECORDED_INFO "login not recorded, try again!"

/* Sign-on result. */
typedef struct TB_PACKED record_user_define_return {
    int return_code; /* enum_login_state */
    char *return_info;
} record_USER_DEFINE_RETURN;

#endif
