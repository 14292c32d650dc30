/*
 * Turns quotes and public keys into TPM wire bytes and back, and builds the key templates and PCR
 * selections that TPM commands take. Packing and unpacking go through two small helpers around the
 * tss2-mu functions, which share a running offset so that consecutive structures sit end to end.
 * Packing reports failure as an empty vector, and unpacking as null. The templates are plain
 * values filled in here; the TPM derives a primary key from them, so changing a field changes the
 * key. Nothing here keeps state between calls.
 */
#include "tpm2_form.h"

#include <tss2/tss2_mu.h>

#include <cstdio>
#include <cstring>

namespace peer::tpm2 {

namespace {

// The signature the tss2-mu marshalling functions share, so that `put` deduces T from the value
// and the compiler rejects a function for another type.
template <typename T>
using Marshal = TSS2_RC (*)(const T *, uint8_t *, size_t, size_t *);
template <typename T>
using Unmarshal = TSS2_RC (*)(const uint8_t *, size_t, size_t *, T *);

// Appends `v` in TPM wire form to `out` (sized for it) at `offset`.
template <typename T>
bool put(const T &v, Marshal<T> marshal, Bytes &out, size_t &offset) {
    // On success the library moves `offset` past what it wrote, which is where the next call
    // continues.
    return marshal(&v, out.data(), out.size(), &offset) == TSS2_RC_SUCCESS;
}

// Reads one `T` at `offset` of the `n` bytes at `p`.
template <typename T>
bool take(const uint8_t *p, size_t n, size_t &offset, Unmarshal<T> unmarshal, T &v) {
    return p && unmarshal(p, n, &offset, &v) == TSS2_RC_SUCCESS;
}

}  // namespace

Bytes pack_quote(const SignedQuote &q) {
    // The in-memory structures bound the wire size, because sized buffers are sent only up to
    // their used length: a 100-byte attestation takes 102 bytes, two of them its size field.
    Bytes out(sizeof q.attest + sizeof q.signature);
    size_t offset = 0;
    // The attestation goes first because unpack_quote reads in that order. A successful result is
    // never empty, so an empty one can only mean failure.
    if (!put(q.attest, Tss2_MU_TPM2B_ATTEST_Marshal, out, offset) ||
        !put(q.signature, Tss2_MU_TPMT_SIGNATURE_Marshal, out, offset))
        return {};
    out.resize(offset);
    return out;
}

std::optional<SignedQuote> unpack_quote(const uint8_t *p, size_t n) {
    SignedQuote q{};
    size_t offset = 0;
    // The final offset test refuses trailing bytes, so extra data cannot ride along behind a
    // well-formed signature.
    if (!take(p, n, offset, Tss2_MU_TPM2B_ATTEST_Unmarshal, q.attest) ||
        !take(p, n, offset, Tss2_MU_TPMT_SIGNATURE_Unmarshal, q.signature) || offset != n)
        return std::nullopt;
    return q;
}

Bytes pack_public(const TPM2B_PUBLIC &pub) {
    Bytes out(sizeof pub);
    size_t offset = 0;
    if (!put(pub, Tss2_MU_TPM2B_PUBLIC_Marshal, out, offset)) return {};
    out.resize(offset);
    return out;
}

std::optional<TPM2B_PUBLIC> unpack_public(const uint8_t *p, size_t n) {
    TPM2B_PUBLIC pub{};
    size_t offset = 0;
    if (!take(p, n, offset, Tss2_MU_TPM2B_PUBLIC_Unmarshal, pub) || offset != n) return std::nullopt;
    return pub;
}

const char *quote_key_kind_name(QuoteKeyKind kind) {
    switch (kind) {
    case QuoteKeyKind::Sm2: return "sm2";
    case QuoteKeyKind::EccP256: return "ecc_p256";
    case QuoteKeyKind::Rsa2048: return "rsa2048";
    case QuoteKeyKind::Rsa2048Pss: return "rsapss2048";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind lacks a name.
    return "?";
}

std::optional<QuoteKeyKind> quote_key_kind_of(const std::string &name) {
    // Searching the names above keeps both directions in step, but a new kind must also be added
    // to this list. The match is exact: "SM2" gives null.
    for (QuoteKeyKind k : {QuoteKeyKind::Sm2, QuoteKeyKind::EccP256, QuoteKeyKind::Rsa2048, QuoteKeyKind::Rsa2048Pss})
        if (name == quote_key_kind_name(k)) return k;
    return std::nullopt;
}

TPM2B_PUBLIC quote_key_template(QuoteKeyKind kind, TPMI_ALG_HASH scheme_hash) {
    // Zeroing matters: fields not set below, such as the RSA exponent (0 selects the default
    // 65537) and the empty policy, are part of the template too.
    TPM2B_PUBLIC t{};
    TPMT_PUBLIC &a = t.publicArea;
    a.nameAlg = TPM2_ALG_SHA256;
    // Restricted: the TPM signs with it only what it made itself (quotes), or data it hashed
    // and found not to begin with TPM_GENERATED_VALUE, so nobody can forge a quote with it.
    a.objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_FIXEDTPM |
                         TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH;
    // A unique value of our own, so another program's primary key with the same template
    // is not this one.
    static const char tag[] = "trustbus quote key";
    if (kind == QuoteKeyKind::Rsa2048 || kind == QuoteKeyKind::Rsa2048Pss) {
        a.type = TPM2_ALG_RSA;
        TPMS_RSA_PARMS &rsa = a.parameters.rsaDetail;
        // A signing key protects no child objects, so it carries no symmetric algorithm.
        rsa.symmetric.algorithm = TPM2_ALG_NULL;
        rsa.scheme.scheme = kind == QuoteKeyKind::Rsa2048 ? TPM2_ALG_RSASSA : TPM2_ALG_RSAPSS;
        // Each signature scheme used here keeps its hash at the same place in the union, so
        // `anySig` serves them all.
        rsa.scheme.details.anySig.hashAlg = scheme_hash;
        rsa.keyBits = 2048;
        a.unique.rsa.size = 32;
        // Copies the tag's 18 characters without the terminator; the other 14 of the 32 bytes stay
        // zero.
        std::memcpy(a.unique.rsa.buffer, tag, sizeof tag - 1);
        return t;
    }
    a.type = TPM2_ALG_ECC;
    TPMS_ECC_PARMS &ecc = a.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.scheme.scheme = kind == QuoteKeyKind::Sm2 ? TPM2_ALG_SM2 : TPM2_ALG_ECDSA;
    ecc.scheme.details.anySig.hashAlg = scheme_hash;
    ecc.curveID = kind == QuoteKeyKind::Sm2 ? TPM2_ECC_SM2_P256 : TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    a.unique.ecc.x.size = 32;
    std::memcpy(a.unique.ecc.x.buffer, tag, sizeof tag - 1);
    return t;
}

std::string scheme_name(TPMI_ALG_SIG_SCHEME scheme) {
    switch (scheme) {
    case TPM2_ALG_SM2: return "SM2";
    case TPM2_ALG_ECDSA: return "ECDSA";
    case TPM2_ALG_RSASSA: return "RSASSA";
    case TPM2_ALG_RSAPSS: return "RSAPSS";
    default: return hash_name(scheme);
    }
}

TPM2B_PUBLIC ek_template(EkKind kind) {
    // PolicySecret(TPM_RH_ENDORSEMENT): using the EK takes the endorsement hierarchy's
    // authorization, in a policy session.
    static const uint8_t policy[32] = {0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xb3, 0xf8, 0x1a, 0x90, 0xcc,
                                       0x8d, 0x46, 0xa5, 0xd7, 0x24, 0xfd, 0x52, 0xd7, 0x6e, 0x06, 0x52,
                                       0x0b, 0x64, 0xf2, 0xa1, 0xda, 0x1b, 0x33, 0x14, 0x69, 0xaa};
    TPM2B_PUBLIC t{};
    TPMT_PUBLIC &a = t.publicArea;
    a.nameAlg = TPM2_ALG_SHA256;
    // USERWITHAUTH is absent, unlike in the quote key, so a password alone cannot use this key and
    // the policy must be satisfied.
    a.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                         TPMA_OBJECT_ADMINWITHPOLICY | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    a.authPolicy.size = sizeof policy;
    std::memcpy(a.authPolicy.buffer, policy, sizeof policy);
    // A restricted decryption key is a storage key, which must name the symmetric cipher that
    // protects what is wrapped under it.
    TPMT_SYM_DEF_OBJECT aes{};
    aes.algorithm = TPM2_ALG_AES;
    aes.keyBits.aes = 128;
    aes.mode.aes = TPM2_ALG_CFB;
    if (kind == EkKind::Rsa2048) {
        a.type = TPM2_ALG_RSA;
        a.parameters.rsaDetail.symmetric = aes;
        a.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
        a.parameters.rsaDetail.keyBits = 2048;
        // The length counts as well as the zeros: 256 bytes is the 2048-bit modulus size, and an
        // empty field would derive a different key.
        a.unique.rsa.size = 256;  // zeros
    } else {
        a.type = TPM2_ALG_ECC;
        a.parameters.eccDetail.symmetric = aes;
        a.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
        a.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
        a.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
        a.unique.ecc.x.size = a.unique.ecc.y.size = 32;  // zeros
    }
    return t;
}

const char *ek_kind_name(EkKind kind) { return kind == EkKind::Rsa2048 ? "RSA 2048" : "ECC NIST P-256"; }

std::string hash_name(TPMI_ALG_HASH alg) {
    switch (alg) {
    case TPM2_ALG_SHA256: return "sha256";
    case TPM2_ALG_SM3_256: return "sm3_256";
    default: {
        // Fits exactly the longest case: "0x", four digits of a 16-bit identifier and the
        // terminator make 7 bytes.
        char text[8];
        std::snprintf(text, sizeof text, "0x%04x", unsigned(alg));
        return text;
    }
    }
}

const char *openssl_digest(TPMI_ALG_HASH alg) {
    switch (alg) {
    case TPM2_ALG_SHA256: return "SHA256";
    case TPM2_ALG_SM3_256: return "SM3";
    default: return nullptr;
    }
}

TPML_PCR_SELECTION pcr_selection(TPMI_ALG_HASH bank, uint32_t selection) {
    TPML_PCR_SELECTION s{};
    s.count = 1;
    s.pcrSelections[0].hash = bank;
    s.pcrSelections[0].sizeofSelect = 3;
    // PCR 10 sets bit 2 of byte 1, that is 0x04. Bits 24 and up of `selection` are ignored, as
    // three bytes hold 24 PCRs.
    for (int i = 0; i < 24; i++)
        if ((selection >> i) & 1) s.pcrSelections[0].pcrSelect[i / 8] |= uint8_t(1u << (i % 8));
    return s;
}

// `index` must be 0 to 23: 24 to 31 would select nothing, and a shift by a negative count or by 32
// or more is undefined.
TPML_PCR_SELECTION single_pcr(TPMI_ALG_HASH bank, int index) { return pcr_selection(bank, uint32_t(1) << index); }

}  // namespace peer::tpm2
