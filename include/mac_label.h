/* DTYPE_MAC_LABEL: mandatory-access-control labels of subjects and objects. */
#ifndef TRUSTBUS_MAC_LABEL_H
#define TRUSTBUS_MAC_LABEL_H

#include "record_common.h"

/* Numbers the access label records and fixes their packed layouts. The four-byte label is embedded
   by value in both the subject and the object record, so changing its size resizes both and moves
   exec_label. */
enum dtype_mac_label { DTYPE_MAC_LABEL = 0x1110 };
enum subtype_mac_label {
    SUBTYPE_MAC_LABEL_LABEL = 1,
    SUBTYPE_MAC_LABEL_SUBJECT = 2,
    SUBTYPE_MAC_LABEL_OBJECT = 3,
    SUBTYPE_MAC_LABEL_ADDR = 4,
};

typedef struct TB_PACKED record_mac_label_label {
    UINT16 sec_class;
    BYTE sec_label;  /* category bit set */
    BYTE inte_label; /* integrity level */
} record_MAC_LABEL_LABEL;

typedef struct TB_PACKED record_mac_label_subject {
    char *user_name;
    int user_id;
    record_MAC_LABEL_LABEL label;
    record_MAC_LABEL_LABEL exec_label;
} record_MAC_LABEL_SUBJECT;

typedef struct TB_PACKED record_mac_label_object {
    char *file_name;
    /* Held inline as 32 raw bytes, whereas file_name is only a pointer to text kept elsewhere. */
    BYTE object_uuid[32];
    record_MAC_LABEL_LABEL label;
} record_MAC_LABEL_OBJECT;

#endif
