// The TPM 2.0 quote as it travels in a quote report, shared by the quote peer that makes it
// and the verifier that checks it. Only marshalling (tss2-mu): the verifier needs no TPM.
//
// A TPM quote report (record_TCM_PIK_DESC_PCRQUOTE) keeps the software report's layout:
//   pcrComp      the selection (3-byte bitmap) and the 32-byte values of the quoted bank
//   nonce        the server's nonce, which the TPM signed as qualifying data (extraData)
//   signData     TPM2B_ATTEST followed by TPMT_SIGNATURE, both in TPM wire form
//   describe     "tpm2 quote, <bank> bank", for people
// and the node's enrolled quote key (record_TCM_BANK_QUOTE_KEY.key_der) is its TPM2B_PUBLIC in
// TPM wire form, where a software key is a DER SubjectPublicKeyInfo. See docs/tpm.md.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peer::tpm2 {

using Bytes = std::vector<uint8_t>;

struct SignedQuote {
    TPM2B_ATTEST attest;
    TPMT_SIGNATURE signature;
};

// The signData of a TPM quote report.
Bytes pack_quote(const SignedQuote &q);
// Null unless `n` bytes hold exactly one TPM2B_ATTEST and one TPMT_SIGNATURE.
std::optional<SignedQuote> unpack_quote(const uint8_t *p, size_t n);

// The enrolled form of a TPM quote key, and back (null unless exactly one TPM2B_PUBLIC).
Bytes pack_public(const TPM2B_PUBLIC &pub);
std::optional<TPM2B_PUBLIC> unpack_public(const uint8_t *p, size_t n);

// The kinds of quote key a node makes, best first: SM2 (where the TPM has it), ECC NIST P-256
// signing ECDSA, RSA 2048 signing RSASSA (PKCS#1 v1.5) or RSAPSS. Named "sm2", "ecc_p256",
// "rsa2048", "rsapss2048".
enum class QuoteKeyKind { Sm2, EccP256, Rsa2048, Rsa2048Pss };
const char *quote_key_kind_name(QuoteKeyKind kind);
std::optional<QuoteKeyKind> quote_key_kind_of(const std::string &name);

// The quote key every node makes under its owner hierarchy: a restricted signing key of `kind`
// whose scheme hashes with `scheme_hash`. The same template on the same TPM gives the same key.
TPM2B_PUBLIC quote_key_template(QuoteKeyKind kind, TPMI_ALG_HASH scheme_hash);

// "SM2", "ECDSA", "RSASSA", "RSAPSS", or "0x...." for another signature scheme.
std::string scheme_name(TPMI_ALG_SIG_SCHEME scheme);

// The endorsement keys of the TCG EK credential profile this code knows: their templates (the
// profile's low range, so that CreatePrimary under the endorsement hierarchy makes the key the
// maker certified) and the NV index that holds each one's certificate.
enum class EkKind { Rsa2048, EccP256 };
TPM2B_PUBLIC ek_template(EkKind kind);
constexpr TPM2_HANDLE kEkCertIndexRsa2048 = 0x01c00002, kEkCertIndexEccP256 = 0x01c0000a;
const char *ek_kind_name(EkKind kind);

// "sha256", "sm3_256", or "0x...." for a hash algorithm this code does not name.
std::string hash_name(TPMI_ALG_HASH alg);
// The OpenSSL digest name of a 32-byte hash the quotes use (SHA-256, SM3); null for others.
const char *openssl_digest(TPMI_ALG_HASH alg);

// A TPM PCR selection of PCR `index` alone in `bank`.
TPML_PCR_SELECTION single_pcr(TPMI_ALG_HASH bank, int index);
// A TPM PCR selection in `bank` of the PCRs `selection` names (bit i for PCR i, 0..23).
TPML_PCR_SELECTION pcr_selection(TPMI_ALG_HASH bank, uint32_t selection);

}  // namespace peer::tpm2
