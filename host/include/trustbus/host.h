/*
 * The trustbus host API: everything a module may call.
 *
 * ABI policy (docs/abi.md): names and signatures here never change in place; new operations
 * may be added. Every pointer that crosses this boundary says who owns it and for how long.
 * No C++ exception ever crosses it.
 *
 * Results: an int result is negative on failure. The codes the runtime itself returns are
 * TB_ENOMEM (-12) when memory runs out and TB_EINVAL (-22) for missing or wrong data.
 */
#ifndef TRUSTBUS_HOST_H
#define TRUSTBUS_HOST_H

#include <stddef.h>
#include <sys/time.h>

#include <trustbus/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The API's version. It is raised by one each time operations are added; nothing ever changes
 * in place, so a module built against version N runs on every host of version N or later
 * (docs/abi.md). A module that needs a newer operation may test it at build time:
 *     #if TB_API_VERSION < 2
 *     #error "needs trustbus host API 2"
 *     #endif                                                                               */
#define TB_API_VERSION 9

#define TB_ENOMEM (-12)
#define TB_EINVAL (-22)

#if defined(__GNUC__)
#define TB_API __attribute__((visibility("default")))
#define TB_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TB_API
#define TB_PRINTF(f, a)
#endif

/* ---------------------------------------------------------------- messages */

/* An expansion attached to a message. Modules read only `expand`, the attached record.
 * `data_size` is the record's size in bytes. */
typedef struct tb_msg_expand {
    int data_size;
    int type;
    int subtype;
    void *expand;
} MSG_EXPAND;

/* The receive loop's pause: `tv_usec` microseconds before every receive. Set by the host from
 * the node configuration; modules only read it. */
TB_API extern struct timeval time_val;

/* Next message of the calling module's queue. Waits for one (an idle module sleeps without
 * waking and uses no CPU); *msg may still come back null, which the loop takes as no message.
 * Returns 0, or negative when `sub_proc` is not a module.
 * The message belongs to the host; it stays valid until this module next receives, unless
 * the module sends it. Everything the module allocated with Talloc0/dup_str since its last
 * receive, and every message it received or created and did not send, is reclaimed here.
 * REQUIRES: called on the module's own thread. */
TB_API int ex_module_recvmsg(void *sub_proc, void **msg);

/* As ex_module_recvmsg, but waits at most `wait_usec` microseconds: *msg is null when no
 * message came in that time. For a module with work of its own on a schedule, which waits
 * until its next deadline. Returns negative for a negative wait. Since version 3. */
TB_API int ex_module_recvmsg_wait(void *sub_proc, void **msg, long wait_usec);

/* Hands `msg` to the host, which moves it to the next step of its route. After the call the
 * module must not touch the message. Returns 0 or positive on success. */
TB_API int ex_module_sendmsg(void *sub_proc, void *msg);

/* Tells the host what a handler returned, for the module's counters (a negative code is a
 * handler error); the module frame calls it after each handler. The message is then done
 * with: a message the module makes without reference before it next receives begins a road
 * of its own (from version 4 on). Since API version 2. */
TB_API void ex_module_handler_result(void *sub_proc, int rc);

/* New empty message of kind (type, subtype), or null. With `ref` (a message this module
 * holds), the new message continues ref's route from this module's step and carries copies
 * of the expansions still attached to ref; without it, it starts a route of its own when
 * sent. The message is held by the calling module until it sends it. */
TB_API void *message_create(int type, int subtype, void *ref);

TB_API int message_get_type(void *msg);
TB_API int message_get_subtype(void *msg);

/* Sets *rec to record `index` (0-based), or to null when there is none; returns 0, or
 * negative when msg is null. The record belongs to the message; a handler may change it in
 * place before it sends the message. */
TB_API int message_get_record(void *msg, void **rec, int index);

/* Appends a deep copy of `rec`, read by the format of the message's kind. The caller keeps
 * `rec`. Returns the new record's index, or negative (unregistered kind, null record). */
TB_API int message_add_record(void *msg, void *rec);

/* Attaches a deep copy of `rec` as an expansion of kind (type, subtype). The caller keeps
 * `rec`. Returns 0 or negative. */
TB_API int message_add_expand_data(void *msg, int type, int subtype, void *rec);

/* First expansion of kind (type, subtype), left attached: *exp is set to it, or to null when
 * there is none, and the result is 0. The expansion belongs to the message. */
TB_API int message_get_define_expand(void *msg, MSG_EXPAND **exp, int type, int subtype);

/* The same, detached from the message: *exp stays valid until the calling module next
 * receives. */
TB_API int message_remove_expand(void *msg, int type, int subtype, MSG_EXPAND **exp);

/* Notes on a message the calling module holds the outcome of the audit event it stands for
 * (a sign-on held back, one whose write failed), as modules before version 8 did; from
 * version 8 on the host writes no event of its own for it: a module writes its event with
 * tb_audit. `outcome`: 1 to 31 lower-case letters and '_'. Returns 0, or TB_EINVAL for a
 * message the calling module does not hold or another word. Since version 6. */
TB_API int message_set_audit_outcome(void *msg, const char *outcome);

/* Writes one audit event of the calling module (operator.md, "Audit events"): what it
 * decided, as an audit line and a journal entry naming the module and the node, counted in
 * the node's metrics by event and outcome. `event` and `outcome`: 1 to 31 lower-case letters
 * and '_' ("signon", "wrong_password"); `subject`: the user it is about, or null for an event
 * about none; `fields`: null, or a JSON object of further fields as text ({"object": "a.txt"}),
 * none of them named event, outcome, user or node. The host knows no event or outcome: which
 * to write, and when, is the deciding module's. The call checks and copies its arguments;
 * the node's log thread formats and writes the line (operator.md, "Logs"). Returns 0, or
 * TB_EINVAL for another handle, word or field text. Since version 8. */
TB_API int tb_audit(void *sub_proc, const char *event, const char *subject, const char *outcome,
                    const char *fields);

/* The 32-byte identity of the process that sent the message. For a message from a peer node
 * this is the peer's authenticated identity, never a value the peer claims. Valid while the
 * message is. Null when msg is null. */
TB_API BYTE *message_get_sender(void *msg);

/* Writes the 32 bytes that name the message's road: the node its route began on and the trace
 * it began under. Every message of one road has them (a reply or continuation made with the
 * message as reference included), no other road does, and no peer can bring a message on a
 * road this node began unless this node handed that road to it (docs/network.md): a module
 * that keeps them knows the answer to its own question when it comes. Returns 0, or TB_EINVAL
 * when msg or road is null. Since API version 4. */
TB_API int message_get_road(void *msg, BYTE *road);

/* Writes the 32-byte address of the node the message's route names as its target (the node
 * its steps on "target" run on, docs/routes.md): 0. TB_EINVAL when msg or address is null;
 * 1, and 32 zero bytes, when the route names no target. A module that refuses roads toward
 * some nodes reads it in the route's first step. Since API version 7. */
TB_API int message_get_target(void *msg, BYTE *address);

/* ------------------------------------------------------------ record store */

/* The head of a store entry: the record's identifier, a name, and its kind. */
typedef struct tb_uuid_head {
    BYTE uuid[DIGEST_SIZE];
    char name[DIGEST_SIZE];
    int type;
    int subtype;
} UUID_HEAD;

/* A store entry. `record` is the stored record. Every entry (and walked record) the store
 * gives is the calling thread's own copy of the stored version, owned by the host: on a
 * module's thread it stays valid until the module next receives, on any other thread for the
 * life of the node, however often the record is replaced meanwhile. The caller may change the
 * record in place and store it again; only the fields it changed are written over the version
 * stored by then, so writers of different fields of one record never lose each other's change.
 * Looking up one stored version twice gives the same copy. */
typedef struct tb_db_record {
    UUID_HEAD head;
    void *record;
} DB_RECORD;

/* Nonzero when the host holds a format description for the kind. */
TB_API int memdb_find_recordtype(int type, int subtype);

/* First stored record (in insertion order) whose field `field` equals `value`, or null.
 * Gives the caller's copy (see DB_RECORD).
 * `value` is read by the field's type: a zero-terminated text for text and char[N] fields
 * (char[N] compared on at most N characters), N bytes for BYTE[N] fields, a pointer to the
 * integer for integer fields. Served from a hash index on the field. */
TB_API DB_RECORD *memdb_find_first(int type, int subtype, const char *field, const void *value);

/* Stored record with identifier `uuid` (32 bytes), or null; the caller's copy. */
TB_API DB_RECORD *memdb_find(const BYTE *uuid, int type, int subtype);

/* Stores a deep copy of `rec` under the identifier computed from its key fields, replacing
 * the entry with that identifier (when `rec` is the record of an entry this thread looked up,
 * only the fields changed since are written over it). `name` (may be null) is kept in
 * head.name. The caller keeps `rec`. Gives the new entry (the caller's copy) once the record
 * is on disk, or null: an unknown kind, or a write that did not reach the disk, which leaves
 * the store as it was and writes one error line with the kind and the reason. */
TB_API DB_RECORD *memdb_store(void *rec, int type, int subtype, const char *name);

/* Stores again an entry this thread looked up and changed in place: writes the changed fields
 * over the stored version, re-indexes and persists it; the entry then holds the stored version.
 * A change that memdb_store_record_later left ahead of the disk is written with it, even when
 * this one changes nothing (memdb_store writes nothing for a change of nothing).
 * Returns 0; TB_EINVAL for an entry the store did not give this thread, or a write that did
 * not reach the disk (the store stays as it was, one error line says why); TB_ENOMEM. */
TB_API int memdb_store_record(DB_RECORD *entry);

/* One record of memdb_store_all: an entry this thread looked up and changed in place (`entry`,
 * as memdb_store_record takes it), or, with `entry` null, a record and its kind as memdb_store
 * takes them. */
typedef struct tb_store_item {
    DB_RECORD *entry;
    void *rec;
    int type;
    int subtype;
    const char *name;
} TB_STORE_ITEM;

/* At most this many items in one memdb_store_all. */
#define TB_STORE_ITEMS_MAX 64

/* Stores every item in one transaction, all of them or none, as memdb_store_record (an entry)
 * or memdb_store (a record) would store each. Returns 0 once all are on disk (items the store holds as they
 * are already need no write); each `entry` then holds its stored version. TB_EINVAL for no
 * items or more than TB_STORE_ITEMS_MAX, an unknown kind, an entry the store did not give this
 * thread, or a write that did not reach the disk (the store stays as it was, one error line
 * names the kinds and why); TB_ENOMEM. Since API version 9. */
TB_API int memdb_store_all(TB_STORE_ITEM *items, int count);

/* memdb_store_record with the write to the disk left for later: every look-up sees the change
 * at once, and the disk gets it with the record's next write (by anyone) or at the node's clean
 * stop. So a change undone before then costs no write at all. A crash of the process before
 * then loses it: use it for a change nobody is told of until a later write carries it, and see
 * memdb_started_unclean. A store shared with other servers keeps it from them until then.
 * Returns as memdb_store_record does. Since API version 9. */
TB_API int memdb_store_record_later(DB_RECORD *entry);

/* 1 when the node's previous run ended without closing its store (a crash), so that changes it
 * made with memdb_store_record_later and had not written since are lost; 0 otherwise (and
 * always on a store shared with other servers). Since API version 9. */
TB_API int memdb_started_unclean(void);

/* Removes the stored record with identifier `uuid` and gives the version removed (the
 * caller's copy), or null: there is none, another caller (on this node or, with a shared
 * store, on another one) took it first, or the removal did not reach the disk. Of all callers
 * one gets it, so a record taken so is used once (a nonce, say). */
TB_API DB_RECORD *memdb_take(const BYTE *uuid, int type, int subtype);

/* Walk the records (not entries) of a kind in insertion order; null at the end. The walk
 * position is kept per calling thread and kind: a new first call restarts it. The records are
 * the caller's copies, as entries are. */
TB_API void *memdb_get_first_record(int type, int subtype);
TB_API void *memdb_get_next_record(int type, int subtype);

/* Writes into `uuid` (32 bytes) the identifier `rec` would get in the store. Returns 0 or
 * negative (unregistered kind, null argument). */
TB_API int memdb_comp_record_uuid(void *rec, int type, int subtype, BYTE *uuid);

/* --------------------------------------------------------- process data */

/* Process values: "uuid" (32 bytes), "proc_name" (char[32]) and "user_name" (text).
 * getvalue copies the value into `out`: 32 bytes for "uuid" and "proc_name"; for "user_name"
 * at most 32 characters, zero-terminated when shorter (so `out` needs 32 bytes). Returns the
 * number of bytes written, or negative for an unknown name. setvalue copies `value` in
 * (32 bytes for "uuid", at most 32 characters for "proc_name", the whole text for
 * "user_name"). Safe from any thread. */
TB_API int proc_share_data_getvalue(const char *name, void *out);
TB_API int proc_share_data_setvalue(const char *name, const void *value);

/* The process's one shared pointer. The host never dereferences it. */
TB_API void *proc_share_data_getpointer(void);
TB_API int proc_share_data_setpointer(void *p);

/* -------------------------------------------------------------- memory */

/* n zero bytes from the calling module's scratch memory, valid until it next receives; or
 * null. For records handed to messages or the store (which copy them). Talloc0(0) gives a
 * valid pointer to no bytes. */
TB_API void *Talloc0(int n);

/* n zero bytes kept for the life of the process, or null. `base` is unused. */
TB_API void *Dalloc0(int n, void *base);

/* Zero-terminated copy of at most `max` characters of `s` (0 = no bound) in scratch memory,
 * or null when s is null or memory runs out. */
TB_API char *dup_str(const char *s, int max);

/* ---------------------------------------------------------------- text */

/* Copies the text before the first `separator` (or the end) into `out`, zero-terminated,
 * writing at most `max` bytes. Returns the field's length (callers skip it and the separator),
 * 0 for an empty field or at the end of the text, TB_EINVAL when a pointer is null or the
 * field does not fit in `max` bytes with its zero (then `out` holds an empty text). Never
 * reads past the end of `text`. */
TB_API int Getfiledfromstr(char *out, const char *text, char separator, int max);

/* Decimal integer from at most `max` characters of `s` (optional sign, leading blanks);
 * stops at the first non-digit; 0 for a null or empty text; clamps on overflow. */
TB_API int Atoi(const char *s, int max);

/* The standard operations, safe with null texts (a null text counts as empty). */
TB_API int Strcmp(const char *a, const char *b);
TB_API int Strncmp(const char *a, const char *b, int n);
/* Copies at most n characters and zero-fills the rest of the n bytes, like strncpy: a text of
 * n characters or more leaves no terminating zero. */
TB_API char *Strncpy(char *dst, const char *src, int n);
TB_API int Strlen(const char *s);
TB_API int Memcmp(const void *a, const void *b, int n);
TB_API void *Memcpy(void *dst, const void *src, int n);
TB_API void *Memset(void *dst, int c, int n);

/* ------------------------------------------------------------- logging */

/* One audit or error line with a time stamp, to the streams the node configuration names.
 * A trailing line feed in the text is not doubled. */
TB_API void print_velkaudit(const char *fmt, ...) TB_PRINTF(1, 2);
TB_API void print_velkerr(const char *fmt, ...) TB_PRINTF(1, 2);

/* Hex dump of `len` bytes to standard output, `width` bytes a line. */
TB_API void print_bin_data(const void *data, int len, int width);

/* -------------------------------------------------------------- crypto */

/* SM3 digest (32 bytes) of `len` bytes of `buf` into `digest`. Returns 0 or negative. */
TB_API int calculate_context_sm3(const BYTE *buf, int len, BYTE *digest);

/* RAND_bytes(buf, n) is OpenSSL's own; modules include <openssl/rand.h>. */

/* ------------------------------------------------ threads a module starts, observing the node */

/* Makes the calling thread, one the module started itself (an HTTP server's, say), act for the
 * module's node: the host API then serves it as it serves the module's own thread (the store,
 * messages it creates and sends with `sub_proc`, scratch memory), except that it never
 * receives, and its log lines name the module. What the host gives it lives until it calls
 * tb_thread_reclaim. Returns 0, or TB_EINVAL when `sub_proc` is not a module or the calling
 * thread is a module's own. Since API version 5. */
TB_API int tb_thread_attach(void *sub_proc);

/* Frees what the calling attached thread was given since it last called this: scratch memory,
 * store copies, messages it created and did not send (what a module's own thread has freed at
 * each receive). Call it after each piece of work. Does nothing on a module's own thread or a
 * thread that is not attached. Since API version 5. */
TB_API void tb_thread_reclaim(void);

/* The node's metrics (docs/operator.md, "Metrics") as zero-terminated text in the calling
 * thread's scratch memory: JSON (TB_METRICS_JSON, the control socket's "metrics" answer) or
 * Prometheus' text format (TB_METRICS_PROMETHEUS). Null for another format or when memory runs
 * out. Since API version 5. */
#define TB_METRICS_JSON 0
#define TB_METRICS_PROMETHEUS 1
TB_API char *tb_node_metrics(int format);

/* The node's audit journal: its audit lines and audit events, numbered from 1 in the order they
 * were written, of which the latest TB_AUDIT_KEPT are kept. Gives, as a JSON array in the calling
 * thread's scratch memory, at most `max` kept entries numbered after `after`, oldest first: each
 * an object with "seq", "time", "level", "module" and either "text" (an audit line) or the
 * event's fields ("event", "outcome", ...). `last` (may be null) gets the number of the newest
 * entry written so far. Null when memory runs out. Since API version 5. */
#define TB_AUDIT_KEPT 10000
TB_API char *tb_audit_read(unsigned long long after, int max, unsigned long long *last);

/* Waits until an entry numbered after `after` is in the journal (1), `wait_usec` microseconds
 * pass (0; a negative wait waits for as long as it takes) or the node stops (TB_EINVAL, then at
 * once on every later call). For a thread the module started, never for its own thread, which
 * waits in its receive. Since API version 5. */
TB_API int tb_audit_wait(unsigned long long after, long wait_usec);

/* Whether this node's clock may judge freshness: 1 when it is in step with the clock of the
 * store it shares with other servers (within the configuration's store.max_clock_offset_s, as
 * last compared; a node without a shared store always is), 0 when it is not. `offset_ms` (may
 * be null) gets the store's clock minus this node's at the last comparison. A module that
 * judges a time another server wrote (a last good quote, a deadline) judges nothing while this
 * gives 0. Since API version 8. */
TB_API int tb_clock_in_step(long long *offset_ms);

#ifdef __cplusplus
}
#endif

#endif
