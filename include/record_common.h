/* Common definitions for the record kinds: packing and the empty identifier. */
#ifndef TRUSTBUS_RECORD_COMMON_H
#define TRUSTBUS_RECORD_COMMON_H

#include <trustbus/types.h>

/* Records are packed: fields follow one another with no alignment gaps, exactly as the
 * format descriptions in formats/ list them. */
#define TB_PACKED __attribute__((packed))

#ifdef __cplusplus
extern "C" {
#endif

/* 32 zero bytes. */
static const BYTE EMPTY_UUID[DIGEST_SIZE] __attribute__((unused)) = {0};

#ifdef __cplusplus
}
#endif

#endif
