#include "tpm_quote_check.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <tss2/tss2_mu.h>

#include <cstdarg>
#include <cstring>

#include "peer_support.h"
#include "tpm2_form.h"
#include "tpm_clock.h"

namespace {

using peer::tpm2::Bytes;

struct Judged {
    const record_TCM_PIK_DESC_PCRQUOTE &q;
    int index;

    int refuse(int verdict, const char *fmt, ...) const TB_PRINTF(3, 4) {
        char reason[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(reason, sizeof reason, fmt, ap);
        va_end(ap);
        print_velkerr("quote_verifier: tpm2 quote of node %.16s... for pcr %d refused (%d): %s",
                      peer::hex(q.userinfo.node_uuid, 32).c_str(), index, verdict, reason);
        return verdict;
    }
};

bool restricted_sm2_signer(const TPMT_PUBLIC &k) {
    const TPMA_OBJECT needed = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_FIXEDTPM;
    const TPMS_ECC_PARMS &ecc = k.parameters.eccDetail;
    return k.type == TPM2_ALG_ECC && (k.objectAttributes & needed) == needed &&
           !(k.objectAttributes & TPMA_OBJECT_DECRYPT) && ecc.curveID == TPM2_ECC_SM2_P256 &&
           ecc.scheme.scheme == TPM2_ALG_SM2 && peer::tpm2::openssl_digest(ecc.scheme.details.sm2.hashAlg) &&
           k.unique.ecc.x.size <= 32 && k.unique.ecc.y.size <= 32;
}

bool digest(TPMI_ALG_HASH alg, const uint8_t *p, size_t n, uint8_t out[32]) {
    size_t len = 0;
    return EVP_Q_digest(nullptr, peer::tpm2::openssl_digest(alg), nullptr, p, n, out, &len) == 1 && len == 32;
}

// A 32-byte big-endian number from a TPM2B of at most 32 bytes.
void left_pad(const TPM2B_ECC_PARAMETER &v, uint8_t out[32]) {
    std::memset(out, 0, 32);
    std::memcpy(out + 32 - v.size, v.buffer, v.size);
}

// Verifies the SM2 signature (r, s) of the digest `e` with the public point of `k`. The TPM
// signs its digest as SM2's e directly, with no Z value.
bool sm2_verify_digest(const TPMT_PUBLIC &k, const uint8_t e[32], const TPMS_SIGNATURE_ECC &sig) {
    if (sig.signatureR.size > 32 || sig.signatureS.size > 32) return false;
    uint8_t point[65] = {0x04};
    left_pad(k.unique.ecc.x, point + 1);
    left_pad(k.unique.ecc.y, point + 33);
    char group[] = "SM2";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *make = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    bool made = make && EVP_PKEY_fromdata_init(make) == 1 &&
                EVP_PKEY_fromdata(make, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(make);
    if (!made) return false;

    ECDSA_SIG *rs = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(sig.signatureR.buffer, sig.signatureR.size, nullptr);
    BIGNUM *s = BN_bin2bn(sig.signatureS.buffer, sig.signatureS.size, nullptr);
    unsigned char *der = nullptr;
    int der_len = -1;
    if (rs && r && s && ECDSA_SIG_set0(rs, r, s) == 1) {
        r = s = nullptr;  // owned by rs now
        der_len = i2d_ECDSA_SIG(rs, &der);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(rs);

    EVP_PKEY_CTX *ctx = der_len > 0 ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der, size_t(der_len), e, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

bool is_tpm_quote_key(const record_TCM_BANK_QUOTE_KEY &key) {
    return key.key_size > 0 && peer::tpm2::unpack_public(key.key_der, size_t(key.key_size)).has_value();
}

int tpm_quote_check(const record_TCM_PIK_DESC_PCRQUOTE &q, int index, const record_TCM_BANK_QUOTE_KEY &key,
                    const BYTE *node) {
    Judged j{q, index};
    auto pub = peer::tpm2::unpack_public(key.key_der, size_t(key.key_size));
    if (!pub || !restricted_sm2_signer(pub->publicArea))
        return j.refuse(TPM_BAD_KEY, "the enrolled key is not a restricted SM2 signing key");
    const TPMT_PUBLIC &k = pub->publicArea;
    TPMI_ALG_HASH hash = k.parameters.eccDetail.scheme.details.sm2.hashAlg;

    auto signed_quote = q.signLen > 0 ? peer::tpm2::unpack_quote(q.signData, size_t(q.signLen)) : std::nullopt;
    if (!signed_quote) return j.refuse(TPM_MALFORMED, "signData is not a TPM attestation and signature");
    const TPM2B_ATTEST &blob = signed_quote->attest;

    // Magic and type first, each on its own, before the structure they announce is read.
    UINT32 magic = 0;
    UINT16 type = 0;
    size_t offset = 0;
    if (Tss2_MU_UINT32_Unmarshal(blob.attestationData, blob.size, &offset, &magic) != TSS2_RC_SUCCESS ||
        magic != TPM2_GENERATED_VALUE)
        return j.refuse(TPM_BAD_MAGIC, "attestation magic %08x is not TPM_GENERATED_VALUE", unsigned(magic));
    if (Tss2_MU_UINT16_Unmarshal(blob.attestationData, blob.size, &offset, &type) != TSS2_RC_SUCCESS ||
        type != TPM2_ST_ATTEST_QUOTE)
        return j.refuse(TPM_NOT_A_QUOTE, "attestation type %04x is not TPM_ST_ATTEST_QUOTE", unsigned(type));
    TPMS_ATTEST attest{};
    offset = 0;
    if (Tss2_MU_TPMS_ATTEST_Unmarshal(blob.attestationData, blob.size, &offset, &attest) != TSS2_RC_SUCCESS ||
        offset != blob.size)
        return j.refuse(TPM_MALFORMED, "the attestation does not unmarshal");

    if (attest.extraData.size != 32 || std::memcmp(attest.extraData.buffer, q.nonce, 32) != 0)
        return j.refuse(TPM_NONCE_MISMATCH, "the TPM signed qualifying data %s, not the report's nonce",
                        peer::hex(attest.extraData.buffer, attest.extraData.size).c_str());

    const TPMS_QUOTE_INFO &info = attest.attested.quote;
    TPML_PCR_SELECTION asked = peer::tpm2::single_pcr(info.pcrSelect.pcrSelections[0].hash, index);
    const TPMS_PCR_SELECTION &got = info.pcrSelect.pcrSelections[0];
    if (info.pcrSelect.count != 1 || !peer::tpm2::openssl_digest(got.hash) || got.sizeofSelect != 3 ||
        std::memcmp(got.pcrSelect, asked.pcrSelections[0].pcrSelect, 3) != 0 ||
        std::memcmp(q.pcrComp.select.pcrSelect, got.pcrSelect, 3) != 0)
        return j.refuse(TPM_WRONG_SELECTION, "the TPM quoted %u bank(s), the first %s with PCRs %s; asked: pcr %d alone",
                        unsigned(info.pcrSelect.count), peer::tpm2::hash_name(got.hash).c_str(),
                        peer::hex(got.pcrSelect, got.sizeofSelect <= 3 ? got.sizeofSelect : 3).c_str(), index);

    uint8_t values_digest[32];
    if (!q.pcrComp.pcrValue || !digest(hash, q.pcrComp.pcrValue, q.pcrComp.valueSize, values_digest) ||
        info.pcrDigest.size != 32 || std::memcmp(info.pcrDigest.buffer, values_digest, 32) != 0)
        return j.refuse(TPM_DIGEST_MISMATCH, "the TPM's PCR digest %s is not the %s of the reported values",
                        peer::hex(info.pcrDigest.buffer, info.pcrDigest.size).c_str(),
                        peer::tpm2::hash_name(hash).c_str());

    const TPMT_SIGNATURE &sig = signed_quote->signature;
    uint8_t attest_digest[32];
    if (sig.sigAlg != TPM2_ALG_SM2 || sig.signature.sm2.hash != hash ||
        !digest(hash, blob.attestationData, blob.size, attest_digest) ||
        !sm2_verify_digest(k, attest_digest, sig.signature.sm2))
        return j.refuse(TPM_BAD_SIGNATURE, "not an SM2 signature by the key enrolled for the node");

    // Signed by the enrolled key: what the attestation says of the TPM's clock is the TPM's.
    BYTE key_id[32];
    calculate_context_sm3(key.key_der, key.key_size, key_id);
    TpmClock clock{attest.clockInfo.clock, attest.clockInfo.resetCount, attest.clockInfo.restartCount,
                   attest.clockInfo.safe == TPM2_YES, attest.firmwareVersion};
    std::string why;
    if (int clock_verdict = judge_tpm_clock(node, key_id, index, clock, why))
        return j.refuse(clock_verdict, "%s", why.c_str());

    printf("quote_verifier: tpm2 quote of node %.16s... for pcr %d holds (%s bank)\n",
           peer::hex(q.userinfo.node_uuid, 32).c_str(), index, peer::tpm2::hash_name(got.hash).c_str());
    return TPM_VERIFIED;
}
