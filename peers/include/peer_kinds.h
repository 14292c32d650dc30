/* Record kinds of the outside modules: the node's software PCR bank and the quote keys the
 * verifier trusts. */
#ifndef TRUSTBUS_PEER_KINDS_H
#define TRUSTBUS_PEER_KINDS_H

#include <record_common.h>
#include <system_entity.h>

enum dtype_tcm_bank { DTYPE_TCM_BANK = 0x3340 };
enum subtype_tcm_bank {
    SUBTYPE_TCM_BANK_PCR_VALUE = 1,
    SUBTYPE_TCM_BANK_QUOTE_KEY = 2,
    SUBTYPE_TCM_BANK_NODE_ENROLL = 3,
    SUBTYPE_TCM_BANK_NODE_TRUST = 4,
    SUBTYPE_TCM_BANK_NODE_HISTORY = 5,
    SUBTYPE_TCM_BANK_NONCE = 6,
    SUBTYPE_TCM_BANK_QUOTE_REQUEST = 7,
};

enum { TCM_PCR_COUNT = 24 };

/* One PCR of the node's software bank; identified by its index. */
typedef struct TB_PACKED record_tcm_bank_pcr_value {
    int pcr_index;
    BYTE pcr_value[32];
} record_TCM_BANK_PCR_VALUE;

/* A node's enrolled quote key (DER SubjectPublicKeyInfo of its SM2 key); identified by node. */
typedef struct TB_PACKED record_tcm_bank_quote_key {
    BYTE node_uuid[32];
    int key_size;
    BYTE *key_der;
} record_TCM_BANK_QUOTE_KEY;

/* States of an offered quote key. */
enum node_enroll_state { ENROLL_OFFERED = 0, ENROLL_PENDING = 1, ENROLL_APPROVED = 2 };
/* An approved key the operator revoked: the node is not quoted, and only an operator's approval
 * of a later offer enrolls it again. */
enum { ENROLL_REVOKED = 3 };

/* A quote key a node offers the server over the network (its enrollment route); the server
 * keeps the latest offer per node. `key_der` as in record_TCM_BANK_QUOTE_KEY. */
typedef struct TB_PACKED record_tcm_bank_node_enroll {
    BYTE node_uuid[32];  /* the node's process "uuid" (a node identity field) */
    BYTE address[32];    /* set by the server: the peer the offer came from */
    int state;           /* node_enroll_state */
    UINT32 offered_at;   /* seconds since the epoch, as the server saw it */
    int key_size;
    BYTE *key_der;
} record_TCM_BANK_NODE_ENROLL;

/* PCR verdicts the attestation records add to the verify results (attest_server's 0 to 2,
 * the verifier's 3 to 13). Good: 0 (registered) and 1 (same as registered). */
enum { TRUST_NO_VERDICT = -1, TRUST_NO_ANSWER = -2 };
/* A verdict whose consequence the server could not write (the PCR value it registers, the
 * node's standing): nothing was judged as far as the records go, and the answer says so. */
enum { TRUST_NOT_RECORDED = PCR_VERDICT_NOT_RECORDED };

/* The server's view of an enrolled node's attestation; identified by node. */
typedef struct TB_PACKED record_tcm_bank_node_trust {
    BYTE node_uuid[32];
    BYTE address[32];     /* the peer address quotes are sent to, and requests come from */
    int pcr_index;        /* the PCR it is quoted on */
    UINT32 last_attempt;  /* seconds since the epoch; 0: never */
    int last_verdict;     /* a PCR verdict, TRUST_NO_VERDICT or TRUST_NO_ANSWER */
    UINT32 last_good;     /* time of the last good verdict; 0: never */
    UINT32 good_until;    /* last_good plus the staleness bound: later, the node is stale */
    int failures;         /* verdicts in a row that were not good */
    int answers;          /* verdicts so far: the sequence number of the next history entry */
} record_TCM_BANK_NODE_TRUST;

/* One link of a node's nonce, quote, report and verdict chain; identified by node and slot
 * (slot = seq modulo the history bound, so the oldest entry is replaced). */
typedef struct TB_PACKED record_tcm_bank_node_history {
    BYTE node_uuid[32];
    int slot;
    int seq;
    UINT32 at;
    BYTE nonce[32];        /* the nonce the server issued and the quote signed */
    BYTE report_uuid[32];  /* the stored quote report (13088, 5) */
    int pcr_index;
    BYTE pcr_value[32];    /* the value the report gave */
    int verify_result;     /* the verifier's result */
    int verdict;           /* the PCR verdict */
} record_TCM_BANK_NODE_HISTORY;

/* A nonce kept in the record store, identified by the nonce. Written by earlier verifiers, which
 * kept their issued nonces so; the verifier now keeps whole requests (below) and only sweeps
 * these out. */
typedef struct TB_PACKED record_tcm_bank_nonce {
    BYTE nonce[32];
    BYTE node_uuid[32];  /* the node it was sent to; all zero until that node's stamp comes back */
    UINT32 issued_at;    /* seconds since the epoch, as the issuing server saw it */
} record_TCM_BANK_NONCE;

/* A quote the server asked for, from the moment its nonce is issued until its answer or its
 * deadline: what the report is judged against, whatever the report says. Identified by its road
 * (message_get_road), so that only a message on the road that asked answers it; kept in the
 * record store, so that servers sharing one store see it and take it once. */
typedef struct TB_PACKED record_tcm_bank_quote_request {
    BYTE road[32];       /* the road that asked */
    BYTE nonce[32];      /* the nonce issued for it */
    BYTE node_uuid[32];  /* the node quoted; all zero until its stamp comes back */
    UINT32 pcr_select;   /* the PCRs asked for: bit i for PCR i */
    UINT32 issued_at;    /* seconds since the epoch, as the issuing server saw it */
    UINT32 deadline;     /* seconds since the epoch; later, no answer is taken */
} record_TCM_BANK_QUOTE_REQUEST;

/* What follows a node's attestation: its standing changes, the revocations they cause, the
 * nodes that are told, and the signed results. A family of its own, so that it grows apart
 * from the bank's kinds. */
enum dtype_trust_event { DTYPE_TRUST_EVENT = 0x3350 };
enum subtype_trust_event {
    SUBTYPE_TRUST_EVENT_STANDING = 1,
    SUBTYPE_TRUST_EVENT_REVOCATION = 2,
    SUBTYPE_TRUST_EVENT_SUBSCRIBER = 3,
    SUBTYPE_TRUST_EVENT_RESULT = 4,
};

/* A PCR verdict of its own: the operator revoked the node's quote key. */
enum { TRUST_REVOKED = -3 };

/* Why a node's standing changed. */
enum trust_event_cause { CAUSE_VERDICT = 0, CAUSE_STALE = 1, CAUSE_OPERATOR = 2 };

/* A change of a node's standing, as the attestation register announces it (message-lifetime;
 * the route that carries it takes it to what acts on it). `standing` and `was` are
 * peer::Standing values (0 unknown, 1 good, 2 failing, 3 stale). */
typedef struct TB_PACKED record_trust_event_standing {
    BYTE node_uuid[32];
    BYTE address[32];  /* the node's peer address: the sender identity its users are bound to */
    UINT32 at;         /* seconds since the epoch */
    int standing;
    int was;
    int last_verdict;
    int failures;
    int cause; /* trust_event_cause */
} record_TRUST_EVENT_STANDING;

/* A node revoked: on the server, the last revocation per node (what was done); on a client
 * that subscribes, the notice it was sent, kept while the node stays revoked. Identified by
 * node. */
typedef struct TB_PACKED record_trust_event_revocation {
    BYTE node_uuid[32];
    BYTE address[32];
    UINT32 at;
    int standing;     /* peer::Standing at the revocation */
    int last_verdict;
    int cause;        /* trust_event_cause */
    int signed_off;   /* accounts whose binding the server ended */
} record_TRUST_EVENT_REVOCATION;

/* A node that asked to be told of revocations; identified by its address, which the server
 * takes from the peer's authenticated identity, never from the record. */
typedef struct TB_PACKED record_trust_event_subscriber {
    BYTE address[32];
    UINT32 since;
} record_TRUST_EVENT_SUBSCRIBER;

/* The last signed attestation result (an EAR, a compact JWS) issued for a node; identified
 * by node. */
typedef struct TB_PACKED record_trust_event_result {
    BYTE node_uuid[32];
    int seq;     /* the node's verdict number it was issued for */
    UINT32 at;
    char *token;      /* header.payload.signature, base64url */
    char *public_key; /* the signing key's SubjectPublicKeyInfo, PEM: what checks the token */
} record_TRUST_EVENT_RESULT;

#endif
