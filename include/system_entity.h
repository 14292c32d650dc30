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

/* The server's PCR verdict. `verify_result`:
 *   0  the report was accepted and its value registered (none was registered before);
 *   1  accepted, and equal to the registered value;
 *   2  accepted, and different from the registered value (which stays);
 *   any other value: the verifier rejected the report with that code, nothing was registered
 *   or compared. A rejection code of 1 or 2 is given as -1 or -2, so that a rejected report
 *   never reads as 0, 1 or 2;
 *   PCR_VERDICT_NOT_RECORDED: accepted, but the server could not write what follows from it
 *   (the value it registers): no verdict stands, and the one who asked may ask again. */
enum { PCR_VERDICT_NOT_RECORDED = 15 };
typedef struct TB_PACKED record_system_entity_pcr {
    BYTE node_uuid[32];
    int pcr_index;
    int verify_result;
} record_SYSTEM_ENTITY_PCR;

#endif
