// The composing core of ruledigest_compose, groupdigest_compose and groupdigest_watch: walks
// a command text "FIRST:name|name|...", gathers 32-byte values for each name into the
// module's 512-byte buffer, and sends a "pcrwrite" command with the "pcr_data" expansion.
// Built into the three modules; each adds only its look-up for one name.
#pragma once

#include <record_kinds.h>

enum { COMPOSE_BUFFER_SIZE = 512, COMPOSE_FIELD_SIZE = 32 };

// Appends the values for `name` to `buf` at `*size`, never past `capacity`. Returns 0, or
// -22 after writing its own error line.
typedef int (*compose_lookup)(const char *module, const char *name, BYTE *buf, int *size,
                              int capacity);

// The whole handler for one command message.
int compose_pcrwrite(void *sub_proc, void *recv_msg, const char *module, BYTE *buf,
                     compose_lookup lookup);

// The unit-set look-up of the two group digest modules.
int lookup_unitset(const char *module, const char *name, BYTE *buf, int *size, int capacity);
