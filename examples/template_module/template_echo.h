/* The record kind the template module brings along: its layout here, its format description
 * in formats/template_echo_note.json (the node lists that folder beside the system's). */
#ifndef TEMPLATE_ECHO_H
#define TEMPLATE_ECHO_H

#include <record_common.h>

/* A kind number no system kind uses; pick one per module and keep it. */
#define DTYPE_TEMPLATE_ECHO 32256
#define SUBTYPE_TEMPLATE_ECHO_NOTE 1

/* Packed, like every record kind: the description lists the same fields in the same order. */
typedef struct TB_PACKED record_template_echo_note {
    char *text;
    int count; /* how many modules echoed the note so far */
} record_TEMPLATE_ECHO_NOTE;

#endif
