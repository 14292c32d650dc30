/*
 * Does the TPM arithmetic that needs only public areas: it turns one into an OpenSSL key, computes
 * its name, judges its fitness as an endorsement or quote key, and wraps a secret for an
 * endorsement key. Most helpers meet in make_credential, which checks the EK, obtains a seed by
 * RSA-OAEP or ECDH, derives an AES key and an HMAC key from it, and packs the outcome in wire
 * form. Low-level helpers report failure as a null key or empty bytes, which their callers turn
 * into a message. No state is kept between calls.
 */
#include "tpm2_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <tss2/tss2_mu.h>

#include <cstring>

namespace peer::tpm2 {
namespace {

// The free function is a template argument, so the smart pointers below stay as small as a raw
// pointer. It must be a real function taking T *, which rules out macros such as OPENSSL_free.
template <typename T, void (*Free)(T *)>
struct Freer {
    void operator()(T *p) const { Free(p); }
};
using Bn = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// EvpKey's deleter is a function pointer, so the type has no default constructor and even a null
// key must name the deleter.
EvpKey no_key() { return EvpKey(nullptr, EVP_PKEY_free); }

EvpKey key_from(const char *type, const OSSL_PARAM *params) {
    EVP_PKEY *key = nullptr;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    // On failure key is not taken over, and the caller sees a null EvpKey. The const_cast is there
    // because OpenSSL's signature takes a non-const array.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM *>(params)) != 1)
        return no_key();
    return EvpKey(key, EVP_PKEY_free);
}

EvpKey rsa_key(const TPMS_RSA_PARMS &parms, const TPM2B_PUBLIC_KEY_RSA &modulus) {
    // The TPM stores the modulus big-endian, which is the order BN_bin2bn reads.
    Bn n(BN_bin2bn(modulus.buffer, modulus.size, nullptr));
    Bn e(BN_new());
    ParamBuild build(OSSL_PARAM_BLD_new());
    // An exponent of 0 stands for the default, 2^16 + 1.
    if (!n || !e || !build || BN_set_word(e.get(), parms.exponent ? parms.exponent : 65537) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return no_key();
    Params params(OSSL_PARAM_BLD_to_param(build.get()));
    return params ? key_from("RSA", params.get()) : no_key();
}

// The OpenSSL group of a TPM curve and its coordinates' size; null for a curve not taken.
const char *group_of(TPMI_ECC_CURVE curve, size_t &size) {
    switch (curve) {
    case TPM2_ECC_NIST_P256: size = 32; return "P-256";
    case TPM2_ECC_NIST_P384: size = 48; return "P-384";
    case TPM2_ECC_SM2_P256: size = 32; return "SM2";
    default: return nullptr;
    }
}

// A coordinate of at most `size` bytes, as a number of exactly `size` bytes.
bool pad_to(const TPM2B_ECC_PARAMETER &v, size_t size, uint8_t *out) {
    // This must precede the copy: with a longer value, size - v.size would wrap around and the
    // copy would land outside the buffer.
    if (v.size > size) return false;
    std::memset(out, 0, size);
    // Right-aligned, as the number is big-endian: a 31-byte value in a 32-byte field starts at out
    // + 1 and leaves out[0] zero.
    std::memcpy(out + size - v.size, v.buffer, v.size);
    return true;
}

EvpKey ecc_key(const TPMS_ECC_PARMS &parms, const TPMS_ECC_POINT &point) {
    size_t size = 0;
    const char *group = group_of(parms.curveID, size);
    // An uncompressed point: 0x04, then x, then y. The buffer fits P-384, the largest curve
    // group_of takes, at 97 bytes; P-256 fills the first 65. A larger curve added to group_of
    // needs a larger buffer here.
    uint8_t encoded[1 + 2 * 48] = {0x04};
    // The group is tested first because size is set only for a known curve.
    if (!group || !pad_to(point.x, size, encoded + 1) || !pad_to(point.y, size, encoded + 1 + size)) return no_key();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded, 1 + 2 * size),
        OSSL_PARAM_construct_end()};
    // OpenSSL treats SM2 as a key type of its own, not as one more curve of type EC.
    return key_from(parms.curveID == TPM2_ECC_SM2_P256 ? "SM2" : "EC", params);
}

// Null when openssl_digest has no name for the algorithm; callers test for it before they hash.
const EVP_MD *md_of(TPMI_ALG_HASH alg) {
    const char *name = openssl_digest(alg);
    return name ? EVP_get_digestbyname(name) : nullptr;
}

// Big-endian, as the TPM writes integers: 128 becomes 00 00 00 80.
void put_u32(Bytes &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// KDFa (TPM 2.0 part 1, 11.4.10.2): SP 800-108 in counter mode with HMAC of `hash`. The label
// is taken with its terminating zero, as the TPM takes it.
Bytes kdf_a(const EVP_MD *md, const Bytes &key, const char *label, const Bytes &context_u, size_t bits) {
    Bytes out;
    // Whole blocks are appended and the surplus is cut off at the end. For 128 bits with SHA-256,
    // one round gives 32 bytes, of which the first 16 are kept.
    size_t wanted = (bits + 7) / 8;
    for (uint32_t counter = 1; out.size() < wanted; counter++) {
        Bytes input;
        put_u32(input, counter);
        input.insert(input.end(), label, label + std::strlen(label) + 1);
        append(input, context_u);
        // The requested length in bits is part of what is hashed, so asking for a different length
        // changes the output from its first byte; a shorter key is not a prefix of a longer one.
        put_u32(input, uint32_t(bits));
        uint8_t block[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // Empty output marks the failure; make_credential finds it by testing the size of the AES
        // key and the emptiness of the HMAC key.
        if (!HMAC(md, key.data(), int(key.size()), input.data(), input.size(), block, &len)) return {};
        out.insert(out.end(), block, block + len);
    }
    out.resize(wanted);
    return out;
}

// KDFe (TPM 2.0 part 1, 11.4.10.3): SP 800-56A's one-step KDF with `hash`, over the shared
// x coordinate `z`, the label with its zero, and the two parties' x coordinates.
Bytes kdf_e(const EVP_MD *md, const Bytes &z, const char *label, const Bytes &party_u, const Bytes &party_v,
            size_t bits) {
    Bytes out;
    size_t wanted = (bits + 7) / 8;
    for (uint32_t counter = 1; out.size() < wanted; counter++) {
        Bytes input;
        put_u32(input, counter);
        // Unlike kdf_a, this hashes the secret as plain input after the counter, with no HMAC and
        // no length field. The order of the parts is fixed, since the TPM repeats the same
        // computation.
        append(input, z);
        input.insert(input.end(), label, label + std::strlen(label) + 1);
        append(input, party_u);
        append(input, party_v);
        uint8_t block[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_Digest(input.data(), input.size(), block, &len, md, nullptr) != 1) return {};
        out.insert(out.end(), block, block + len);
    }
    out.resize(wanted);
    return out;
}

// The seed, encrypted to an RSA EK: OAEP with the EK's name hash and the label "IDENTITY".
bool rsa_seed(const TPMT_PUBLIC &ek, const EVP_MD *md, Bytes &seed, Bytes &encrypted, std::string &error) {
    EvpKey key = public_key_of(ek);
    // The seed is as long as a digest of the name hash, 32 bytes for SHA-256.
    seed.resize(size_t(EVP_MD_get_size(md)));
    PkeyCtx ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    // sizeof counts the terminating zero, so the label is 9 bytes. The TPM includes that zero in
    // its OAEP label, and without it decryption there would fail.
    static const char label[] = "IDENTITY";
    // The set0 call below hands the label to the context, which frees it with OPENSSL_free, so it
    // must be a heap copy and not the static array.
    auto *owned_label = static_cast<unsigned char *>(OPENSSL_memdup(label, sizeof label));
    size_t out_len = 0;
    bool ok = ctx && owned_label && RAND_bytes(seed.data(), int(seed.size())) == 1 &&
              EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1 &&
              EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), owned_label, int(sizeof label)) == 1;
    if (ok) owned_label = nullptr;  // the context's now
    // Frees the copy only when the context did not take it; after a successful handover the
    // pointer is null and this does nothing.
    OPENSSL_free(owned_label);
    // A first call without an output buffer asks for the size, the second encrypts. After an
    // earlier failure out_len is still 0 and encrypted ends up empty.
    ok = ok && EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, seed.data(), seed.size()) == 1;
    encrypted.resize(out_len);
    ok = ok && EVP_PKEY_encrypt(ctx.get(), encrypted.data(), &out_len, seed.data(), seed.size()) == 1;
    if (!ok) error = "encrypting the seed to the RSA EK failed";
    encrypted.resize(out_len);
    return ok;
}

// Gives exactly size bytes with leading zeros kept, or nothing on failure. OpenSSL allocates the
// number for the caller, so it goes into a Bn at once.
Bytes coordinate(const EVP_PKEY *key, const char *which, size_t size) {
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, which, &raw) != 1) return {};
    Bn v(raw);
    Bytes out(size);
    return BN_bn2binpad(v.get(), out.data(), int(size)) == int(size) ? out : Bytes{};
}

// The seed, agreed with an ECC EK: an ephemeral key on its curve, ECDH, and KDFe; what the EK
// needs to agree it again is the ephemeral public point, in TPM wire form.
bool ecc_seed(const TPMT_PUBLIC &ek, const EVP_MD *md, Bytes &seed, Bytes &encrypted, std::string &error) {
    size_t size = 0;
    const char *group = group_of(ek.parameters.eccDetail.curveID, size);
    EvpKey peer = public_key_of(ek);
    // No ephemeral key is made when the curve is unknown or the EK does not load; the null key
    // then carries through ctx to the error below.
    EvpKey ephemeral(group && peer ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group) : nullptr, EVP_PKEY_free);
    PkeyCtx ctx(ephemeral ? EVP_PKEY_CTX_new_from_pkey(nullptr, ephemeral.get(), nullptr) : nullptr);
    Bytes z(size);
    size_t z_len = size;
    // ECDH yields the x coordinate of the shared point. Its length is checked because kdf_e hashes
    // it as it stands, and a shorter value would give another seed than the TPM's.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), z.data(), &z_len) != 1 || z_len != size) {
        error = "agreeing a seed with the ECC EK failed";
        return false;
    }
    TPMS_ECC_POINT point{};
    Bytes x = coordinate(ephemeral.get(), OSSL_PKEY_PARAM_EC_PUB_X, size);
    Bytes y = coordinate(ephemeral.get(), OSSL_PKEY_PARAM_EC_PUB_Y, size);
    if (x.empty() || y.empty()) {
        error = "the ephemeral point has no coordinates";
        return false;
    }
    point.x.size = point.y.size = UINT16(size);
    std::memcpy(point.x.buffer, x.data(), size);
    std::memcpy(point.y.buffer, y.data(), size);
    const TPM2B_ECC_PARAMETER &ek_x = ek.unique.ecc.x;
    // The ephemeral key's x goes first and the EK's second. The TPM derives with the same roles,
    // so swapping them would give it a different seed.
    seed = kdf_e(md, z, "IDENTITY", x, Bytes(ek_x.buffer, ek_x.buffer + ek_x.size), size_t(EVP_MD_get_size(md)) * 8);
    // The struct is at least as large as its wire form, which leaves out unused buffer space. For
    // P-256 the marshalled point takes 2 + 32 + 2 + 32 = 68 bytes, and the vector is cut to that
    // below.
    encrypted.assign(sizeof point, 0);
    size_t offset = 0;
    if (seed.empty() ||
        Tss2_MU_TPMS_ECC_POINT_Marshal(&point, encrypted.data(), encrypted.size(), &offset) != TSS2_RC_SUCCESS) {
        error = "the ECC seed could not be made";
        return false;
    }
    encrypted.resize(offset);
    return true;
}

// Runs a tss2-mu marshaller into a buffer of the struct's size and trims it to what was written: a
// TPM2B_DIGEST holding 32 bytes gives 34, the size field included. Empty output means failure, so
// callers test for that.
template <typename T>
Bytes marshal(const T &v, TSS2_RC (*fn)(const T *, uint8_t *, size_t, size_t *)) {
    Bytes out(sizeof v);
    size_t offset = 0;
    if (fn(&v, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS) return {};
    out.resize(offset);
    return out;
}

// True only when all the asked bits are set; a single match is not enough.
bool has(TPMA_OBJECT attributes, TPMA_OBJECT bits) { return (attributes & bits) == bits; }

}  // namespace

EvpKey public_key_of(const TPMT_PUBLIC &pub) {
    if (pub.type == TPM2_ALG_RSA) return rsa_key(pub.parameters.rsaDetail, pub.unique.rsa);
    if (pub.type == TPM2_ALG_ECC) return ecc_key(pub.parameters.eccDetail, pub.unique.ecc);
    return no_key();
}

std::optional<Bytes> name_of(const TPMT_PUBLIC &pub) {
    const EVP_MD *md = md_of(pub.nameAlg);
    Bytes area = marshal(pub, Tss2_MU_TPMT_PUBLIC_Marshal);
    if (!md || area.empty()) return std::nullopt;
    // The algorithm identifier leads, high byte first. For SHA-256 (0x000b) the name is 00 0b and
    // 32 digest bytes, 34 in all.
    Bytes name{uint8_t(pub.nameAlg >> 8), uint8_t(pub.nameAlg)};
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(area.data(), area.size(), digest, &len, md, nullptr) != 1) return std::nullopt;
    name.insert(name.end(), digest, digest + len);
    return name;
}

const char *endorsement_key_fault(const TPMT_PUBLIC &k) {
    const TPMA_OBJECT needed = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                               TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    // The signing bit is tested apart, because has() can demand set bits but not clear ones.
    if (!has(k.objectAttributes, needed) || (k.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT))
        return "the EK is not a restricted decryption key fixed to its TPM";
    if (k.nameAlg != TPM2_ALG_SHA256) return "the EK's name algorithm is not SHA-256";
    // This only binds a reference. Its fields are read after the type test further down, so for a
    // type other than RSA and ECC the ECC view is never read.
    const TPMT_SYM_DEF_OBJECT &sym =
        k.type == TPM2_ALG_RSA ? k.parameters.rsaDetail.symmetric : k.parameters.eccDetail.symmetric;
    if (k.type == TPM2_ALG_RSA && k.parameters.rsaDetail.keyBits != 2048) return "the EK is an RSA key, not of 2048 bits";
    if (k.type == TPM2_ALG_ECC && k.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256)
        return "the EK is an ECC key, not on NIST P-256";
    if (k.type != TPM2_ALG_RSA && k.type != TPM2_ALG_ECC) return "the EK is neither an RSA nor an ECC key";
    if (sym.algorithm != TPM2_ALG_AES || sym.keyBits.aes != 128 || sym.mode.aes != TPM2_ALG_CFB)
        return "the EK does not protect with AES-128-CFB";
    return nullptr;
}

TPMI_ALG_SIG_SCHEME quote_key_scheme(const TPMT_PUBLIC &k) {
    if (k.type == TPM2_ALG_ECC) return k.parameters.eccDetail.scheme.scheme;
    if (k.type == TPM2_ALG_RSA) return k.parameters.rsaDetail.scheme.scheme;
    return TPM2_ALG_NULL;
}

TPMI_ALG_HASH quote_key_hash(const TPMT_PUBLIC &k) {
    // Every signing scheme's details begin with its hash.
    if (k.type == TPM2_ALG_ECC) return k.parameters.eccDetail.scheme.details.anySig.hashAlg;
    if (k.type == TPM2_ALG_RSA) return k.parameters.rsaDetail.scheme.details.anySig.hashAlg;
    return TPM2_ALG_NULL;
}

const char *quote_key_fault(const TPMT_PUBLIC &k) {
    const TPMA_OBJECT needed =
        TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT;
    // The tests run from the broadest property to the narrowest, so the message names the first
    // that fails. By the third test the restricted and signing bits are known to be set, and what
    // can still be missing is fixedTPM or fixedParent.
    if (!has(k.objectAttributes, TPMA_OBJECT_RESTRICTED)) return "the quote key is not restricted";
    if (!has(k.objectAttributes, TPMA_OBJECT_SIGN_ENCRYPT) || (k.objectAttributes & TPMA_OBJECT_DECRYPT))
        return "the quote key is not a signing key alone";
    if (!has(k.objectAttributes, needed)) return "the quote key is not fixed to its TPM (fixedTPM, fixedParent)";
    if (k.nameAlg != TPM2_ALG_SHA256) return "the quote key's name algorithm is not SHA-256";
    TPMI_ALG_SIG_SCHEME scheme = quote_key_scheme(k);
    bool kind_ok = false;
    if (k.type == TPM2_ALG_ECC) {
        const TPMS_ECC_PARMS &ecc = k.parameters.eccDetail;
        kind_ok = (ecc.curveID == TPM2_ECC_SM2_P256 && scheme == TPM2_ALG_SM2) ||
                  (ecc.curveID == TPM2_ECC_NIST_P256 && scheme == TPM2_ALG_ECDSA);
        // Both coordinates must fit the 32-byte fields of these curves; shorter ones pass, as
        // leading zeros may be dropped.
        kind_ok = kind_ok && k.unique.ecc.x.size <= 32 && k.unique.ecc.y.size <= 32;
    } else if (k.type == TPM2_ALG_RSA) {
        kind_ok = k.parameters.rsaDetail.keyBits == 2048 && (scheme == TPM2_ALG_RSASSA || scheme == TPM2_ALG_RSAPSS);
    }
    if (!kind_ok)
        return "the quote key is none of SM2 signing SM2, ECC NIST P-256 signing ECDSA, RSA 2048 signing RSASSA or RSAPSS";
    // Asked last, since the hash field has a meaning only once the scheme is known to be one of
    // the accepted four.
    if (!openssl_digest(quote_key_hash(k))) return "the quote key's scheme hashes with neither SHA-256 nor SM3";
    return nullptr;
}

std::optional<Credential> make_credential(const TPMT_PUBLIC &ek, const Bytes &name, const uint8_t *secret,
                                          size_t secret_size, std::string &error) {
    // The check also settles what follows: the name hash is SHA-256 and the type is RSA or ECC, so
    // the two-way choice of seed below covers the remaining cases.
    if (const char *fault = endorsement_key_fault(ek)) {
        error = fault;
        return std::nullopt;
    }
    const EVP_MD *md = md_of(ek.nameAlg);
    TPM2B_DIGEST credential{};
    // The secret may not be longer than a digest of the name hash: with SHA-256, 1 to 32 bytes.
    // The test also bounds the memcpy below.
    if (!md || secret_size == 0 || secret_size > size_t(EVP_MD_get_size(md)) || name.empty()) {
        error = "a credential holds 1 to " + std::to_string(md ? EVP_MD_get_size(md) : 0) +
                " bytes for a named object";
        return std::nullopt;
    }
    credential.size = UINT16(secret_size);
    std::memcpy(credential.buffer, secret, secret_size);

    Bytes seed, encrypted_seed;
    if (!(ek.type == TPM2_ALG_RSA ? rsa_seed(ek, md, seed, encrypted_seed, error)
                                  : ecc_seed(ek, md, seed, encrypted_seed, error)))
        return std::nullopt;

    // The credential, encrypted with a key bound to the object's name (zero IV, CFB) ...
    Bytes sym_key = kdf_a(md, seed, "STORAGE", name, 128);
    // The size field is encrypted together with the secret, so a 32-byte secret gives 34 bytes of
    // plaintext.
    Bytes identity = marshal(credential, Tss2_MU_TPM2B_DIGEST_Marshal);
    Bytes encrypted(identity.size());
    // The IV is fixed by the TPM's scheme. The key comes from a seed made anew in each call and
    // encrypts this one message.
    uint8_t iv[16] = {};
    CipherCtx cipher(EVP_CIPHER_CTX_new());
    int len = 0, tail = 0;
    // A key of another size than 16 means kdf_a failed. CFB adds no padding, so the ciphertext
    // must be exactly as long as the plaintext.
    if (sym_key.size() != 16 || !cipher ||
        EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_cfb128(), nullptr, sym_key.data(), iv) != 1 ||
        EVP_EncryptUpdate(cipher.get(), encrypted.data(), &len, identity.data(), int(identity.size())) != 1 ||
        EVP_EncryptFinal_ex(cipher.get(), encrypted.data() + len, &tail) != 1 || size_t(len + tail) != identity.size()) {
        error = "encrypting the credential failed";
        return std::nullopt;
    }
    // ... and an HMAC over it and the name, which the TPM checks before it decrypts.
    Bytes hmac_key = kdf_a(md, seed, "INTEGRITY", {}, size_t(EVP_MD_get_size(md)) * 8);
    // The name is authenticated but not sent. The TPM adds the name of the object it is asked to
    // activate, so a credential made for another object fails the integrity check.
    Bytes covered = encrypted;
    append(covered, name);
    TPM2B_DIGEST integrity{};
    unsigned int hmac_len = 0;
    if (hmac_key.empty() || !HMAC(md, hmac_key.data(), int(hmac_key.size()), covered.data(), covered.size(),
                                  integrity.buffer, &hmac_len)) {
        error = "the credential's integrity could not be computed";
        return std::nullopt;
    }
    integrity.size = UINT16(hmac_len);

    // The ciphertext follows without a length of its own, since its size field is inside the
    // encryption. For a 32-byte secret: 34 bytes of integrity and 34 of ciphertext, 68 in all.
    Bytes id_object = marshal(integrity, Tss2_MU_TPM2B_DIGEST_Marshal);
    append(id_object, encrypted);
    TPM2B_ID_OBJECT blob{};
    TPM2B_ENCRYPTED_SECRET sealed{};
    // Both lengths are checked before the copies into the fixed-size TPM structures.
    if (id_object.size() > sizeof blob.credential || encrypted_seed.size() > sizeof sealed.secret) {
        error = "the credential does not fit its TPM structures";
        return std::nullopt;
    }
    blob.size = UINT16(id_object.size());
    std::memcpy(blob.credential, id_object.data(), id_object.size());
    sealed.size = UINT16(encrypted_seed.size());
    std::memcpy(sealed.secret, encrypted_seed.data(), encrypted_seed.size());
    Credential out{marshal(blob, Tss2_MU_TPM2B_ID_OBJECT_Marshal), marshal(sealed, Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal)};
    // Both keys follow from the seed and the name, which is no secret, so the seed is wiped once
    // it has served. OPENSSL_cleanse is used because a plain memset could be dropped as a dead
    // store.
    OPENSSL_cleanse(seed.data(), seed.size());
    if (out.blob.empty() || out.secret.empty()) {
        error = "the credential does not marshal";
        return std::nullopt;
    }
    return out;
}

}  // namespace peer::tpm2
