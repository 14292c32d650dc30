/* Basic types shared by the host API and the record kinds. */
#ifndef TRUSTBUS_TYPES_H
#define TRUSTBUS_TYPES_H

#include <stdint.h>

#ifndef TRUSTBUS_BYTE_DEFINED
#define TRUSTBUS_BYTE_DEFINED
typedef uint8_t BYTE;
typedef uint32_t UINT32;
typedef uint16_t UINT16;
#endif

/* Every node, process, record and object identifier is 32 raw bytes. */
#define DIGEST_SIZE 32

#endif
