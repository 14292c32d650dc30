/*
 * template_echo: the smallest complete trustbus module, to copy when writing one.
 *
 * It takes a note of its own record kind (template_echo.h, formats/), answers with a new note
 * whose text is "echo: " and the old text and whose count is one more, and passes every other
 * kind on unchanged. Its `para` may set the prefix: {"prefix": "echo: "}.
 *
 * What a module needs (docs/abi.md): `<name>_init` and `<name>_start` exported with C
 * linkage, and its table handed to the host through the frame's fixed entry (FRAME_MODULE
 * makes both); handlers that send what goes on and leave the rest to the host.
 */
#include <stdio.h>
#include <string.h>

#include <module_frame.h>

#include "template_echo.h"

/* The host API this module was written against; any host of that version or later runs it. */
#if TB_API_VERSION < 1
#error "template_echo needs trustbus host API version 1 or later"
#endif

/* Set once by init, before any thread of the module runs; only read afterwards. */
static char echo_prefix[32] = "echo: ";

/* Handlers are exported (proc_*) by convention, so tools can name them; the host calls only
 * init and start. */
TB_EXPORT int proc_template_echo(void *sub_proc, void *recv_msg)
{
    record_TEMPLATE_ECHO_NOTE *note = NULL;
    record_TEMPLATE_ECHO_NOTE answer;
    void *reply;
    char *text;
    int len;

    if (message_get_record(recv_msg, (void **)&note, 0) < 0 || note == NULL) return TB_EINVAL;
    /* Scratch memory: valid until this module next receives, long enough to build the answer
     * (message_add_record copies the record into the message). */
    len = Strlen(echo_prefix) + Strlen(note->text) + 1;
    text = Talloc0(len);
    if (text == NULL) return TB_ENOMEM;
    snprintf(text, (size_t)len, "%s%s", echo_prefix, note->text ? note->text : "");
    answer.text = text;
    answer.count = note->count + 1;

    /* With the received message as reference, the answer continues its route. */
    reply = message_create(DTYPE_TEMPLATE_ECHO, SUBTYPE_TEMPLATE_ECHO_NOTE, recv_msg);
    if (reply == NULL) return TB_ENOMEM;
    if (message_add_record(reply, &answer) < 0) return TB_EINVAL;
    print_velkaudit("template_echo: echoed '%s'", answer.text);
    return ex_module_sendmsg(sub_proc, reply);
    /* recv_msg was not sent: the host reclaims it at the next receive. */
}

static const struct frame_rule template_echo_rules[] = {
    {DTYPE_TEMPLATE_ECHO, SUBTYPE_TEMPLATE_ECHO_NOTE, proc_template_echo},
};
static const struct frame_table template_echo_table = {
    FRAME_FORWARD, template_echo_rules, 1, FRAME_FORWARD, NULL, NULL,
};

/* Reads `para` (null, or the configuration's para object as JSON text). Nonzero refuses the
 * node's start. Runs on the loading thread before any module thread starts. */
TB_EXPORT int template_echo_init(void *sub_proc, void *para)
{
    const char *at;
    (void)sub_proc;
    if (para == NULL) return 0;
    /* A module with more settings would use a JSON library; this one reads one short text. */
    at = strstr((const char *)para, "\"prefix\"");
    if (at == NULL) return 0;
    at += strlen("\"prefix\"");
    while (*at == ' ' || *at == ':') at++;
    if (*at++ != '"') return TB_EINVAL;
    if (Getfiledfromstr(echo_prefix, at, '"', (int)sizeof echo_prefix) < 0) return TB_EINVAL;
    return 0;
}

/* The host runs the receive loop with this table on the module's own thread; a host that
 * does not look for the frame's entry calls template_echo_start, which runs the frame's loop. */
FRAME_MODULE(template_echo, template_echo_table)
