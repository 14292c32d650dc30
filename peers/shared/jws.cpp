/*
 * Issues ES256 tokens with OpenSSL. A P-256 key is read from a PEM file or generated into it, and
 * that key then signs tokens, is exported as PEM and is identified by its thumbprint. Signing and
 * thumbprint both pass their bytes through the base64url encoder. Nothing is kept between calls:
 * the caller owns the key and lends it as a raw pointer. Failure comes back as a null key, an
 * empty string or false.
 */
#include "jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace peer::jws {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_p256(EVP_PKEY *k) {
    char group[64] = {};
    size_t len = 0;
    // The null test comes first, so a PEM file that did not parse ends here. OpenSSL reports the
    // curve as prime256v1, though key generation below asks for it as P-256.
    return k && EVP_PKEY_is_a(k, "EC") &&
           EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
           std::string(group) == "prime256v1";
}

// The affine coordinates, 32 bytes each, big-endian.
bool coordinates(EVP_PKEY *k, std::string &x, std::string &y) {
    BIGNUM *bx = nullptr, *by = nullptr;
    bool ok = EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_X, &bx) == 1 &&
              EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, &by) == 1;
    unsigned char bytes[64];
    // Padded to a fixed width: a coordinate with a leading zero byte would otherwise come out
    // shorter and change the thumbprint.
    ok = ok && BN_bn2binpad(bx, bytes, 32) == 32 && BN_bn2binpad(by, bytes + 32, 32) == 32;
    BN_free(bx);
    BN_free(by);
    if (!ok) return false;
    x.assign(reinterpret_cast<char *>(bytes), 32);
    y.assign(reinterpret_cast<char *>(bytes) + 32, 32);
    return true;
}

}  // namespace

std::string base64url(const std::string &bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // No '=' padding is written. One byte left over gives two characters (0x4d becomes "TQ"), two
    // bytes give three.
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = at(i) << 16 | at(i + 1) << 8;
        for (int s = 18; s >= 6; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    return out;
}

bool base64url_decode(const std::string &text, std::string &out) {
    out.clear();
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        // The search covers 64 characters, without the array's terminating zero. Padding with '='
        // is refused here too.
        const char *p = c ? std::char_traits<char>::find(kAlphabet, 64, c) : nullptr;
        if (!p) return false;
        v = (v << 6) | unsigned(p - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((v >> bits) & 0xff);
        }
    }
    // Four characters make three bytes exactly; two or three extra leave 4 or 2 bits over. A
    // single extra one leaves 6 bits, too few for a byte, so such a length is refused.
    return bits < 6;
}

Key load_or_make_p256(const std::string &path, std::string &why) {
    if (FILE *f = fopen(path.c_str(), "r")) {
        Key k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        fclose(f);
        if (!is_p256(k.get())) {
            why = path + " holds no P-256 private key in PEM";
            return nullptr;
        }
        return k;
    }
    // errno still belongs to the fopen above, so no call may come between them.
    if (errno != ENOENT) {  // a key that is there but cannot be read is not replaced
        why = "cannot read " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // The mask takes group and other access from the file as fopen creates it. It holds for the
    // whole process, hence the prompt restore.
    mode_t old = umask(077);
    FILE *f = k ? fopen(path.c_str(), "w") : nullptr;
    umask(old);
    bool written = f && PEM_write_PrivateKey(f, k.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Buffered data may reach the disk only at fclose, so its failure counts as a failed write.
    if (f && fclose(f) != 0) written = false;
    if (!written) {
        why = "cannot write a new key to " + path;
        return nullptr;
    }
    return k;
}

std::string public_pem(EVP_PKEY *key) {
    BIO *b = BIO_new(BIO_s_mem());
    std::string out;
    if (b && PEM_write_bio_PUBKEY(b, key) == 1) {
        char *data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        // The data belongs to the BIO and must be copied before BIO_free.
        out.assign(data, size_t(n));
    }
    BIO_free(b);
    return out;
}

std::string jwk_thumbprint(EVP_PKEY *key) {
    std::string x, y;
    if (!coordinates(key, x, y)) return "";
    // The required members in lexicographic order, no white space (RFC 7638, 3.2).
    std::string jwk = R"({"crv":"P-256","kty":"EC","x":")" + base64url(x) + R"(","y":")" + base64url(y) + "\"}";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(jwk.data()), jwk.size(), digest);
    return base64url(std::string(reinterpret_cast<char *>(digest), sizeof digest));
}

std::string sign_es256(EVP_PKEY *key, const std::string &header_json, const std::string &payload_json) {
    std::string input = base64url(header_json) + "." + base64url(payload_json);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::vector<unsigned char> der;
    // The first EVP_DigestSign call gives only an upper bound for the size; the second sets len to
    // the real DER length, which the parsing below relies on.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(input.data()), input.size()) == 1;
    if (ok) {
        der.resize(len);
        ok = EVP_DigestSign(ctx, der.data(), &len, reinterpret_cast<const unsigned char *>(input.data()), input.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) return "";
    // The DER signature to JWS's R || S.
    const unsigned char *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
    unsigned char raw[64];
    // DER integers vary in length: an r with its top bit set takes 33 bytes there. Padding to 32
    // each gives the fixed 64.
    ok = sig && BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32) == 32 &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!ok) return "";
    return input + "." + base64url(std::string(reinterpret_cast<char *>(raw), 64));
}

}  // namespace peer::jws
