/* DTYPE_GENERAL_RETURN: small general-purpose records (commands, named digests, byte data). */
#ifndef TRUSTBUS_GENERAL_RETURN_H
#define TRUSTBUS_GENERAL_RETURN_H

#include "record_common.h"

enum dtype_general_return { DTYPE_GENERAL_RETURN = 0x240 };
enum subtype_general_return {
    SUBTYPE_GENERAL_RETURN_INT = 1,
    SUBTYPE_GENERAL_RETURN_UUID = 2,
    SUBTYPE_GENERAL_RETURN_BINDATA = 3,
    SUBTYPE_GENERAL_RETURN_STRING = 4,
    SUBTYPE_GENERAL_RETURN_STRING_ARRAY = 5,
    SUBTYPE_GENERAL_RETURN_RECORD = 6,
    SUBTYPE_GENERAL_RETURN_TIME_VAL = 7,
};

/* A name with 32 bytes: quote nonce, address label, named policy digest. */
typedef struct TB_PACKED record_general_return_uuid {
    char *name;
    BYTE return_value[32];
} record_GENERAL_RETURN_UUID;

/* A name with `size` bytes of data at `bindata`. */
typedef struct TB_PACKED record_general_return_bindata {
    char *name;
    int size;
    BYTE *bindata;
} record_GENERAL_RETURN_BINDATA;

/* The command record: `name` is the command word, `return_value` its argument text. */
typedef struct TB_PACKED record_general_return_string {
    char *name;
    char *return_value;
} record_GENERAL_RETURN_STRING;

#endif
