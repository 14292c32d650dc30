/*
 * Judges a TPM quote report against the node's enrolled key, one check after another, and the
 * first that fails decides the verdict. The key is judged before the report; then come the
 * attestation's magic, type, nonce, PCR selection and PCR digest, and after them the signature.
 * What the attestation says counts for nothing until that signature holds, so the clock judge,
 * which may store what it accepts, is called last. Refusals go through one local helper that logs
 * the reason and hands the verdict back.
 */
#include "tpm_quote_check.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <tss2/tss2_mu.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "peer_support.h"
#include "tpm2_crypto.h"
#include "tpm2_form.h"
#include "tpm_clock.h"

namespace {

using peer::tpm2::Bytes;

// Holds the report by reference, so it must not outlive the `q` it was built from.
struct Judged {
    const record_TCM_PIK_DESC_PCRQUOTE &q;
    std::string pcrs;  // "pcr 8", "pcrs 0-7,10"

    // Returns `verdict` unchanged so that a check can log and leave in one statement. The format
    // is argument 3 because the implicit `this` counts as the first. A reason longer than 255
    // characters is cut.
    int refuse(int verdict, const char *fmt, ...) const TB_PRINTF(3, 4) {
        char reason[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(reason, sizeof reason, fmt, ap);
        va_end(ap);
        print_velkerr("quote_verifier: tpm2 quote of node %.16s... for %s refused (%d): %s",
                      peer::hex(q.userinfo.node_uuid, 32).c_str(), pcrs.c_str(), verdict, reason);
        return verdict;
    }
};

// Succeeds only for a hash of exactly 32 bytes, the size that the buffers and comparisons in
// tpm_quote_check are built on.
bool digest(TPMI_ALG_HASH alg, const uint8_t *p, size_t n, uint8_t out[32]) {
    size_t len = 0;
    return EVP_Q_digest(nullptr, peer::tpm2::openssl_digest(alg), nullptr, p, n, out, &len) == 1 && len == 32;
}

// (r, s) as the DER ECDSA-Sig-Value OpenSSL verifies; empty when it does not encode.
std::vector<uint8_t> der_of(const TPMS_SIGNATURE_ECC &sig) {
    std::vector<uint8_t> out;
    // A 256-bit curve's r and s fit in 32 bytes each. Anything longer yields the empty vector,
    // which verify_digest refuses as a signature of size 0.
    if (sig.signatureR.size > 32 || sig.signatureS.size > 32) return out;
    ECDSA_SIG *rs = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(sig.signatureR.buffer, sig.signatureR.size, nullptr);
    BIGNUM *s = BN_bin2bn(sig.signatureS.buffer, sig.signatureS.size, nullptr);
    unsigned char *der = nullptr;
    int der_len = -1;
    // ECDSA_SIG_set0 takes r and s over only when it succeeds. They are set to null then, so that
    // the BN_free calls below do not free them a second time; on failure those calls still release
    // them.
    if (rs && r && s && ECDSA_SIG_set0(rs, r, s) == 1) {
        r = s = nullptr;  // owned by rs now
        // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself, hence the OPENSSL_free
        // below. A failed encoding leaves der_len at or below 0 and the result empty.
        der_len = i2d_ECDSA_SIG(rs, &der);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(rs);
    if (der_len > 0) out.assign(der, der + der_len);
    OPENSSL_free(der);
    return out;
}

// Verifies the TPM's signature `sig` of the digest `e` with the public key of `k`, by the key's
// own scheme. An ECC signature (SM2, ECDSA) is (r, s) over the digest itself (the TPM's SM2 takes
// the digest as e, with no Z value); an RSA one is PKCS#1 v1.5 or PSS (any salt length) with the
// key's hash.
bool verify_digest(const TPMT_PUBLIC &k, const uint8_t e[32], const TPMT_SIGNATURE &sig) {
    peer::tpm2::EvpKey key = peer::tpm2::public_key_of(k);
    if (!key) return false;
    std::vector<uint8_t> der;
    const uint8_t *signature = nullptr;
    size_t size = 0;
    if (sig.sigAlg == TPM2_ALG_SM2 || sig.sigAlg == TPM2_ALG_ECDSA) {
        // The SM2 member of the signature union has the same layout as the ECDSA one, so one read
        // serves both.
        der = der_of(sig.signature.ecdsa);
        signature = der.data();
        size = der.size();
    } else {
        signature = sig.signature.rsassa.sig.buffer;  // RSAPSS has the same layout
        size = sig.signature.rsassa.sig.size;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    if (!ctx || size == 0 || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    if (sig.sigAlg == TPM2_ALG_RSASSA || sig.sigAlg == TPM2_ALG_RSAPSS) {
        // RSA needs the hash named, since its padding depends on it: PKCS#1 v1.5 embeds the hash's
        // identifier and PSS hashes again while checking. The ECC path sets none and verifies `e`
        // as it stands.
        const EVP_MD *md = EVP_get_digestbyname(peer::tpm2::openssl_digest(sig.signature.any.hashAlg));
        bool pss = sig.sigAlg == TPM2_ALG_RSAPSS;
        if (!md || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
            (pss && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) != 1))
            return false;
    }
    // A bad signature gives 0 and an error can give a negative number, so only 1 counts as
    // verified.
    return EVP_PKEY_verify(ctx.get(), signature, size, e, 32) == 1;
}

}  // namespace

// Asks only whether the bytes unpack as a TPM2B_PUBLIC. A TPM key of an unsuitable kind still
// gives true and is refused later by tpm_quote_check with TPM_BAD_KEY. The size is tested before
// the cast because a negative one would become huge.
bool is_tpm_quote_key(const record_TCM_BANK_QUOTE_KEY &key) {
    return key.key_size > 0 && peer::tpm2::unpack_public(key.key_der, size_t(key.key_size)).has_value();
}

int tpm_quote_check(const record_TCM_PIK_DESC_PCRQUOTE &q, UINT32 selection, const record_TCM_BANK_QUOTE_KEY &key,
                    const BYTE *node, const ClockJudge &judge_clock) {
    Judged j{q, peer::pcr_selection_text(selection)};
    auto pub = peer::tpm2::unpack_public(key.key_der, size_t(key.key_size));
    const char *fault = pub ? peer::tpm2::quote_key_fault(pub->publicArea) : "it is no TPM2B_PUBLIC";
    if (fault) return j.refuse(TPM_BAD_KEY, "the enrolled key is not a restricted signing key the verifier takes: %s", fault);
    const TPMT_PUBLIC &k = pub->publicArea;
    // Hash and scheme are taken from the enrolled key, never from the report; the signature's own
    // claims are compared with them further down.
    TPMI_ALG_HASH hash = peer::tpm2::quote_key_hash(k);
    TPMI_ALG_SIG_SCHEME scheme = peer::tpm2::quote_key_scheme(k);

    auto signed_quote = q.signLen > 0 ? peer::tpm2::unpack_quote(q.signData, size_t(q.signLen)) : std::nullopt;
    if (!signed_quote) return j.refuse(TPM_MALFORMED, "signData is not a TPM attestation and signature");
    const TPM2B_ATTEST &blob = signed_quote->attest;

    // Magic and type first, each on its own, before the structure they announce is read.
    UINT32 magic = 0;
    UINT16 type = 0;
    // Each unmarshal moves the offset on: 0 to 4 after the magic, 4 to 6 after the type. It goes
    // back to 0 below because TPMS_ATTEST is read whole, with both fields again.
    size_t offset = 0;
    if (Tss2_MU_UINT32_Unmarshal(blob.attestationData, blob.size, &offset, &magic) != TSS2_RC_SUCCESS ||
        magic != TPM2_GENERATED_VALUE)
        return j.refuse(TPM_BAD_MAGIC, "attestation magic %08x is not TPM_GENERATED_VALUE", unsigned(magic));
    if (Tss2_MU_UINT16_Unmarshal(blob.attestationData, blob.size, &offset, &type) != TSS2_RC_SUCCESS ||
        type != TPM2_ST_ATTEST_QUOTE)
        return j.refuse(TPM_NOT_A_QUOTE, "attestation type %04x is not TPM_ST_ATTEST_QUOTE", unsigned(type));
    TPMS_ATTEST attest{};
    offset = 0;
    // The offset must end exactly at the blob's size, so trailing bytes after the structure are
    // refused too.
    if (Tss2_MU_TPMS_ATTEST_Unmarshal(blob.attestationData, blob.size, &offset, &attest) != TSS2_RC_SUCCESS ||
        offset != blob.size)
        return j.refuse(TPM_MALFORMED, "the attestation does not unmarshal");

    // The size is tested first, so that a shorter qualifying data never matches on leftover buffer
    // bytes.
    if (attest.extraData.size != 32 || std::memcmp(attest.extraData.buffer, q.nonce, 32) != 0)
        return j.refuse(TPM_NONCE_MISMATCH, "the TPM signed qualifying data %s, not the report's nonce",
                        peer::hex(attest.extraData.buffer, attest.extraData.size).c_str());

    // `attested` is a union; its quote member may be read because the type was checked above.
    const TPMS_QUOTE_INFO &info = attest.attested.quote;
    // Built with the bank the attestation itself names, so the comparison below concerns PCR bits
    // alone. For PCR 8, `selection` is 0x100 and the select bytes are 00 01 00.
    TPML_PCR_SELECTION asked = peer::tpm2::pcr_selection(info.pcrSelect.pcrSelections[0].hash, selection);
    const TPMS_PCR_SELECTION &got = info.pcrSelect.pcrSelections[0];
    // Three select bytes cover PCRs 0 to 23. The TPM's selection must equal both the one asked for
    // and the one in the report's composite, or the reported values could belong to other PCRs.
    if (info.pcrSelect.count != 1 || !peer::tpm2::openssl_digest(got.hash) || got.sizeofSelect != 3 ||
        std::memcmp(got.pcrSelect, asked.pcrSelections[0].pcrSelect, 3) != 0 ||
        std::memcmp(q.pcrComp.select.pcrSelect, got.pcrSelect, 3) != 0)
        return j.refuse(TPM_WRONG_SELECTION, "the TPM quoted %u bank(s), the first %s with PCRs %s; asked: %s alone",
                        unsigned(info.pcrSelect.count), peer::tpm2::hash_name(got.hash).c_str(),
                        peer::hex(got.pcrSelect, got.sizeofSelect <= 3 ? got.sizeofSelect : 3).c_str(), j.pcrs.c_str());

    // Hashed with the signing key's hash, not the bank's, because a TPM computes pcrDigest with
    // the hash of its signing scheme. This ties the reported values to the attestation.
    uint8_t values_digest[32];
    if (!q.pcrComp.pcrValue || !digest(hash, q.pcrComp.pcrValue, q.pcrComp.valueSize, values_digest) ||
        info.pcrDigest.size != 32 || std::memcmp(info.pcrDigest.buffer, values_digest, 32) != 0)
        return j.refuse(TPM_DIGEST_MISMATCH, "the TPM's PCR digest %s is not the %s of the reported values",
                        peer::hex(info.pcrDigest.buffer, info.pcrDigest.size).c_str(),
                        peer::tpm2::hash_name(hash).c_str());

    const TPMT_SIGNATURE &sig = signed_quote->signature;
    uint8_t attest_digest[32];
    // Must come before verify_digest, which picks its ECC or RSA path from the signature's own
    // sigAlg.
    if (sig.sigAlg != scheme || sig.signature.any.hashAlg != hash)
        return j.refuse(TPM_BAD_SIGNATURE, "signed with %s and %s, where the enrolled key signs with %s and %s",
                        peer::tpm2::scheme_name(sig.sigAlg).c_str(),
                        peer::tpm2::hash_name(sig.signature.any.hashAlg).c_str(),
                        peer::tpm2::scheme_name(scheme).c_str(), peer::tpm2::hash_name(hash).c_str());
    // The digest covers the attestation bytes as received, not the unmarshalled structure, since
    // those are what the TPM signed.
    if (!digest(hash, blob.attestationData, blob.size, attest_digest) || !verify_digest(k, attest_digest, sig))
        return j.refuse(TPM_BAD_SIGNATURE, "not an %s signature by the key enrolled for the node",
                        peer::tpm2::scheme_name(scheme).c_str());

    // Signed by the enrolled key: what the attestation says of the TPM's clock is the TPM's.
    BYTE key_id[32];
    // Identifies the key by its enrolled bytes, so that a clock is compared only with earlier ones
    // of the same key.
    calculate_context_sm3(key.key_der, key.key_size, key_id);
    TpmClock clock{attest.clockInfo.clock, attest.clockInfo.resetCount, attest.clockInfo.restartCount,
                   attest.clockInfo.safe == TPM2_YES, attest.firmwareVersion};
    std::string why;
    // Any nonzero result refuses the quote and is passed on as the verdict, so a failure to store
    // the clock refuses it as well.
    if (int clock_verdict = judge_clock(node, key_id, peer::first_pcr(selection), clock, why))
        return j.refuse(clock_verdict, "%s", why.c_str());

    printf("quote_verifier: tpm2 quote of node %.16s... for %s holds (%s bank, %s with %s)\n",
           peer::hex(q.userinfo.node_uuid, 32).c_str(), j.pcrs.c_str(), peer::tpm2::hash_name(got.hash).c_str(),
           peer::tpm2::scheme_name(scheme).c_str(), peer::tpm2::hash_name(hash).c_str());
    return TPM_VERIFIED;
}

// Unpacks signData afresh and checks neither magic, type nor signature, so the result means
// something only after tpm_quote_check has accepted the same report. An attestation that selects
// no bank also gives 0.
uint16_t tpm_quote_bank(const record_TCM_PIK_DESC_PCRQUOTE &q) {
    auto signed_quote = q.signLen > 0 ? peer::tpm2::unpack_quote(q.signData, size_t(q.signLen)) : std::nullopt;
    if (!signed_quote) return 0;
    TPMS_ATTEST attest{};
    size_t offset = 0;
    const TPM2B_ATTEST &blob = signed_quote->attest;
    if (Tss2_MU_TPMS_ATTEST_Unmarshal(blob.attestationData, blob.size, &offset, &attest) != TSS2_RC_SUCCESS ||
        attest.attested.quote.pcrSelect.count < 1)
        return 0;
    return attest.attested.quote.pcrSelect.pcrSelections[0].hash;
}
