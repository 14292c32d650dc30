/* Record kinds of the outside modules: the node's software PCR bank and the quote keys the
 * verifier trusts. */
#ifndef TRUSTBUS_PEER_KINDS_H
#define TRUSTBUS_PEER_KINDS_H

#include <record_common.h>

enum dtype_tcm_bank { DTYPE_TCM_BANK = 0x3340 };
enum subtype_tcm_bank { SUBTYPE_TCM_BANK_PCR_VALUE = 1, SUBTYPE_TCM_BANK_QUOTE_KEY = 2 };

enum { TCM_PCR_COUNT = 24 };

/* One PCR of the node's software bank; identified by its index. */
typedef struct TB_PACKED record_tcm_bank_pcr_value {
    int pcr_index;
    BYTE pcr_value[32];
} record_TCM_BANK_PCR_VALUE;

/* A node's enrolled quote key (DER SubjectPublicKeyInfo of its SM2 key); identified by node. */
typedef struct TB_PACKED record_tcm_bank_quote_key {
    BYTE node_uuid[32];
    int key_size;
    BYTE *key_der;
} record_TCM_BANK_QUOTE_KEY;

#endif
