/*
 * Carries out TPM operations through ESAPI: quoting, reading and extending PCRs, fetching the EK
 * certificate and activating a credential. Device::open settles key kind, scheme hash and PCR bank
 * once; the later methods reuse them, each over a connection of its own. Keys are not stored but
 * made again from their templates when needed, which yields the same key while the hierarchy's
 * seed stays the same. Destructors release connections, TPM objects and most ESAPI results, so a
 * connection must be declared before what lives in it. The closing functions turn JSON parameters
 * into a Device or an error.
 */
#include "tpm2_device.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace peer::tpm2 {
namespace {

// ESAPI hands out its results in memory the caller frees with Esys_Free.
struct EsysFree {
    void operator()(void *p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFree>;

// Returns true on failure, so calls read as "if (failed(...)) return". On success error is left
// untouched, which read_nv's caller relies on to tell a missing index from a failed read.
bool failed(TSS2_RC rc, const char *what, std::string &error) {
    if (rc == TSS2_RC_SUCCESS) return false;
    error = std::string(what) + ": " + Tss2_RC_Decode(rc);
    return true;
}

// The same, keeping the TPM's response code.
bool failed(TSS2_RC rc, const char *what, std::string &error, uint32_t &code) {
    // Set on success as well, to 0, so after a run of calls the code is that of the latest one.
    code = rc;
    return failed(rc, what, error);
}

// One connection to the TPM, closed at the end of the operation.
class Connection {
public:
    Connection(const std::string &tcti, std::string &error) {
        // A constructor cannot return a result, so failure shows as a null esys(), which the
        // operations test before going on.
        if (failed(Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_), ("TCTI \"" + tcti + "\"").c_str(), error)) return;
        // The pointer is set to null so that the destructor finalizes the TCTI alone.
        if (failed(Esys_Initialize(&esys_, tcti_, nullptr), "Esys_Initialize", error)) esys_ = nullptr;
    }
    ~Connection() {
        // The ESAPI context talks through the TCTI, so it has to go first.
        if (esys_) Esys_Finalize(&esys_);
        if (tcti_) Tss2_TctiLdr_Finalize(&tcti_);
    }
    // A copy would finalize the same contexts twice.
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ESYS_CONTEXT *esys() const { return esys_; }

private:
    TSS2_TCTI_CONTEXT *tcti_ = nullptr;
    ESYS_CONTEXT *esys_ = nullptr;
};

// A transient object, flushed when the operation ends.
class Transient {
public:
    Transient(ESYS_CONTEXT *esys, ESYS_TR handle) : esys_(esys), handle_(handle) {}
    // Needs the context still open. Declared after its Connection, a Transient is destroyed before
    // it, as locals go in reverse order. This flushes sessions as well as keys.
    ~Transient() { Esys_FlushContext(esys_, handle_); }
    // Deleting the copy also leaves the class without a move, so one handle is flushed by one
    // object only.
    Transient(const Transient &) = delete;
    Transient &operator=(const Transient &) = delete;
    ESYS_TR handle() const { return handle_; }

private:
    ESYS_CONTEXT *esys_;
    ESYS_TR handle_;
};

// TPM2_GetCapability of `count` items of `capability` from `property`; null when it fails.
EsysPtr<TPMS_CAPABILITY_DATA> capability(ESYS_CONTEXT *esys, TPM2_CAP what, UINT32 property, UINT32 count) {
    // ESAPI wants a place for this flag, but it is not looked at: callers ask for a single item or
    // for the full number of banks.
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA *raw = nullptr;
    if (Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, what, property, count, &more, &raw) !=
        TSS2_RC_SUCCESS)
        return nullptr;
    return EsysPtr<TPMS_CAPABILITY_DATA>(raw);
}

bool has_curve(ESYS_CONTEXT *esys, TPM2_ECC_CURVE curve) {
    auto cap = capability(esys, TPM2_CAP_ECC_CURVES, curve, 1);
    // The TPM answers with the first item at or above the one asked for, so a nonempty answer
    // proves nothing until the value itself is compared.
    return cap && cap->data.eccCurves.count == 1 && cap->data.eccCurves.eccCurves[0] == curve;
}

bool has_algorithm(ESYS_CONTEXT *esys, TPM2_ALG_ID alg) {
    auto cap = capability(esys, TPM2_CAP_ALGS, alg, 1);
    // The comparison is needed as for curves: a TPM without SM3 (0x0012), asked for it, may answer
    // with RSASSA (0x0014).
    return cap && cap->data.algorithms.count == 1 && cap->data.algorithms.algProperties[0].alg == alg;
}

// True when the TPM has PCRs allocated in `bank`.
bool has_bank(ESYS_CONTEXT *esys, TPMI_ALG_HASH bank) {
    auto cap = capability(esys, TPM2_CAP_PCRS, 0, TPM2_NUM_PCR_BANKS);
    if (!cap) return false;
    const TPML_PCR_SELECTION &banks = cap->data.assignedPCR;
    // The loop is bounded by the array as well as by the reported count, and the bitmap below
    // likewise.
    for (UINT32 i = 0; i < banks.count && i < TPM2_NUM_PCR_BANKS; i++) {
        const TPMS_PCR_SELECTION &s = banks.pcrSelections[i];
        if (s.hash != bank) continue;
        // A TPM may list a bank with no PCR allocated in it, so the bank counts only if at least
        // one bit of its bitmap is set.
        for (int b = 0; b < s.sizeofSelect && b < TPM2_PCR_SELECT_MAX; b++)
            if (s.pcrSelect[b]) return true;
    }
    return false;
}

// A primary key of `templ` under `hierarchy` (whose authorization is empty).
std::optional<Transient> make_primary(ESYS_CONTEXT *esys, ESYS_TR hierarchy, const TPM2B_PUBLIC &templ,
                                      TPM2B_PUBLIC *pub_out, const char *what, std::string &error) {
    // Left empty, so the new key gets an empty authorization. That is why the later commands can
    // use it with ESYS_TR_PASSWORD and no password set.
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION creation_pcrs{};
    ESYS_TR handle = ESYS_TR_NONE;
    TPM2B_PUBLIC *pub = nullptr;
    // The null outputs are the creation data, hash and ticket, which ESAPI then does not hand out
    // and nobody has to free.
    if (failed(Esys_CreatePrimary(esys, hierarchy, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &templ,
                                  &outside, &creation_pcrs, &handle, &pub, nullptr, nullptr, nullptr),
               what, error))
        return std::nullopt;
    EsysPtr<TPM2B_PUBLIC> owned(pub);
    if (pub_out) *pub_out = *pub;
    // Built in place because a Transient can be neither copied nor moved.
    return std::optional<Transient>(std::in_place, esys, handle);
}

std::optional<Transient> make_quote_key(ESYS_CONTEXT *esys, QuoteKeyKind kind, TPMI_ALG_HASH scheme_hash,
                                        TPM2B_PUBLIC *pub_out, std::string &error) {
    // CreatePrimary derives the key from the owner seed and the template. Calls with the same kind
    // and hash therefore arrive at the same key, which lets quote() sign with the key that
    // quote_key() published.
    return make_primary(esys, ESYS_TR_RH_OWNER, quote_key_template(kind, scheme_hash), pub_out,
                        "making the quote key (CreatePrimary under the owner hierarchy)", error);
}

std::optional<Transient> make_ek(ESYS_CONTEXT *esys, EkKind kind, TPM2B_PUBLIC *pub_out, std::string &error) {
    // Derived from the endorsement seed in the same way, so the key need not be kept in the TPM
    // between operations.
    return make_primary(esys, ESYS_TR_RH_ENDORSEMENT, ek_template(kind), pub_out,
                        "making the EK (CreatePrimary under the endorsement hierarchy)", error);
}

// An EK certificate is a few hundred bytes to 2 KiB; nothing honest comes near this.
constexpr size_t kMaxCertificate = 4096;

// True when the TPM has NV index `index` defined (asked first, so that a missing one is no error).
bool nv_defined(ESYS_CONTEXT *esys, TPM2_HANDLE index) {
    auto cap = capability(esys, TPM2_CAP_HANDLES, index, 1);
    // Handles too are listed from the asked one upward, so a different index in the answer means
    // this one is not defined.
    return cap && cap->data.handles.count == 1 && cap->data.handles.handle[0] == index;
}

// The contents of NV index `index`; false when it is not defined (or cannot be read: `error`).
bool read_nv(ESYS_CONTEXT *esys, TPM2_HANDLE index, Bytes &out, std::string &error) {
    ESYS_TR nv = ESYS_TR_NONE;
    // Returns false with error untouched: a missing index is an ordinary case, and the caller goes
    // on to the next one.
    if (!nv_defined(esys, index)) return false;
    // This gives ESAPI's own handle for the index and loads no object into the TPM, so it is
    // released with Esys_TR_Close and not flushed.
    if (failed(Esys_TR_FromTPMPublic(esys, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &nv),
               "reading the EK certificate's NV index", error))
        return false;
    TPM2B_NV_PUBLIC *raw_pub = nullptr;
    bool ok = !failed(Esys_NV_ReadPublic(esys, nv, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &raw_pub, nullptr),
                      "NV_ReadPublic", error);
    EsysPtr<TPM2B_NV_PUBLIC> pub(raw_pub);
    // pub is null after a failed read, so it is dereferenced only when ok holds.
    size_t size = ok ? pub->nvPublic.dataSize : 0;
    if (ok && size > kMaxCertificate) {
        error = "NV index holds " + std::to_string(size) + " bytes, more than a certificate's " +
                std::to_string(kMaxCertificate);
        ok = false;
    }
    // Read in pieces every TPM's NV buffer holds; the index authorizes its own reading
    // (TPMA_NV_AUTHREAD, an empty authorization), as the EK credential profile makes it.
    constexpr size_t kPiece = 512;
    out.clear();
    while (ok && out.size() < size) {
        // The bytes read so far serve as the offset. A 1300-byte index is read as 512, 512 and 276
        // bytes.
        UINT16 n = UINT16(std::min(kPiece, size - out.size()));
        TPM2B_MAX_NV_BUFFER *raw = nullptr;
        ok = !failed(Esys_NV_Read(esys, nv, nv, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, n, UINT16(out.size()),
                                  &raw),
                     "NV_Read", error);
        EsysPtr<TPM2B_MAX_NV_BUFFER> piece(raw);
        if (ok) out.insert(out.end(), piece->buffer, piece->buffer + piece->size);
        // A piece of another length than asked for ends the loop as a failure; a run of empty
        // pieces would otherwise never finish.
        ok = ok && piece->size == n;
    }
    // Reached on success and on failure alike, since the steps above clear ok instead of
    // returning.
    Esys_TR_Close(esys, &nv);
    return ok;
}

// A certificate in DER or PEM, as DER with nothing after it (an NV index may be larger than
// its certificate); its key decides the EK's kind. False with `error` when it is none.
bool certificate_of(const Bytes &raw, Bytes &der, EkKind &kind, std::string &error) {
    // d2i_X509 moves the pointer it is given, so it works on a copy. It stops at the end of the
    // certificate and does not mind what follows.
    const unsigned char *p = raw.data();
    X509 *cert = raw.empty() ? nullptr : d2i_X509(nullptr, &p, long(raw.size()));
    // PEM is tried only after DER has failed.
    if (!cert && !raw.empty()) {
        BIO *bio = BIO_new_mem_buf(raw.data(), int(raw.size()));
        cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
    }
    if (!cert) {
        error = "it is not an X.509 certificate";
        return false;
    }
    // The key is borrowed from the certificate: it is not freed here, and its type has to be read
    // before X509_free.
    EVP_PKEY *key = X509_get0_pubkey(cert);
    int base = key ? EVP_PKEY_get_base_id(key) : 0;
    bool known = base == EVP_PKEY_RSA || base == EVP_PKEY_EC;
    // Set even for an unknown key type, so kind has a meaning only when the function returns true.
    kind = base == EVP_PKEY_RSA ? EkKind::Rsa2048 : EkKind::EccP256;
    unsigned char *out = nullptr;
    // Encoding the parsed certificate again is what drops trailing bytes and turns PEM into DER.
    // OpenSSL allocates the buffer; -1 skips that for an unknown key and makes the function return
    // false.
    int n = known ? i2d_X509(cert, &out) : -1;
    if (n > 0) der.assign(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
    if (!known) error = "its key is neither RSA nor ECC";
    return n > 0;
}

bool read_one(ESYS_CONTEXT *esys, TPMI_ALG_HASH bank, int index, uint8_t out[32], std::string &error) {
    TPML_PCR_SELECTION selection = single_pcr(bank, index);
    UINT32 counter = 0;
    TPML_PCR_SELECTION *read_selection = nullptr;
    TPML_DIGEST *values = nullptr;
    if (failed(Esys_PCR_Read(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &selection, &counter, &read_selection,
                             &values),
               "PCR_Read", error))
        return false;
    EsysPtr<TPML_PCR_SELECTION> owned_selection(read_selection);
    EsysPtr<TPML_DIGEST> owned_values(values);
    // A TPM answers without a value for a PCR not allocated in the bank, so the count is checked
    // before the first digest is used. Both banks that open() picks have 32-byte digests.
    if (values->count != 1 || values->digests[0].size != 32) {
        error = "PCR_Read gave no 32-byte value for PCR " + std::to_string(index) + " of the " + hash_name(bank) +
                " bank";
        return false;
    }
    std::memcpy(out, values->digests[0].buffer, 32);
    return true;
}

}  // namespace

std::optional<Device> Device::open(const std::string &tcti, std::optional<QuoteKeyKind> wanted, std::string &error) {
    Connection c(tcti, error);
    if (!c.esys()) return std::nullopt;
    ESYS_CONTEXT *esys = c.esys();
    // Asks for the key type, the signing scheme and, for ECC, the curve, since a TPM may have one
    // without the others.
    auto offers = [&](QuoteKeyKind kind) {
        switch (kind) {
        case QuoteKeyKind::Sm2:
            return has_algorithm(esys, TPM2_ALG_ECC) && has_algorithm(esys, TPM2_ALG_SM2) &&
                   has_curve(esys, TPM2_ECC_SM2_P256);
        case QuoteKeyKind::EccP256:
            return has_algorithm(esys, TPM2_ALG_ECC) && has_algorithm(esys, TPM2_ALG_ECDSA) &&
                   has_curve(esys, TPM2_ECC_NIST_P256);
        case QuoteKeyKind::Rsa2048: return has_algorithm(esys, TPM2_ALG_RSA) && has_algorithm(esys, TPM2_ALG_RSASSA);
        case QuoteKeyKind::Rsa2048Pss: return has_algorithm(esys, TPM2_ALG_RSA) && has_algorithm(esys, TPM2_ALG_RSAPSS);
        }
        return false;
    };
    std::optional<QuoteKeyKind> kind;
    // In order of preference; the first kind on offer wins, as !kind stops the later ones. RSAPSS
    // is not in the list and is used only when asked for.
    for (QuoteKeyKind k : {QuoteKeyKind::Sm2, QuoteKeyKind::EccP256, QuoteKeyKind::Rsa2048})
        if (!kind && !wanted && offers(k)) kind = k;
    // A kind asked for by name is taken or refused; there is no falling back to another.
    if (wanted && offers(*wanted)) kind = wanted;
    if (!kind) {
        error = "the TPM at \"" + tcti + "\" has " +
                (wanted ? std::string("no ") + quote_key_kind_name(*wanted) : "neither SM2, ECC NIST P-256 nor RSA 2048") +
                " for the quote key";
        return std::nullopt;
    }
    // SM3 for an SM2 key where the TPM has it; SHA-256 otherwise.
    bool sm3 = has_algorithm(esys, TPM2_ALG_SM3_256);
    // Scheme hash and PCR bank are chosen separately. An RSA key on a TPM with an SM3 bank signs
    // with SHA-256 over a quote of SM3 PCRs.
    TPMI_ALG_HASH scheme_hash = sm3 && *kind == QuoteKeyKind::Sm2 ? TPM2_ALG_SM3_256 : TPM2_ALG_SHA256;
    if (sm3 && has_bank(esys, TPM2_ALG_SM3_256)) return Device(tcti, TPM2_ALG_SM3_256, *kind, scheme_hash);
    if (has_bank(esys, TPM2_ALG_SHA256)) return Device(tcti, TPM2_ALG_SHA256, *kind, scheme_hash);
    error = "the TPM at \"" + tcti + "\" has neither an SM3 nor a SHA-256 PCR bank";
    return std::nullopt;
}

std::optional<TPM2B_PUBLIC> Device::quote_key(std::string &error) const {
    Connection c(tcti_, error);
    if (!c.esys()) return std::nullopt;
    TPM2B_PUBLIC pub{};
    // The handle is a temporary, so the key is flushed as soon as the condition has been
    // evaluated; only the copied public area goes to the caller.
    if (!make_quote_key(c.esys(), key_kind_, scheme_hash_, &pub, error)) return std::nullopt;
    return pub;
}

bool Device::read_pcr(int index, uint8_t out[32], std::string &error) const {
    Connection c(tcti_, error);
    return c.esys() && read_one(c.esys(), bank_, index, out, error);
}

std::optional<Quoted> Device::quote(uint32_t selection, const uint8_t nonce[32], std::string &error) const {
    Connection c(tcti_, error);
    if (!c.esys()) return std::nullopt;
    // Declared after the connection, so that it is flushed while the connection is still open.
    auto key = make_quote_key(c.esys(), key_kind_, scheme_hash_, nullptr, error);
    if (!key) return std::nullopt;
    Quoted out{};
    // One PCR a read: a PCR changed between the reads and the quote shows as a digest mismatch
    // at the verifier, never as a value accepted.
    for (int index = 0; index < 24; index++) {
        // Bit i selects PCR i, and the values are joined in rising order without their numbers.
        // Selection 0x5 gives 64 bytes: PCR 0, then PCR 2.
        if (!((selection >> index) & 1)) continue;
        uint8_t value[32];
        if (!read_one(c.esys(), bank_, index, value, error)) return std::nullopt;
        out.pcr_values.insert(out.pcr_values.end(), value, value + 32);
    }
    TPM2B_DATA qualifying{};
    // The TPM copies these bytes into the structure it signs, which ties the quote to the caller's
    // nonce.
    qualifying.size = 32;
    std::memcpy(qualifying.buffer, nonce, 32);
    TPMT_SIG_SCHEME key_scheme{};
    key_scheme.scheme = TPM2_ALG_NULL;  // the key's own scheme
    TPML_PCR_SELECTION pcrs = pcr_selection(bank_, selection);
    TPM2B_ATTEST *attest = nullptr;
    TPMT_SIGNATURE *signature = nullptr;
    if (failed(Esys_Quote(c.esys(), key->handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &qualifying,
                          &key_scheme, &pcrs, &attest, &signature),
               "Quote", error))
        return std::nullopt;
    EsysPtr<TPM2B_ATTEST> owned_attest(attest);
    EsysPtr<TPMT_SIGNATURE> owned_signature(signature);
    // Packed while the two owners above still hold the TPM's structures; sign_data is what
    // outlives them.
    out.sign_data = pack_quote({*attest, *signature});
    if (out.sign_data.empty()) {
        error = "the TPM's quote does not marshal";
        return std::nullopt;
    }
    return out;
}

std::optional<Endorsement> Device::endorsement(const std::string &cert_file, std::string &error) const {
    Endorsement e{};
    Bytes raw;
    // A named file takes the place of the TPM's own certificate; the NV indices are then not read
    // at all.
    if (!cert_file.empty()) {
        std::ifstream in(cert_file, std::ios::binary);
        if (!in) {
            error = "the EK certificate " + cert_file + " cannot be read";
            return std::nullopt;
        }
        raw.assign(std::istreambuf_iterator<char>(in), {});
        // One byte over the limit is enough to fail the size test further down, so the rest need
        // not be kept.
        if (raw.size() > kMaxCertificate) raw.resize(kMaxCertificate + 1);  // refused below as no certificate
        e.source = cert_file;
    }
    Connection c(tcti_, error);
    if (!c.esys()) return std::nullopt;
    // The RSA index is asked first, so a TPM holding both certificates is represented by its RSA
    // one.
    for (TPM2_HANDLE index : {kEkCertIndexRsa2048, kEkCertIndexEccP256}) {
        if (!cert_file.empty()) break;
        if (read_nv(c.esys(), index, raw, error)) {
            char where[32];
            std::snprintf(where, sizeof where, "NV index 0x%08x", unsigned(index));
            e.source = where;
            break;
        }
        // An empty error here means the index is not defined and the next one is tried. The caller
        // must therefore pass in an empty error, or a leftover text would end the search.
        if (!error.empty()) return std::nullopt;
    }
    // source is filled only when a certificate was found, so it also serves as the found flag.
    if (e.source.empty()) {
        error = "the TPM holds no EK certificate (NV index 0x01c00002 or 0x01c0000a)";
        return std::nullopt;
    }
    std::string why;
    // The size is tested before parsing, which leaves why empty, and the message then says "too
    // large".
    if (raw.size() > kMaxCertificate || !certificate_of(raw, e.certificate, e.kind, why)) {
        error = "the EK certificate in " + e.source + " is refused: " + (why.empty() ? "too large" : why);
        return std::nullopt;
    }
    TPM2B_PUBLIC pub{};
    // The certificate's key type decides which template is used, so an RSA certificate comes with
    // the RSA EK.
    if (!make_ek(c.esys(), e.kind, &pub, error)) return std::nullopt;
    e.ek_public = pack_public(pub);
    return e;
}

std::optional<Bytes> Device::activate(EkKind kind, const Bytes &blob, const Bytes &secret, std::string &error,
                                      uint32_t &rc) const {
    // Stands for a failure that has no TPM response code, such as a malformed credential or no
    // connection. The later calls overwrite it with their own code, and success ends at 0.
    rc = 1;
    TPM2B_ID_OBJECT credential{};
    TPM2B_ENCRYPTED_SECRET sealed{};
    size_t at_blob = 0, at_secret = 0;
    // Each structure must use up its input exactly, so trailing bytes are refused just like
    // truncated ones.
    if (Tss2_MU_TPM2B_ID_OBJECT_Unmarshal(blob.data(), blob.size(), &at_blob, &credential) != TSS2_RC_SUCCESS ||
        at_blob != blob.size() ||
        Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal(secret.data(), secret.size(), &at_secret, &sealed) != TSS2_RC_SUCCESS ||
        at_secret != secret.size()) {
        error = "the credential is not a TPM2B_ID_OBJECT and a TPM2B_ENCRYPTED_SECRET";
        return std::nullopt;
    }
    Connection c(tcti_, error);
    if (!c.esys()) return std::nullopt;
    // The credential is bound to this key's name, so it has to be the same key whose public area
    // quote_key() gave out.
    auto key = make_quote_key(c.esys(), key_kind_, scheme_hash_, nullptr, error);
    // The EK is made only if the quote key was, so the single test below covers both.
    auto ek = key ? make_ek(c.esys(), kind, nullptr, error) : std::nullopt;
    if (!ek) return std::nullopt;
    // The EK answers to PolicySecret(TPM_RH_ENDORSEMENT), in a policy session of its own.
    TPMT_SYM_DEF none{};
    none.algorithm = TPM2_ALG_NULL;
    ESYS_TR session_handle = ESYS_TR_NONE;
    if (failed(Esys_StartAuthSession(c.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                     nullptr, TPM2_SE_POLICY, &none, TPM2_ALG_SHA256, &session_handle),
               "StartAuthSession", error, rc))
        return std::nullopt;
    // Declared last, so the session is flushed first, then the EK, the quote key and finally the
    // connection.
    Transient session(c.esys(), session_handle);
    TPM2B_TIMEOUT *timeout = nullptr;
    TPMT_TK_AUTH *ticket = nullptr;
    // Must come before ActivateCredential: it records in the session that the endorsement
    // hierarchy's authorization, empty here, was given, and the EK's policy asks for that.
    if (failed(Esys_PolicySecret(c.esys(), ESYS_TR_RH_ENDORSEMENT, session.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                 ESYS_TR_NONE, nullptr, nullptr, nullptr, 0, &timeout, &ticket),
               "PolicySecret(endorsement)", error, rc))
        return std::nullopt;
    Esys_Free(timeout);
    Esys_Free(ticket);
    TPM2B_DIGEST *info = nullptr;
    // The authorizations go by position: the password session for the quote key, the policy
    // session for the EK. A credential made for another name or another EK fails here, and rc
    // tells the caller so.
    if (failed(Esys_ActivateCredential(c.esys(), key->handle(), ek->handle(), ESYS_TR_PASSWORD, session.handle(),
                                       ESYS_TR_NONE, &credential, &sealed, &info),
               "ActivateCredential", error, rc))
        return std::nullopt;
    EsysPtr<TPM2B_DIGEST> owned(info);
    rc = 0;
    // The bytes are copied out before owned frees the structure.
    return Bytes(info->buffer, info->buffer + info->size);
}

bool Device::extend(int index, const uint8_t *data, size_t size, std::string &error) const {
    TPM2B_EVENT event{};
    // Checked before a connection is opened, and before the copy into the fixed buffer below.
    if (size > sizeof event.buffer) {
        error = "pcr_data of " + std::to_string(size) + " bytes is more than a TPM event's " +
                std::to_string(sizeof event.buffer);
        return false;
    }
    event.size = UINT16(size);
    // With size 0 the pointer may be null, which memcpy does not allow even for no bytes.
    if (size) std::memcpy(event.buffer, data, size);
    Connection c(tcti_, error);
    if (!c.esys()) return false;
    TPML_DIGEST_VALUES *digests = nullptr;
    // The TPM hashes the data itself and extends the PCR in its allocated banks: new value = H(old
    // value || H(data)). The PCR handles are consecutive, so PCR 10 is ESYS_TR_PCR0 + 10.
    if (failed(Esys_PCR_Event(c.esys(), ESYS_TR(ESYS_TR_PCR0 + index), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                              &event, &digests),
               "PCR_Event", error))
        return false;
    Esys_Free(digests);
    return true;
}

namespace {

// Reads "backend", "tcti" and "quote_key" as a TPM backend takes them. False with `error` when
// they are wrong; true with `tpm2` false for the software bank.
bool read_backend_para(const nlohmann::json &para, bool &tpm2, std::string &tcti,
                       std::optional<QuoteKeyKind> &wanted, std::string &error) {
    tpm2 = false;
    // Looked up only after contains(), because operator[] on a const JSON object requires the key
    // to be there.
    const nlohmann::json *backend = para.contains("backend") ? &para["backend"] : nullptr;
    if (!backend || *backend == "software") return true;
    if (*backend != "tpm2") {
        error = "para \"backend\" is " + backend->dump() + ", expected \"software\" or \"tpm2\"";
        return false;
    }
    // The order matters: presence, then type, then content, since get<std::string>() throws on a
    // value that is not a string.
    if (!para.contains("tcti") || !para["tcti"].is_string() || para["tcti"].get<std::string>().empty()) {
        error = "para \"backend\": \"tpm2\" needs \"tcti\", a TCTI string such as \"device:/dev/tpmrm0\"";
        return false;
    }
    if (para.contains("quote_key")) {
        const nlohmann::json &k = para["quote_key"];
        // A value that is no string and a name that is not known both end as an empty wanted and
        // are refused. Without "quote_key", wanted stays as it came and Device::open chooses.
        wanted = k.is_string() ? quote_key_kind_of(k.get<std::string>()) : std::nullopt;
        if (!wanted) {
            error = "para \"quote_key\" is " + k.dump() + R"(, expected "sm2", "ecc_p256", "rsa2048" or "rsapss2048")";
            return false;
        }
    }
    // Set only after the checks have passed, so a refused configuration never reads as a TPM
    // backend.
    tpm2 = true;
    tcti = para["tcti"].get<std::string>();
    return true;
}

}  // namespace

std::string backend_para_problem(const nlohmann::json &para) {
    bool tpm2 = false;
    std::string tcti, error;
    std::optional<QuoteKeyKind> wanted;
    // Checks the parameters alone and opens no TPM. The flags are dropped: an empty string means
    // the parameters are well formed, not that the device answers.
    read_backend_para(para, tpm2, tcti, wanted, error);
    return error;
}

Backend backend_of(const nlohmann::json &para) {
    Backend b;
    bool tpm2 = false;
    std::string tcti;
    std::optional<QuoteKeyKind> wanted;
    // Three outcomes: error set when the parameters are wrong or the TPM cannot be used, tpm set
    // when it opened, and neither for the software bank. Callers must look at error before they
    // take a missing tpm for software.
    if (read_backend_para(para, tpm2, tcti, wanted, b.error) && tpm2) b.tpm = Device::open(tcti, wanted, b.error);
    return b;
}

}  // namespace peer::tpm2
