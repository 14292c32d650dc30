/* DTYPE_SYSTEM_ENTITY: unit sets and the server's PCR verdict. */
#ifndef TRUSTBUS_SYSTEM_ENTITY_H
#define TRUSTBUS_SYSTEM_ENTITY_H

#include "record_common.h"

enum dtype_system_entity { DTYPE_SYSTEM_ENTITY = 0x6300 };
enum subtype_system_entity {
    SUBTYPE_SYSTEM_ENTITY_UNIT_SET = 1,
    SUBTYPE_SYSTEM_ENTITY_PACKAGE = 2,
    SUBTYPE_SYSTEM_ENTITY_LAYER = 3,
    SUBTYPE_SYSTEM_ENTITY_SYSTEM = 4,
    SUBTYPE_SYSTEM_ENTITY_NODE = 5,
    SUBTYPE_SYSTEM_ENTITY_PCR = 6,
};

/* A named set of measured units. */
typedef struct TB_PACKED record_system_entity_unit_set {
    BYTE uuid[32];
    char name[32];
    char *path;
    UINT32 type;
    int num;
    char *units;
    char *describe;
} record_SYSTEM_ENTITY_UNIT_SET;

/* The server's PCR verdict; see attest_server for the values of `verify_result`. */
typedef struct TB_PACKED record_system_entity_pcr {
    BYTE node_uuid[32];
    int pcr_index;
    int verify_result;
} record_SYSTEM_ENTITY_PCR;

#endif
