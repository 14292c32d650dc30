/*
 * Decides who a caller is from a bearer token or a client certificate. load turns the tokens file
 * into digests and the clients array into key fingerprints, checking an entry before keeping it;
 * by_token and by_certificate hash what a caller brings in the same way and look for an equal
 * entry. The lookups take no lock and change nothing in the object, so load must have finished
 * before other threads call them.
 */
#include "access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <trustbus/host.h>

#include <hex_text.h>

namespace console {

namespace {

std::array<unsigned char, 32> sha256(const std::string &text) {
    std::array<unsigned char, 32> d{};
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

bool parse_role(const std::string &word, Role &out) {
    if (word == "viewer") out = Role::Viewer;
    else if (word == "operator") out = Role::Operator;
    else return false;
    return true;
}

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
bool good_name(const std::string &name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '@') return false;
    return true;
}

bool good_token(const std::string &t) {
    if (t.size() < Access::kMinTokenLength || t.size() > Access::kMaxTokenLength) return false;
    for (char c : t)
        if (c <= ' ' || c > '~') return false;
    return true;
}

}  // namespace

const char *role_name(Role r) { return r == Role::Operator ? "operator" : "viewer"; }

// Gives an empty text for a null key or when encoding or hashing fails, so callers must not treat
// the result as a fingerprint without testing it. i2d_PUBKEY allocates the buffer because der
// starts null, and OPENSSL_free accepts it even if it stayed null.
std::string key_fingerprint(EVP_PKEY *key) {
    unsigned char *der = nullptr;
    int n = key ? i2d_PUBKEY(key, &der) : 0;
    BYTE digest[32] = {};
    bool ok = n > 0 && calculate_context_sm3(der, n, digest) == 0;
    OPENSSL_free(der);
    return ok ? hex_text(digest, 32) : std::string();
}

// `error` must be empty on entry, since the loops test it to see whether an entry failed. Entries
// are appended, and those read before a failure stay, so an object whose load returned false is
// not to be used.
bool Access::load(const std::string &tokens_file, const nlohmann::json &clients, std::string &error) {
    if (!tokens_file.empty()) {
        struct stat st {};
        if (stat(tokens_file.c_str(), &st) != 0) {
            error = tokens_file + ": cannot be read";
            return false;
        }
        // Any permission bit of group or others refuses the file, not just reading: 0640 leaves
        // 040 and fails, while 0600 and 0400 leave 0.
        if (st.st_mode & 077) {
            error = tokens_file + ": group or others may read it (chmod 600)";
            return false;
        }
        std::ifstream in(tokens_file);
        std::string line;
        for (int number = 1; std::getline(in, line); number++) {
            // Cuts at the first '#' wherever it stands, so a token cannot contain one. A line left
            // blank is skipped below but still counted, which keeps the line numbers in errors
            // right.
            if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
            std::istringstream words(line);
            std::string role, name, token, more;
            if (!(words >> role)) continue;
            Token t;
            std::string where = tokens_file + ":" + std::to_string(number) + ": ";
            if (!(words >> name >> token) || (words >> more)) error = where + "expected ROLE NAME TOKEN";
            else if (!parse_role(role, t.who.role)) error = where + "role '" + role + "': expected viewer or operator";
            else if (!good_name(name)) error = where + "name '" + name + "': letters, digits and -_.@, 1 to 64";
            else if (!good_token(token))
                error = where + "the token needs 16 to 256 printable characters without blanks";
            if (!error.empty()) return false;
            t.who.name = name;
            t.digest = sha256(token);
            // Equal digests mean the same token, which would leave open whose identity it gives; a
            // repeated name would blur two callers in the audit journal.
            for (const Token &o : tokens_)
                if (o.digest == t.digest || o.who.name == name) error = where + "token or name '" + name + "' given twice";
            // Tested before the entry is added: the 1024th token still fits and the 1025th is
            // refused.
            if (tokens_.size() >= kMaxEntries) error = where + "more than " + std::to_string(kMaxEntries) + " tokens";
            if (!error.empty()) return false;
            tokens_.push_back(t);
        }
    }
    if (!clients.is_array()) {
        error = "para field 'clients': expected an array of {name, role, fingerprint}";
        return false;
    }
    for (size_t i = 0; i < clients.size(); i++) {
        const nlohmann::json &c = clients[i];
        std::string where = "para field 'clients[" + std::to_string(i) + "]': ";
        Pin p;
        std::string raw;
        // Each contains test must precede its [] access, because c is const and nlohmann's const
        // operator[] requires the key to exist.
        if (!c.is_object() || !c.contains("name") || !c["name"].is_string() || !good_name(c["name"]))
            error = where + "'name': letters, digits and -_.@, 1 to 64";
        else if (!c.contains("role") || !c["role"].is_string() || !parse_role(c["role"], p.who.role))
            error = where + "'role': expected viewer or operator";
        else if (!c.contains("fingerprint") || !c["fingerprint"].is_string() ||
                 c["fingerprint"].get<std::string>().size() != 64 || !hex_bytes(c["fingerprint"], raw))
            error = where + "'fingerprint': expected 64 hex digits (SM3 of the client's public key)";
        if (!error.empty()) return false;
        p.who.name = c["name"];
        p.who.via = "certificate";
        // Written back through hex_text, as key_fingerprint does, so that both sides of the later
        // text comparison are spelled alike whatever case the configuration used.
        p.fingerprint = hex_text(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
        pins_.push_back(p);
    }
    return true;
}

std::optional<Identity> Access::by_token(const std::string &authorization) const {
    static const std::string kScheme = "Bearer ";
    // The scheme is matched without regard to case, so "bearer " works too. The upper bound, 7 +
    // 256 = 263 characters, keeps an oversized header from being copied and hashed. Everything
    // after the one blank counts as the token, so an extra blank gives another digest and no
    // match.
    if (authorization.size() <= kScheme.size() || authorization.size() > kScheme.size() + kMaxTokenLength ||
        strncasecmp(authorization.c_str(), kScheme.c_str(), kScheme.size()) != 0)
        return std::nullopt;
    auto digest = sha256(authorization.substr(kScheme.size()));
    const Token *found = nullptr;
    for (const Token &t : tokens_)  // every entry looked at, so the time says nothing of which
        if (CRYPTO_memcmp(t.digest.data(), digest.data(), digest.size()) == 0) found = &t;
    if (!found) return std::nullopt;
    return found->who;
}

std::optional<Identity> Access::by_certificate(SSL *ssl, std::string &fingerprint) const {
    fingerprint.clear();
    X509 *cert = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
    if (!cert) return std::nullopt;
    // X509_get0_pubkey lends a key that belongs to the certificate, so the fingerprint is taken
    // before X509_free releases the reference obtained above.
    fingerprint = key_fingerprint(X509_get0_pubkey(cert));
    X509_free(cert);
    // Only the key is compared; the certificate's subject and issuer play no part here. An empty
    // fingerprint, from a key that could not be hashed, matches nothing. If two pins share a
    // fingerprint, the earlier one gives the identity.
    for (const Pin &p : pins_)
        if (!fingerprint.empty() && p.fingerprint == fingerprint) return p.who;
    return std::nullopt;
}

}  // namespace console
