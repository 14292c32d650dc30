/* DTYPE_FILE_TRANS: file requests, their refusal notices and served file data. */
#ifndef TRUSTBUS_FILE_TRANS_H
#define TRUSTBUS_FILE_TRANS_H

#include "record_common.h"

enum dtype_file_trans { DTYPE_FILE_TRANS = 0x301 };
enum subtype_file_trans {
    SUBTYPE_FILE_TRANS_FILE_INFO = 1,
    SUBTYPE_FILE_TRANS_FILE_DATA = 2,
    SUBTYPE_FILE_TRANS_REQUEST = 3,
    SUBTYPE_FILE_TRANS_FILE_STORE = 4,
    SUBTYPE_FILE_TRANS_FILE_NOTICE = 5,
};

typedef struct TB_PACKED record_file_trans_request {
    char uuid[32];
    char *filename;
    char *requestor;
} record_FILE_TRANS_REQUEST;

/* `result`: -1 the file has no object label, -2 the label rule refused. */
typedef struct TB_PACKED record_file_trans_file_notice {
    char uuid[32];
    char *filename;
    int result;
} record_FILE_TRANS_FILE_NOTICE;

/* The file service's answer to a granted request. */
typedef struct TB_PACKED record_file_trans_file_data {
    char uuid[32];
    char *filename;
    int data_size;
    BYTE *file_data;
} record_FILE_TRANS_FILE_DATA;

#endif
