// tcm_quote: the TCM quote module of a node. Fills a quote report's PCR composite from the
// node's software PCR bank and signs it with the node's SM2 quote key (SM3 digest), or, with
// the tpm2 backend, has the node's TPM quote its PCRs (tpm2_backend.h, docs/tpm.md).
// para: {"key": "quote_key.key", "backend": "software" | "tpm2", "tcti": "...", "ek_cert": PATH,
//        "boot_log": PATH, "runtime_list": PATH}.
// When the server asks for them on a quote's road, the measured-boot event log and the runtime
// measurement list's entries after the count the server gives go with the quote, as read.
// The software key is made on first load (owner-only). At start the module offers the quote
// key's public part to the server on the enrollment route (attest_registry keeps it pending
// until an operator approves it, or roots it in the TPM's endorsement); either backend also
// writes it to KEY.enroll.json. With the tpm2 backend the offer carries the TPM's endorsement:
// its EK and the EK certificate, from the TPM's NV or the file `ek_cert` names, and the TPM
// answers the server's credential for the key (ActivateCredential) on the same road. The module may
// run on several threads: software quotes are signed side by side, the TPM quotes one at a time.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <vector>

#include <module_frame.h>
#include <record_kinds.h>

#include "evidence_read.h"
#include "peer_support.h"
#include "tpm2_backend.h"

namespace {

// Freed when the module is unloaded.
struct QuoteKey {
    EVP_PKEY *key = nullptr;
    ~QuoteKey() { EVP_PKEY_free(key); }
} quote_key;

EVP_PKEY *load_or_make_key(const std::string &path) {
    if (FILE *f = fopen(path.c_str(), "r")) {
        EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        return k;
    }
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (!k) return nullptr;
    mode_t old = umask(077);
    FILE *f = fopen(path.c_str(), "w");
    umask(old);
    if (!f || PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        if (f) fclose(f);
        EVP_PKEY_free(k);
        return nullptr;
    }
    fclose(f);
    return k;
}

// The quote key's public part as the verifier enrolls it; set by init, offered by start.
std::vector<BYTE> offered_key;

// `key` is the quote key's public part in the form the verifier enrolls.
void write_enrollment(const std::string &path, const BYTE *key, size_t size) {
    offered_key.assign(key, key + size);
    BYTE uuid[32];
    proc_share_data_getvalue("uuid", uuid);
    nlohmann::json j{{"kind", "TCM_BANK_QUOTE_KEY"},
                     {"record", {{"node_uuid", peer::hex(uuid, 32)}, {"key_der", peer::hex(key, size)}}}};
    std::ofstream(path) << j.dump(2) << "\n";
}

void write_enrollment(const std::string &path, EVP_PKEY *key) {
    unsigned char *der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    write_enrollment(path, der, size_t(n));
    OPENSSL_free(der);
}

int sign(const std::string &data, BYTE *sig, size_t &len) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestSignInit_ex(ctx, nullptr, "SM3", nullptr, nullptr, quote_key.key, nullptr) == 1 &&
              EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? 0 : TB_EINVAL;
}

// The values and the signature come from the scratch arena (copied when the report is attached).
int fill_from_software_bank(record_TCM_PIK_DESC_PCRQUOTE &report, UINT32 selection) {
    auto *values = static_cast<BYTE *>(Talloc0(peer::pcr_count(selection) * 32));
    auto *sig = static_cast<BYTE *>(Talloc0(128));
    if (!values || !sig) return TB_ENOMEM;
    BYTE *next = values;
    for (int i = 0; i < TCM_PCR_COUNT; i++)
        if ((selection >> i) & 1) {
            peer::bank_read(i, next);
            next += 32;
        }
    peer::select_pcrs(report.pcrComp, selection, values);
    size_t len = 128;
    if (sign(peer::quote_signed_data(report), sig, len) < 0) {
        print_velkerr("tcm_quote: signing the quote failed");
        return TB_EINVAL;
    }
    report.signLen = int(len);
    report.signData = sig;
    report.userinfo.describe = dup_str("software quote, sm3 bank", 0);
    if (peer::pcr_count(selection) == 1)
        printf("tcm_quote: quoted pcr %d = %s\n", peer::first_pcr(selection), peer::hex(values, 32).c_str());
    else
        printf("tcm_quote: quoted %s\n", peer::pcr_selection_text(selection).c_str());
    return 0;
}

// Where the kernel exposes the node's measurement logs; para "boot_log" and "runtime_list".
std::string boot_log_path = "/sys/kernel/security/tpm0/binary_bios_measurements";
std::string runtime_list_path = "/sys/kernel/security/ima/binary_runtime_measurements";

void attach_boot_log(void *msg, const BYTE node[32]) {
    std::string log, why;
    if (!peer::evidence::read_bounded(boot_log_path, TB_MAX_BOOT_LOG_BYTES, log, why)) {
        print_velkerr("tcm_quote: the boot log is not sent: %s", why.c_str());
        return;
    }
    record_TCM_BANK_BOOT_LOG rec{};
    std::memcpy(rec.node_uuid, node, 32);
    rec.log_size = int(log.size());
    rec.log = reinterpret_cast<BYTE *>(log.data());
    message_add_expand_data(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_BOOT_LOG, &rec);  // copied
}

void attach_runtime_list(void *msg, const BYTE node[32], UINT32 from) {
    peer::evidence::RuntimeTail tail;
    std::string why;
    bool read = peer::evidence::read_runtime_tail(runtime_list_path, from, TB_MAX_RUNTIME_LIST_BYTES, tail, why);
    if (!read && tail.shorter) {
        // The list began again since the server's count (the machine rebooted): it cannot give
        // what was asked, so it gives all it has and says so; the server decides.
        printf("tcm_quote: %s: sending it whole\n", why.c_str());
        from = 0;
        read = peer::evidence::read_runtime_tail(runtime_list_path, 0, TB_MAX_RUNTIME_LIST_BYTES, tail, why);
    }
    if (!read) {
        print_velkerr("tcm_quote: the runtime list is not sent: %s", why.c_str());
        return;
    }
    record_TCM_BANK_RUNTIME_LIST rec{};
    std::memcpy(rec.node_uuid, node, 32);
    rec.from = from;
    rec.count = tail.count;
    rec.format = tail.ascii ? RUNTIME_LIST_ASCII : RUNTIME_LIST_BINARY;
    rec.list_size = int(tail.bytes.size());
    rec.list = reinterpret_cast<BYTE *>(tail.bytes.data());
    message_add_expand_data(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_RUNTIME_LIST, &rec);  // copied
    printf("tcm_quote: sending the runtime list's %u entries after the first %u (%zu bytes)\n", unsigned(tail.count),
           unsigned(from), tail.bytes.size());
}

// The logs the server asked for on this road, sent with the quote as they are. The ask is the
// server's; it goes no further than here.
void attach_evidence(void *msg, const record_TCM_PIK_DESC_PCRQUOTE &report) {
    MSG_EXPAND *e = nullptr;
    message_remove_expand(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_EVIDENCE_ASK, &e);
    auto ask = e ? static_cast<const record_TCM_BANK_EVIDENCE_ASK *>(e->expand) : nullptr;
    if (!ask) return;
    if (ask->want & EVIDENCE_BOOT_LOG) attach_boot_log(msg, report.userinfo.node_uuid);
    if (ask->want & EVIDENCE_RUNTIME_LIST) attach_runtime_list(msg, report.userinfo.node_uuid, ask->runtime_from);
}

int quote(void *sub_proc, void *msg) {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&cmd), 0);
    MSG_EXPAND *e = nullptr;
    message_get_define_expand(msg, &e, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE);
    if (!cmd || Strcmp(cmd->name, "pcrquote") != 0 || !e) return ex_module_sendmsg(sub_proc, msg);
    UINT32 selection = peer::pcr_selection_of(cmd->return_value);
    if (!selection) {
        print_velkerr("tcm_quote: pcrquote %s refused: not a PCR index 0..23", cmd->return_value ? cmd->return_value : "");
        return TB_EINVAL;
    }
    message_remove_expand(msg, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, &e);
    auto report = static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(e->expand);
    int rc = tpm2_backend_active() ? tpm2_backend_fill(*report, selection) : fill_from_software_bank(*report, selection);
    if (rc < 0) return rc;
    message_add_expand_data(msg, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, report);
    attach_evidence(msg, *report);
    return ex_module_sendmsg(sub_proc, msg);
}

// A credential the server made for the offered key (the enrollment road): the TPM activates
// it, and the answer goes back on the same road.
int activate(void *sub_proc, void *msg) {
    record_TCM_BANK_CREDENTIAL *credential = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&credential), 0);
    if (!credential) return TB_EINVAL;
    if (!tpm2_backend_active()) {
        print_velkerr("tcm_quote: a credential came for a software key: not answered");
        return TB_EINVAL;
    }
    auto answer = static_cast<record_TCM_BANK_ACTIVATION *>(Talloc0(sizeof(record_TCM_BANK_ACTIVATION)));
    void *reply = answer ? message_create(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_ACTIVATION, msg) : nullptr;
    if (!reply) return TB_ENOMEM;
    proc_share_data_getvalue("uuid", answer->node_uuid);
    tpm2_backend_activate(*credential, *answer);
    message_add_record(reply, answer);
    return ex_module_sendmsg(sub_proc, reply);
}

const struct frame_rule rules[] = {{DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, quote},
                                   {DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_CREDENTIAL, activate}};
const struct frame_table table = PEER_FRAME_TABLE(rules);

}  // namespace

extern "C" {

// What init reads of the para, without making the key or opening the TPM: `trustbusd check`.
TB_EXPORT int tcm_quote_check(void *, void *para) {
    nlohmann::json p = peer::para_of(para);
    std::string key_text;
    std::string ek_cert_text, log_text;
    if (!peer::para_known(p, "tcm_quote", {"key", "backend", "tcti", "ek_cert", "quote_key", "boot_log", "runtime_list"}) ||
        !peer::para_text(p, "tcm_quote", "key", "quote_key.key", key_text) ||
        !peer::para_text(p, "tcm_quote", "ek_cert", "", ek_cert_text) ||
        !peer::para_text(p, "tcm_quote", "boot_log", "", log_text) ||
        !peer::para_text(p, "tcm_quote", "runtime_list", "", log_text))
        return TB_EINVAL;
    if (std::string why = peer::tpm2::backend_para_problem(p); !why.empty()) {
        print_velkerr("tcm_quote: %s", why.c_str());
        return TB_EINVAL;
    }
    return 0;
}

TB_EXPORT int tcm_quote_init(void *, void *para) {
    if (tcm_quote_check(nullptr, para) != 0) return TB_EINVAL;
    nlohmann::json p = peer::para_of(para);
    std::string key = peer::para_path(p, "key", "quote_key.key");
    boot_log_path = peer::para_path(p, "boot_log", boot_log_path.c_str());
    runtime_list_path = peer::para_path(p, "runtime_list", runtime_list_path.c_str());
    peer::tpm2::Backend backend = peer::tpm2::backend_of(p);
    if (!backend.error.empty()) {
        print_velkerr("tcm_quote: %s", backend.error.c_str());
        return TB_EINVAL;
    }
    if (backend.tpm) {
        std::string ek_cert = p.contains("ek_cert") ? peer::para_path(p, "ek_cert", "") : "";
        peer::tpm2::Bytes enrolled = tpm2_backend_start(*backend.tpm, ek_cert);
        if (enrolled.empty()) return TB_EINVAL;
        write_enrollment(key + ".enroll.json", enrolled.data(), enrolled.size());
        return 0;
    }
    if (!quote_key.key) quote_key.key = load_or_make_key(key);
    if (!quote_key.key) {
        print_velkerr("tcm_quote: the quote key %s can be neither read nor made", key.c_str());
        return TB_EINVAL;
    }
    write_enrollment(key + ".enroll.json", quote_key.key);
    return 0;
}

}  // extern "C"

namespace {

// Sends the enrollment offer: a message without reference starts the enrollment route. A
// server that is not reachable yet gets it once the node connects (the send queues).
void offer_quote_key(void *sub_proc) {
    auto offer = static_cast<record_TCM_BANK_NODE_ENROLL *>(Talloc0(sizeof(record_TCM_BANK_NODE_ENROLL)));
    void *msg = offer ? message_create(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENROLL, nullptr) : nullptr;
    if (!msg) return;
    proc_share_data_getvalue("uuid", offer->node_uuid);
    offer->state = ENROLL_OFFERED;
    offer->key_size = int(offered_key.size());
    offer->key_der = offered_key.data();
    message_add_record(msg, offer);  // copied: offered_key stays ours
    const peer::tpm2::Endorsement *e = tpm2_backend_active() ? tpm2_backend_endorsement() : nullptr;
    if (e) {
        record_TCM_BANK_NODE_ENDORSE endorse{};
        std::memcpy(endorse.node_uuid, offer->node_uuid, 32);
        endorse.ek_size = int(e->ek_public.size());
        endorse.ek_public = const_cast<BYTE *>(e->ek_public.data());
        endorse.cert_size = int(e->certificate.size());
        endorse.ek_cert = const_cast<BYTE *>(e->certificate.data());
        message_add_expand_data(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENDORSE, &endorse);  // copied
    }
    printf("tcm_quote: offering the quote key (%zu bytes) for enrollment%s\n", offered_key.size(),
           e ? " with its TPM's endorsement" : "");
    ex_module_sendmsg(sub_proc, msg);
}

}  // namespace

extern "C" {

TB_EXPORT int tcm_quote_start(void *sub_proc, void *) {
    // Run on several threads ("parallel" in the node configuration), the module offers its
    // key once.
    static std::atomic<bool> offered{false};
    if (!offered_key.empty() && !offered.exchange(true)) offer_quote_key(sub_proc);
    return module_frame_run(sub_proc, &table);
}

}  // extern "C"
