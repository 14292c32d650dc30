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
    SUBTYPE_TCM_BANK_NODE_ENDORSE = 8,
    SUBTYPE_TCM_BANK_CREDENTIAL = 9,
    SUBTYPE_TCM_BANK_ACTIVATION = 10,
    SUBTYPE_TCM_BANK_CHALLENGE = 11,
    SUBTYPE_TCM_BANK_KEY_ROOT = 12,
    SUBTYPE_TCM_BANK_NODE_CLOCK = 13,
    SUBTYPE_TCM_BANK_NODE_REBOOT = 14,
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

/* The endorsement a TPM node sends with its offer, as an expansion of it: its endorsement key's
 * public area and the TPM maker's certificate of that key (docs/attestation.md). Evidence
 * only: the server checks the certificate against its makers' roots and against the EK. */
typedef struct TB_PACKED record_tcm_bank_node_endorse {
    BYTE node_uuid[32];  /* the node's process "uuid" (a node identity field) */
    int ek_size;
    BYTE *ek_public;     /* TPM2B_PUBLIC in TPM wire form */
    int cert_size;
    BYTE *ek_cert;       /* DER */
} record_TCM_BANK_NODE_ENDORSE;

/* A credential the server made for the quote key a node offered, under the EK it presented
 * (TPM2_MakeCredential): server to node, on the enrollment road. */
typedef struct TB_PACKED record_tcm_bank_credential {
    int blob_size;
    BYTE *credential_blob;   /* TPM2B_ID_OBJECT in TPM wire form */
    int secret_size;
    BYTE *encrypted_secret;  /* TPM2B_ENCRYPTED_SECRET in TPM wire form */
} record_TCM_BANK_CREDENTIAL;

/* The node's answer to a credential: the secret its TPM recovered (TPM2_ActivateCredential), or
 * why it could not. Node to server, on the same road. */
typedef struct TB_PACKED record_tcm_bank_activation {
    BYTE node_uuid[32];  /* the node's process "uuid" (a node identity field) */
    int result;          /* 0: activated; otherwise the TPM's response code, and no secret */
    BYTE secret[32];
} record_TCM_BANK_ACTIVATION;

/* The server's record of a credential it sent, from the moment it goes out until its answer or
 * its deadline: what the answer is judged against, and what is enrolled once it activated.
 * Identified by node: one open per node, a new offer's replaces it. */
typedef struct TB_PACKED record_tcm_bank_challenge {
    BYTE node_uuid[32];
    BYTE road[32];      /* the enrollment road it went out on (message_get_road) */
    BYTE address[32];   /* the peer the offer came from */
    BYTE secret[32];    /* what the credential holds; fresh for each */
    UINT32 issued_at;   /* seconds since the epoch */
    UINT32 deadline;    /* later, no answer is taken */
    int certified;      /* the EK certificate chained to a configured maker's CA */
    int key_size;
    BYTE *key;          /* the offered quote key (TPM2B_PUBLIC), the one the credential names */
    char *ek_subject;   /* of the EK certificate, for people */
    char *ek_issuer;
    char *ek_serial;
} record_TCM_BANK_CHALLENGE;

/* What roots a node's quote key: which approval policy enrolled it, and what the key is proven
 * to be. A key is of the TPM class when its credential activated under an EK whose certificate
 * chains to a configured maker's CA; any other key (a software key, a TPM key no maker vouches
 * for) is of the software class, whoever approved it. */
enum key_root { KEY_ROOT_NONE = 0, KEY_ROOT_EK_CA = 1, KEY_ROOT_OPERATOR = 2, KEY_ROOT_FIRST_USE = 3 };
enum key_class { KEY_CLASS_SOFTWARE = 0, KEY_CLASS_TPM = 1 };
enum { KEY_ROOT_OF_ENROLLED = 0, KEY_ROOT_OF_OFFER = 1 };

/* The root of a node's enrolled key (of_offer 0), or the evidence of its latest offer while it
 * waits (of_offer 1); identified by node and of_offer. Holds for the key whose fingerprint it
 * names, no other. */
typedef struct TB_PACKED record_tcm_bank_key_root {
    BYTE node_uuid[32];
    int of_offer;        /* KEY_ROOT_OF_ENROLLED or KEY_ROOT_OF_OFFER */
    BYTE key_id[32];     /* SM3 of the key's enrolled form (key_der): its fingerprint */
    int root;            /* key_root; KEY_ROOT_NONE for an offer */
    int key_class;       /* key_class */
    int certified;       /* its EK certificate chained to a configured maker's CA */
    int activated;       /* its credential activated under that EK */
    UINT32 at;           /* when it was enrolled, or offered */
    char *ek_subject;    /* of the EK certificate; empty without one */
    char *ek_issuer;
    char *ek_serial;
} record_TCM_BANK_KEY_ROOT;

/* The TPM clock of a node's last verified TPM quote (TPMS_CLOCK_INFO and the firmware version
 * the attestation carries), kept by the verifier; identified by node. The reset and restart
 * counts and the firmware version are as quoted: obfuscated, by a value fixed for each key, for
 * a key outside the endorsement and platform hierarchies, so they are compared for change only,
 * and the record holds for the key it names. */
typedef struct TB_PACKED record_tcm_bank_node_clock {
    BYTE node_uuid[32];
    BYTE key_id[32];       /* SM3 of the enrolled key that signed the quotes */
    UINT32 clock_high;     /* TPMS_CLOCK_INFO.clock, milliseconds, high and low 32 bits */
    UINT32 clock_low;
    UINT32 reset_count;
    UINT32 restart_count;
    int safe;              /* TPMS_CLOCK_INFO.safe */
    UINT32 firmware_high;  /* TPMS_ATTEST.firmwareVersion */
    UINT32 firmware_low;
    UINT32 seen_at;        /* seconds since the epoch, as the verifier saw it */
    int reboots;           /* reboot events seen so far: the sequence number of the next */
    UINT32 last_reboot;    /* when the last one was seen; 0: never */
} record_TCM_BANK_NODE_CLOCK;

/* Kinds of reboot a TPM quote shows: a TPM reset (reset count changed: the machine booted
 * anew) or a TPM restart (restart count alone: a resume, a hibernation). */
enum reboot_kind { REBOOT_RESET = 1, REBOOT_RESTART = 2 };

/* One reboot event of a node, as its TPM's quotes showed it; identified by node and slot
 * (slot = seq modulo the bound, so the oldest is replaced). */
typedef struct TB_PACKED record_tcm_bank_node_reboot {
    BYTE node_uuid[32];
    int slot;
    int seq;
    UINT32 at;           /* seconds since the epoch, when the boot's first quote was verified */
    int kind;            /* reboot_kind */
    UINT32 clock_high;   /* the TPM's clock in the boot's first quote */
    UINT32 clock_low;
    int pcr_index;       /* the PCR of that quote */
    int reregistered;    /* 1: the registered PCR values went, so that this boot's quotes register */
} record_TCM_BANK_NODE_REBOOT;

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
    SUBTYPE_TRUST_EVENT_POLICY = 5,
    SUBTYPE_TRUST_EVENT_POLICY_TEXT = 6,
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

/* Kinds of reference policy. */
enum trust_policy_kind { POLICY_KIND_BOOT = 0, POLICY_KIND_RUNTIME = 1 };

/* One version of a named reference policy (docs/attestation.md, "Policies"); identified by
 * name and version. Every version stays until the policy is deleted, so a verdict that names
 * the version it used can be judged again; the current one is the version whose
 * `current_name` holds the name (empty once a later version is added). Its document is `text`
 * or, when that is empty, the policy text record of its digest (trustbusctl keeps documents
 * apart, so that versions are listed without them). */
typedef struct TB_PACKED record_trust_event_policy {
    char name[64];
    int version;          /* 1 for the first, one more for each added */
    int kind;             /* trust_policy_kind */
    UINT32 stored_at;     /* seconds since the epoch */
    BYTE digest[32];      /* SHA-256 of the document */
    char current_name[64];
    char *text;           /* the JSON document, or empty: see above */
} record_TRUST_EVENT_POLICY;

/* A policy's JSON document (at most 12 MiB), identified by its SHA-256: versions of equal
 * text share it. */
typedef struct TB_PACKED record_trust_event_policy_text {
    BYTE digest[32];
    char *text;
} record_TRUST_EVENT_POLICY_TEXT;

#endif
