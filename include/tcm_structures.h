/* TCM structures that records embed. */
#ifndef TRUSTBUS_TCM_STRUCTURES_H
#define TRUSTBUS_TCM_STRUCTURES_H

#include "record_common.h"

typedef struct TB_PACKED tcm_pcr_selection {
    UINT16 sizeOfSelect;
    BYTE pcrSelect[3]; /* bitmap of selected PCRs */
} TCM_PCR_SELECTION;

typedef struct TB_PACKED tcm_pcr_composite {
    TCM_PCR_SELECTION select;
    UINT32 valueSize;
    BYTE *pcrValue; /* valueSize bytes; the first 32 are the quoted PCR value */
} TCM_PCR_COMPOSITE;

#endif
