/* DTYPE_TCM_PIK_DESC: PIK requests and PCR quote reports. */
#ifndef TRUSTBUS_TCM_PIK_DESC_H
#define TRUSTBUS_TCM_PIK_DESC_H

#include "record_common.h"
#include "tcm_structures.h"

/* Defines the PIK requester record and the quote report that embeds it by value. The attestation
   registry finds a report by the identifier in a verdict and copies its nonce and first 32 PCR
   bytes into the node's history. */
enum dtype_tcm_pik_desc { DTYPE_TCM_PIK_DESC = 0x3320 };
enum subtype_tcm_pik_desc {
    SUBTYPE_TCM_PIK_DESC_USERINFO = 1,
    SUBTYPE_TCM_PIK_DESC_CADATA = 2,
    SUBTYPE_TCM_PIK_DESC_VERIFYDATA = 3,
    SUBTYPE_TCM_PIK_DESC_PIKCERT = 4,
    SUBTYPE_TCM_PIK_DESC_PCRQUOTE = 5,
    SUBTYPE_TCM_PIK_DESC_KEYCERTIFY = 6,
    SUBTYPE_TCM_PIK_DESC_CERTIFY_INFO = 7,
};

/* Who asks for a PIK. */
typedef struct TB_PACKED record_tcm_pik_desc_userinfo {
    char username[32];
    char user_role[32];
    BYTE node_uuid[32];
    char node_name[32];
    BYTE expand_digest[32];
    char *describe;
} record_TCM_PIK_DESC_USERINFO;

/* A PCR quote report. */
typedef struct TB_PACKED record_tcm_pik_desc_pcrquote {
    record_TCM_PIK_DESC_USERINFO userinfo;
    /* Holds a pointer to the PCR bytes, so a reader checks pcrValue for null and valueSize for at
       least 32 before copying a value. */
    TCM_PCR_COMPOSITE pcrComp;
    BYTE nonce[32];
    int signLen;
    BYTE *signData; /* signLen bytes */
} record_TCM_PIK_DESC_PCRQUOTE;

#endif
