/*
 * Holds one TPM device and its optional endorsement in globals and serves quotes and credential
 * activations from them. Start has to succeed first, because fill and activate use the stored
 * device without testing for it. Those two take turns on the device under one mutex and do their
 * copying and logging outside it. Failures are logged here and reach the caller as an empty key,
 * an error code or a nonzero result.
 */
#include "tpm2_backend.h"

#include <cstring>
#include <mutex>

#include <trustbus/host.h>

#include "peer_support.h"
#include "tpm2_crypto.h"

namespace {
std::optional<peer::tpm2::Device> device;
std::optional<peer::tpm2::Endorsement> endorsement;
// One TPM answers one command stream at a time: quotes from several threads take turns.
std::mutex device_turn;
}  // namespace

peer::tpm2::Bytes tpm2_backend_start(const peer::tpm2::Device &tpm, const std::string &ek_cert_file) {
    // Stored before the key exists because the key is made through this copy; each failing exit
    // below resets it, so that tpm2_backend_active() turns false again.
    device = tpm;
    std::string error;
    auto key = device->quote_key(error);
    if (!key) {
        print_velkerr("tcm_quote: %s", error.c_str());
        device.reset();
        return {};
    }
    auto scheme = peer::tpm2::quote_key_scheme(key->publicArea);
    printf("tcm_quote: tpm2 backend, %s bank, quote key %s (%s) with %s\n", peer::tpm2::hash_name(device->bank()).c_str(),
           peer::tpm2::quote_key_kind_name(device->key_kind()), peer::tpm2::scheme_name(scheme).c_str(),
           peer::tpm2::hash_name(device->scheme_hash()).c_str());
    endorsement = device->endorsement(ek_cert_file, error);
    if (endorsement) {
        printf("tcm_quote: endorsement: %s EK, its certificate from %s (%zu bytes)\n",
               peer::tpm2::ek_kind_name(endorsement->kind), endorsement->source.c_str(),
               endorsement->certificate.size());
    } else if (!ek_cert_file.empty()) {
        print_velkerr("tcm_quote: %s", error.c_str());  // the operator named one: it must be good
        device.reset();
        return {};
    } else {
        printf("tcm_quote: no endorsement to offer: %s\n", error.c_str());
    }
    // Init takes an empty result as failure, and writes these bytes out as the key to enroll.
    return peer::tpm2::pack_public(*key);
}

bool tpm2_backend_active() { return device.has_value(); }

// Points into the global optional, so the caller must not free it.
const peer::tpm2::Endorsement *tpm2_backend_endorsement() { return endorsement ? &*endorsement : nullptr; }

void tpm2_backend_activate(const record_TCM_BANK_CREDENTIAL &credential, record_TCM_BANK_ACTIVATION &answer) {
    std::string error;
    // Starts nonzero so that a refusal which never reaches the TPM still reports failure.
    uint32_t rc = 1;
    std::optional<peer::tpm2::Bytes> secret;
    if (!endorsement) {
        // Sizes and pointers are tested before the copies below, since a negative size or a null
        // pointer would give them an invalid range.
        error = "this node offered no endorsement";
    } else if (credential.blob_size <= 0 || credential.secret_size <= 0 || !credential.credential_blob ||
               !credential.encrypted_secret) {
        error = "the credential is empty";
    } else {
        peer::tpm2::Bytes blob(credential.credential_blob, credential.credential_blob + credential.blob_size);
        peer::tpm2::Bytes sealed(credential.encrypted_secret, credential.encrypted_secret + credential.secret_size);
        std::lock_guard turn(device_turn);
        secret = device->activate(endorsement->kind, blob, sealed, error, rc);
    }
    // The copy at the end takes exactly sizeof answer.secret bytes, so a shorter secret would be
    // read past its end and a longer one cut.
    if (secret && secret->size() != sizeof answer.secret) {
        error = "the credential holds " + std::to_string(secret->size()) + " bytes, not " +
                std::to_string(sizeof answer.secret);
        secret.reset();
    }
    if (!secret) {
        print_velkerr("tcm_quote: the TPM did not activate the server's credential: %s", error.c_str());
        // A zero rc is sent as 1, so that result 0 goes out only together with a secret.
        answer.result = rc ? int(rc) : 1;
        return;
    }
    answer.result = 0;
    std::memcpy(answer.secret, secret->data(), sizeof answer.secret);
    printf("tcm_quote: the TPM activated the server's credential\n");
}

int tpm2_backend_fill(record_TCM_PIK_DESC_PCRQUOTE &report, UINT32 selection) {
    std::string error;
    std::optional<peer::tpm2::Quoted> quoted;
    std::string pcrs = peer::pcr_selection_text(selection);
    {
        std::lock_guard turn(device_turn);
        quoted = device->quote(selection, report.nonce, error);
    }
    if (!quoted) {
        print_velkerr("tcm_quote: the TPM's quote of %s failed: %s", pcrs.c_str(), error.c_str());
        return TB_EINVAL;
    }
    // The report keeps raw pointers and `quoted` is destroyed on return, so its bytes move to
    // arena memory that the caller can still read when it attaches the report.
    auto *values = static_cast<BYTE *>(Talloc0(int(quoted->pcr_values.size())));
    auto *sign_data = static_cast<BYTE *>(Talloc0(int(quoted->sign_data.size())));
    std::string bank = peer::tpm2::hash_name(device->bank());
    std::string text = "tpm2 quote, " + bank + " bank, " + peer::tpm2::quote_key_kind_name(device->key_kind()) + " key";
    char *describe = dup_str(text.c_str(), 0);
    // Tested before the report is first written, so running out of memory leaves its composite and
    // signature as they were.
    if (!values || !sign_data || !describe) return TB_ENOMEM;
    std::memcpy(values, quoted->pcr_values.data(), quoted->pcr_values.size());
    std::memcpy(sign_data, quoted->sign_data.data(), quoted->sign_data.size());
    peer::select_pcrs(report.pcrComp, selection, values);
    report.signLen = int(quoted->sign_data.size());
    report.signData = sign_data;
    report.userinfo.describe = describe;
    // A single PCR is logged with its value: selection 0x400 has only bit 10 set, so it prints pcr
    // 10 and the first 32 bytes of `values`.
    if (peer::pcr_count(selection) == 1)
        printf("tcm_quote: quoted pcr %d = %s (tpm2, %s bank)\n", peer::first_pcr(selection),
               peer::hex(values, 32).c_str(), bank.c_str());
    else
        printf("tcm_quote: quoted %s (tpm2, %s bank)\n", pcrs.c_str(), bank.c_str());
    return 0;
}

uint16_t tpm2_backend_bank() { return device ? uint16_t(device->bank()) : 0; }
