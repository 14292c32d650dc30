/* DTYPE_INTEGRITY_COLLECT: measurements of unit sets and registered PCR values. */
#ifndef TRUSTBUS_INTEGRITY_MEASURE_H
#define TRUSTBUS_INTEGRITY_MEASURE_H

#include "record_common.h"

enum dtype_integrity_collect { DTYPE_INTEGRITY_COLLECT = 0x6310 };
enum subtype_integrity_collect {
    SUBTYPE_INTEGRITY_COLLECT_UNITSET_MEASURE = 1,
    SUBTYPE_INTEGRITY_COLLECT_PACKAGE_MEASURE = 2,
    SUBTYPE_INTEGRITY_COLLECT_LAYER_MEASURE = 3,
    SUBTYPE_INTEGRITY_COLLECT_SYSTEM_MEASURE = 4,
    SUBTYPE_INTEGRITY_COLLECT_NODE_MEASURE = 5,
    SUBTYPE_INTEGRITY_COLLECT_PCR_MEASURE = 6,
};

typedef struct TB_PACKED record_integrity_collect_unitset_measure {
    BYTE uuid[32];
    BYTE unitset_uuid[32]; /* uuid of the unit set measured */
    UINT32 type;
    int num;              /* number of 32-byte values */
    BYTE *measure_value;  /* num consecutive 32-byte values */
    char *describe;
} record_INTEGRITY_COLLECT_UNITSET_MEASURE;

/* A node's registered value of one PCR; identified by node_uuid and pcr_index alone. */
typedef struct TB_PACKED record_integrity_collect_pcr_measure {
    BYTE node_uuid[32];
    int pcr_index;
    BYTE pcr_value[32];
} record_INTEGRITY_COLLECT_PCR_MEASURE;

#endif
