/* DTYPE_MESSAGE: the host's own message kinds; the modules use only the instance info. */
#ifndef TRUSTBUS_MESSAGE_KINDS_H
#define TRUSTBUS_MESSAGE_KINDS_H

#include "record_common.h"

enum dtype_message { DTYPE_MESSAGE = 0x200 };
enum subtype_message { SUBTYPE_MESSAGE_INSTANCE_INFO = 13 };

/* Who a client message travels for: process, node and signed-on user. */
typedef struct TB_PACKED record_message_instance_info {
    char proc_name[32];
    BYTE node_uuid[32];
    char user_name[32];
} record_MESSAGE_INSTANCE_INFO;

#endif
