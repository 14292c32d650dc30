/*
 * Decides whether a node's EK and the certificate it brings belong together and are fit for use.
 * MakerRoots::load fills an X509 store from a folder of CA certificates, and has to succeed before
 * the object is handed to check_endorsement. That function goes from size limits through parsing,
 * key match, validity dates and key usage to the chain, and stops at the first fault, which it
 * returns as text. It fills facts on the way, so after a fault they may be only partly set.
 */
#include "endorsement.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tpm2_crypto.h"

namespace peer {
namespace {

constexpr int kMaxEkBytes = 1024, kMaxCertBytes = 4096;

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificates of one file: PEM (any number) or DER (one).
std::vector<Cert> certificates_in(const std::string &path) {
    // PEM is tried first, and DER only when no PEM block was found. An empty or unreadable file
    // gives an empty list, which load reports as an error.
    std::vector<Cert> out;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
    while (bio) {
        X509 *c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!c) break;
        out.emplace_back(c, X509_free);
    }
    ERR_clear_error();  // the end of the PEM blocks reads as an error
    if (out.empty() && !text.empty()) {
        auto p = reinterpret_cast<const unsigned char *>(text.data());
        if (X509 *c = d2i_X509(nullptr, &p, long(text.size()))) out.emplace_back(c, X509_free);
    }
    return out;
}

std::string name_text(const X509_NAME *name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
    char *data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, size_t(n)) : "";
}

// Gives the serial in hex, for example 0x1234 for 4660, or "?" when it cannot be converted.
std::string serial_text(const ASN1_INTEGER *serial) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
    char *hex = bn ? BN_bn2hex(bn.get()) : nullptr;
    std::string out = hex ? std::string("0x") + hex : "?";
    OPENSSL_free(hex);
    return out;
}

std::string time_text(const ASN1_TIME *t) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return "?";
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
}

// Empty means the chain verified. No intermediates are passed in, so a CA between the certificate
// and its root has to be in the roots' store as well.
std::string chain_fault(X509 *cert, const MakerRoots &roots) {
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.store(), cert, nullptr) != 1)
        return "the EK certificate's chain could not be checked";
    if (X509_verify_cert(ctx.get()) == 1) return {};
    return std::string("the EK certificate does not chain to a configured maker's CA: ") +
           X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

}  // namespace

bool MakerRoots::load(const std::string &dir, std::string &error) {
    namespace fs = std::filesystem;
    // A repeated load starts from an empty store and a zero count, and does not add to the earlier
    // one.
    store_.reset(X509_STORE_new());
    count_ = 0;
    std::error_code ec;
    if (!store_ || !fs::is_directory(dir, ec)) {
        error = "ek_ca_dir " + dir + " is not a folder";
        return false;
    }
    std::vector<fs::path> files;
    // Takes regular files directly in the folder; subfolders are not entered.
    for (const auto &entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    for (const fs::path &f : files) {
        auto certs = certificates_in(f.string());
        // One file without a certificate fails the whole load, so notes or keys cannot lie in this
        // folder.
        if (certs.empty()) {
            error = "ek_ca_dir file " + f.string() + " holds no certificate (PEM or DER)";
            return false;
        }
        // The store takes its own reference to each certificate, so it stays valid when certs is
        // freed at the end of the round.
        for (Cert &c : certs)
            if (X509_STORE_add_cert(store_.get(), c.get()) == 1) count_++;
        ERR_clear_error();  // a certificate given twice is no fault
    }
    // Reached with a zero count when, for example, the folder has no regular files.
    if (count_ == 0) {
        error = "ek_ca_dir " + dir + " holds no certificate";
        return false;
    }
    return true;
}

std::string check_endorsement(const record_TCM_BANK_NODE_ENDORSE &e, const MakerRoots *roots, EkFacts &facts) {
    // The sizes are signed, so zero and negative ones are refused before the cast to size_t below.
    // An EK of 1024 bytes passes, one of 1025 does not.
    if (e.ek_size <= 0 || e.ek_size > kMaxEkBytes || !e.ek_public)
        return "the EK is missing or larger than " + std::to_string(kMaxEkBytes) + " bytes";
    if (e.cert_size <= 0 || e.cert_size > kMaxCertBytes || !e.ek_cert)
        return "the EK certificate is missing or larger than " + std::to_string(kMaxCertBytes) + " bytes";
    auto pub = tpm2::unpack_public(e.ek_public, size_t(e.ek_size));
    if (!pub) return "the EK is not a TPM2B_PUBLIC";
    facts.ek = pub->publicArea;
    if (const char *fault = tpm2::endorsement_key_fault(facts.ek)) return fault;

    const unsigned char *p = e.ek_cert;
    Cert cert(d2i_X509(nullptr, &p, e.cert_size), X509_free);
    // d2i_X509 moves p past what it parsed. If 900 bytes parse out of a cert_size of 904, p stops
    // 4 short of the end and the trailing bytes get the certificate refused.
    if (!cert || p != e.ek_cert + e.cert_size) return "the EK certificate is not one DER X.509 certificate";
    facts.subject = name_text(X509_get_subject_name(cert.get()));
    facts.issuer = name_text(X509_get_issuer_name(cert.get()));
    facts.serial = serial_text(X509_get0_serialNumber(cert.get()));

    tpm2::EvpKey ek_key = tpm2::public_key_of(facts.ek);
    EVP_PKEY *cert_key = X509_get0_pubkey(cert.get());
    // EVP_PKEY_eq gives 1 for equal keys alone; 0 and negative results mean different or
    // incomparable ones, hence the test against 1. cert_key belongs to cert and is not freed here.
    if (!ek_key || !cert_key || EVP_PKEY_eq(cert_key, ek_key.get()) != 1)
        return "the EK certificate is for another key than the EK the node presents";

    // X509_cmp_current_time gives -1 for a past time, 1 for a future one and 0 on error. Both date
    // tests include 0, so an unreadable date is refused too.
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0)
        return "the EK certificate is not valid before " + time_text(X509_get0_notBefore(cert.get()));
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0)
        return "the EK certificate expired on " + time_text(X509_get0_notAfter(cert.get()));

    // An RSA EK receives the credential's seed by encryption, an ECC one by key exchange, so each
    // needs a different usage bit.
    bool rsa = facts.ek.type == TPM2_ALG_RSA;
    uint32_t needed = rsa ? KU_KEY_ENCIPHERMENT : KU_KEY_AGREEMENT;
    // Without the extension X509_get_key_usage returns all bits set, which would pass the mask, so
    // its presence is tested separately.
    bool has_usage = (X509_get_extension_flags(cert.get()) & EXFLAG_KUSAGE) != 0;
    if (!has_usage || (X509_get_key_usage(cert.get()) & needed) == 0)
        return std::string("the EK certificate's key usage does not allow ") +
               (rsa ? "key encipherment" : "key agreement");

    // With null roots the chain is not checked and certified keeps the value the caller gave it;
    // an empty result alone does not mean a maker's CA vouches for the EK.
    if (roots) {
        std::string fault = chain_fault(cert.get(), *roots);
        if (!fault.empty()) return fault;
        facts.certified = true;
    }
    return {};
}

}  // namespace peer
