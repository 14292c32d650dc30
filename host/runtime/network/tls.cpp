/*
 * Makes, loads and presents the node's key and certificate through OpenSSL, and reduces a public
 * key to the id that peers are compared by. The key file is first turned into a TlsIdentity;
 * make_tls_context then opens both files again by the paths kept in it. The handshake accepts
 * whatever certificate arrives, so a connection's peer is known only once the caller has run
 * peer_fingerprint and compared the result.
 */
#include "network/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "crypto/sm3.h"
#include "formats/format.h"
#include "log/log.h"

namespace tb {

// Reports the earliest queued error and then empties the queue, so that what is left of one
// failure does not turn up in the message of a later one.
std::string openssl_error() {
    unsigned long e = ERR_get_error();
    if (!e) return "no OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

namespace {

Uuid fingerprint_of(EVP_PKEY *key) {
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
    unsigned char *der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    Uuid id{};
    if (n > 0) sm3_digest(der, size_t(n), id.data());
    OPENSSL_free(der);
    return id;
}

void make_identity(const std::string &key_file, const std::string &cert_file, const std::string &cn) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(fs::path(key_file).parent_path(), ec);
    EVP_PKEY *key = EVP_EC_gen("prime256v1");
    if (!key) throw ConfigError(key_file + ": cannot make a key pair: " + openssl_error());
    X509 *cert = X509_new();
    // X.509 counts its versions from zero: 2 stands for v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 3650);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // From here `ok` carries the outcome: each step runs only if the one before it succeeded, and
    // the certificate and key are freed on both paths before the throw.
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE *kf = ok ? open_private_file(key_file, false) : nullptr;
    ok = kf && PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (kf) fclose(kf);
    FILE *cf = ok ? open_private_file(cert_file, false) : nullptr;
    ok = cf && PEM_write_X509(cf, cert) == 1;
    if (cf) fclose(cf);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw ConfigError(key_file + ": cannot write the key pair and certificate");
}

}  // namespace

TlsIdentity load_or_make_identity(const std::string &key_file, const std::string &cert_file,
                                  const std::string &common_name) {
    // The key file alone decides: with a key present and no certificate nothing is made, and the
    // gap shows only when make_tls_context loads the certificate.
    if (!std::filesystem::exists(key_file)) make_identity(key_file, cert_file, common_name);
    return load_identity(key_file, cert_file);
}

TlsIdentity load_identity(const std::string &key_file, const std::string &cert_file) {
    if (!std::filesystem::exists(key_file)) throw MissingKey(key_file + ": the node has no key");
    TlsIdentity id{key_file, cert_file, {}};
    FILE *kf = fopen(key_file.c_str(), "r");
    if (!kf) throw ConfigError(key_file + ": key file cannot be read");
    EVP_PKEY *key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    fclose(kf);
    if (!key) throw ConfigError(key_file + ": not a PEM private key: " + openssl_error());
    id.fingerprint = fingerprint_of(key);
    EVP_PKEY_free(key);
    return id;
}

namespace {
// Returning 1 overrides OpenSSL's own verdict on each certificate, without which a self-signed one
// would end the handshake.
int accept_for_pinning(int, X509_STORE_CTX *) { return 1; }
}  // namespace

SSL_CTX *make_tls_context(const TlsIdentity &id, bool server) {
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) throw ConfigError("TLS context: " + openssl_error());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_file(ctx, id.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, id.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        std::string err = openssl_error();
        SSL_CTX_free(ctx);
        throw ConfigError(id.cert_file + ": certificate and key do not load: " + err);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_for_pinning);
    // Idle connections give their record buffers back: many held connections stay cheap.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // The server sends no session tickets, so clients get none to resume with and each connection
    // makes a full handshake.
    if (server) SSL_CTX_set_num_tickets(ctx, 0);
    return ctx;
}

bool peer_fingerprint(SSL *ssl, Uuid &out) {
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return false;
    // The key is borrowed from the certificate, so it must be hashed before X509_free.
    EVP_PKEY *key = X509_get0_pubkey(cert);
    bool ok = key != nullptr;
    if (ok) out = fingerprint_of(key);
    X509_free(cert);
    return ok;
}

}  // namespace tb
