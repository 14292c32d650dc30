// The TPM 2.0 computations a party without a TPM makes: a TPM key's public part as an OpenSSL
// key, its name, the checks of what a TPM key's public area says of it, and MakeCredential.
// OpenSSL and tss2-mu only; the server runs them and the tests use them. See docs/tpm.md.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

#include "tpm2_form.h"

namespace peer::tpm2 {

using EvpKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The public key of an RSA key or of an ECC key on NIST P-256, NIST P-384 or SM2's curve; null
// for any other key, or for a point or modulus OpenSSL refuses.
EvpKey public_key_of(const TPMT_PUBLIC &pub);

// The key's name: its name algorithm, then that hash of its public area in TPM wire form (as
// the TPM computes it). Null for a name algorithm other than SHA-256 or SM3.
std::optional<Bytes> name_of(const TPMT_PUBLIC &pub);

// Null when `pub` is an endorsement key as the EK credential profile makes one: RSA 2048 or ECC
// NIST P-256, SHA-256 names, restricted, decrypt and not sign, fixedTPM, fixedParent, made
// inside the TPM, AES-128-CFB for what it protects. Otherwise why not.
const char *endorsement_key_fault(const TPMT_PUBLIC &pub);

// Null when `pub` is a quote key the verifier can judge by: restricted, sign and not decrypt,
// fixedTPM, fixedParent, a SHA-256 name, and a key kind with its own scheme: ECC on SM2's curve
// signing SM2, ECC NIST P-256 signing ECDSA, or RSA 2048 signing RSASSA or RSAPSS, each with
// SHA-256 or SM3. Otherwise why not.
const char *quote_key_fault(const TPMT_PUBLIC &pub);

// The scheme a quote key signs with, and its hash (TPM2_ALG_NULL for a key quote_key_fault()
// refuses).
TPMI_ALG_SIG_SCHEME quote_key_scheme(const TPMT_PUBLIC &pub);
TPMI_ALG_HASH quote_key_hash(const TPMT_PUBLIC &pub);

// A credential for the object named `name`, which only the TPM holding both that object and the
// endorsement key `ek` can open (TPM2_ActivateCredential gives back `secret`): TPM2_MakeCredential,
// done here, with a fresh seed per call. `ek` must pass endorsement_key_fault().
struct Credential {
    Bytes blob;    // TPM2B_ID_OBJECT in TPM wire form
    Bytes secret;  // TPM2B_ENCRYPTED_SECRET in TPM wire form: the seed, for the EK alone
};
std::optional<Credential> make_credential(const TPMT_PUBLIC &ek, const Bytes &name, const uint8_t *secret,
                                          size_t secret_size, std::string &error);

}  // namespace peer::tpm2
