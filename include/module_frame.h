/*
 * The module frame: the table a module states, and the receive loop and dispatch that run it.
 *
 * A module states only its own table: what happens to a message of an unregistered kind, its
 * dispatch rules in order (the first whose kind matches wins), and what happens when no rule
 * matches. FRAME_MODULE hands that table to the host through the one fixed entry
 * (tb_module_frame), and the host runs the receive loop and dispatches; the same library's
 * NAME_start runs the loop below instead, in a host that does not look for the entry.
 */
#ifndef TRUSTBUS_MODULE_FRAME_H
#define TRUSTBUS_MODULE_FRAME_H

#include <stdio.h>
#include <unistd.h>

#include <trustbus/host.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exports a symbol from a module (modules are built with hidden visibility). */
#define TB_EXPORT __attribute__((visibility("default")))

typedef int (*frame_handler)(void *sub_proc, void *recv_msg);

/* What the loop does with a message that no handler takes. */
enum frame_fallback {
    FRAME_DROP = 0,    /* leave it: the host reclaims it */
    FRAME_FORWARD = 1, /* hand it back to the host unchanged */
    FRAME_HANDLER = 2, /* print `fallback_line` (if any), then call `fallback_handler` */
};

struct frame_rule {
    int type;
    int subtype;
    frame_handler handler;
};

/* In C++ the fields a table leaves out of its designated initialiser start empty, as in C. */
#ifdef __cplusplus
#define FRAME_DEFAULT(value) = value
#else
#define FRAME_DEFAULT(value)
#endif

struct frame_table {
    enum frame_fallback unregistered FRAME_DEFAULT(FRAME_DROP); /* FRAME_DROP or FRAME_FORWARD */
    const struct frame_rule *rules FRAME_DEFAULT(NULL);
    int rule_count FRAME_DEFAULT(0);
    enum frame_fallback no_match FRAME_DEFAULT(FRAME_DROP);
    const char *fallback_line FRAME_DEFAULT(NULL);       /* printed before fallback_handler; may be null */
    frame_handler fallback_handler FRAME_DEFAULT(NULL);  /* with FRAME_HANDLER */
};

/*
 * What the fixed entry gives the host (API version 8): the table the host's receive loop
 * dispatches by, and the init it runs once per instance, with that instance's handle and para
 * (one library loaded under several names gets one call per name). The descriptor and the
 * table it points to stay valid while the library is loaded.
 */
#define FRAME_DESCRIPTOR_VERSION 1
/* A descriptor that also carries `flags` (API version 9); a host reads them only from it. */
#define FRAME_DESCRIPTOR_VERSION_FLAGS 2
#define FRAME_ENTRY_SYMBOL "tb_module_frame"

/*
 * The module's handlers never wait: no durable store write, no device, peer, child process or
 * sleep, no lock held for long. The host may then run a handler on the thread that sent the
 * message (docs/abi.md, "Run to completion"); without it the message always waits in the
 * module's queue for one of the module's own threads.
 */
#define FRAME_NEVER_BLOCKS 1u

struct frame_descriptor {
    int version; /* FRAME_DESCRIPTOR_VERSION, or FRAME_DESCRIPTOR_VERSION_FLAGS */
    const struct frame_table *table;
    int (*init)(void *sub_proc, void *para); /* may be null: nothing to set up */
    unsigned flags; /* FRAME_NEVER_BLOCKS or 0; read only from a descriptor of version 2 */
};

typedef const struct frame_descriptor *(*frame_entry)(void);

/*
 * Defining a module's table, init and start:
 *
 *   static const struct frame_rule my_rules[] = {{DTYPE_X, SUBTYPE_Y, proc_my_handler}};
 *   static const struct frame_table my_table = {
 *       .unregistered = FRAME_DROP, FRAME_RULES(my_rules), .no_match = FRAME_FORWARD};
 *   FRAME_NO_INIT(my_module)
 *   FRAME_MODULE(my_module, my_table)
 *
 * FRAME_RULES takes the rule count from the array, so a rule added is a rule counted.
 * FRAME_MODULE comes after NAME_init, which it names.
 */
#define FRAME_RULE_COUNT(array) ((int)(sizeof(array) / sizeof((array)[0])))
#define FRAME_RULES(array) .rules = (array), .rule_count = FRAME_RULE_COUNT(array)

/* NAME_init that does nothing and returns 0. */
#define FRAME_NO_INIT(name)                                   \
    TB_EXPORT int name##_init(void *sub_proc, void *para) {  \
        (void)sub_proc;                                       \
        (void)para;                                           \
        return 0;                                             \
    }

/* NAME_start running the receive loop with TABLE: the module's loop, as modules built before
 * the host ran the loop have it. */
#define FRAME_START(name, table)                              \
    TB_EXPORT int name##_start(void *sub_proc, void *para) { \
        (void)para;                                           \
        return module_frame_run(sub_proc, &(table));          \
    }

/* The fixed entry handing the host TABLE and INIT (a function or NULL). */
#define FRAME_ENTRY(table, init_fn)                                          \
    TB_EXPORT const struct frame_descriptor *tb_module_frame(void) {         \
        static const struct frame_descriptor descriptor = {                  \
            FRAME_DESCRIPTOR_VERSION, &(table), (init_fn), 0u};              \
        return &descriptor;                                                  \
    }

/* The same with FLAGS (FRAME_NEVER_BLOCKS): such a library needs a host of API version 9. */
#define FRAME_ENTRY_FLAGS(table, init_fn, flags)                             \
    TB_EXPORT const struct frame_descriptor *tb_module_frame(void) {         \
        static const struct frame_descriptor descriptor = {                  \
            FRAME_DESCRIPTOR_VERSION_FLAGS, &(table), (init_fn), (flags)};   \
        return &descriptor;                                                  \
    }

/* A module the host runs: the fixed entry, and NAME_start for a host that does not look for
 * it. NAME_init must be defined before. */
#define FRAME_MODULE(name, table) \
    FRAME_START(name, table)      \
    FRAME_ENTRY(table, name##_init)

/* The same for a module whose handlers never block (FRAME_NEVER_BLOCKS). */
#define FRAME_MODULE_NEVER_BLOCKS(name, table) \
    FRAME_START(name, table)                   \
    FRAME_ENTRY_FLAGS(table, name##_init, FRAME_NEVER_BLOCKS)

/* Runs one round on a received message: report and fallbacks, or the first matching rule. */
static inline void module_frame_dispatch(void *sub_proc, void *msg, const struct frame_table *t)
{
    int type = message_get_type(msg);
    int subtype = message_get_subtype(msg);
    int i;

    if (memdb_find_recordtype(type, subtype) == 0) {
        printf("message format (%d %d) is not registered!\n", type, subtype);
        if (t->unregistered == FRAME_FORWARD) ex_module_sendmsg(sub_proc, msg);
        return;
    }
    for (i = 0; i < t->rule_count; i++) {
        if (t->rules[i].type == type && t->rules[i].subtype == subtype) {
            ex_module_handler_result(sub_proc, t->rules[i].handler(sub_proc, msg));
            return;
        }
    }
    switch (t->no_match) {
    case FRAME_FORWARD:
        ex_module_sendmsg(sub_proc, msg);
        break;
    case FRAME_HANDLER:
        if (t->fallback_line) printf("%s\n", t->fallback_line);
        if (t->fallback_handler) ex_module_handler_result(sub_proc, t->fallback_handler(sub_proc, msg));
        break;
    case FRAME_DROP:
        break;
    }
}

/* The module's own receive loop, for a host that does not run it (one that does not look for
 * tb_module_frame): pause, receive, dispatch; forever. Handler results only go to the
 * module's counters. The host's loop (API version 8) does the same. */
static inline int module_frame_run(void *sub_proc, const struct frame_table *t)
{
    for (;;) {
        void *msg = NULL;
        /* A pause of zero costs no system call. */
        if (time_val.tv_usec > 0) usleep((useconds_t)time_val.tv_usec);
        if (ex_module_recvmsg(sub_proc, &msg) < 0 || msg == NULL) continue;
        module_frame_dispatch(sub_proc, msg, t);
    }
    return 0;
}

#ifdef __cplusplus
}
#endif

#endif
