/* DTYPE_TCM_KEY_DESC: verdicts and key sets. */
#ifndef TRUSTBUS_TCM_KEY_DESC_H
#define TRUSTBUS_TCM_KEY_DESC_H

#include "record_common.h"

/* Defines fixed-size records, free of pointers, for a verifier's verdict and for the key
   identifiers kept under a user name. At the end of a quote road the attestation registry takes
   the verdict from the message and follows its object_uuid to the stored quote report, to fill the
   node's history entry. */
enum dtype_tcm_key_desc { DTYPE_TCM_KEY_DESC = 0x3300 };
enum subtype_tcm_key_desc {
    SUBTYPE_TCM_KEY_DESC_EK_DESC = 1,
    SUBTYPE_TCM_KEY_DESC_PIK_DESC = 2,
    SUBTYPE_TCM_KEY_DESC_VERIFY_DESC = 3,
    SUBTYPE_TCM_KEY_DESC_LOCAL_KEYSET = 4,
    SUBTYPE_TCM_KEY_DESC_REMOTE_KEYSET = 5,
    SUBTYPE_TCM_KEY_DESC_KEYCERT_DESC = 6,
    SUBTYPE_TCM_KEY_DESC_QUOTE_DESC = 7,
    SUBTYPE_TCM_KEY_DESC_SIGNKEY_DESC = 8,
    SUBTYPE_TCM_KEY_DESC_BINDKEY_DESC = 9,
};

/* A verifier's verdict: `result` 0 when the judged record verified. */
typedef struct TB_PACKED record_tcm_key_desc_verify_desc {
    int result;
    /* If no stored quote report has this identifier, the history entry keeps a zero nonce and PCR
       value. */
    BYTE object_uuid[32]; /* store identifier of the judged record */
    BYTE verifykey_uuid[32];
} record_TCM_KEY_DESC_VERIFY_DESC;

typedef struct TB_PACKED record_tcm_key_desc_local_keyset {
    char user_name[32];
    BYTE pik_uuid[32];
    BYTE pikcert_uuid[32];
    BYTE signkey_uuid[32];
    BYTE unbindkey_uuid[32];
} record_TCM_KEY_DESC_LOCAL_KEYSET;

typedef struct TB_PACKED record_tcm_key_desc_remote_keyset {
    char user_name[32];
    BYTE node_uuid[32];
    BYTE pikpub_uuid[32];
    BYTE pikcert_uuid[32];
    BYTE verifykey_uuid[32];
    BYTE bindkey_uuid[32];
} record_TCM_KEY_DESC_REMOTE_KEYSET;

#endif
