// Who may use the console: bearer tokens from a file and client certificates pinned by the SM3
// fingerprint of their public key (as peers are, docs/network.md), each with a role.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace console {

enum class Role { Viewer, Operator };
const char *role_name(Role r);

struct Identity {
    std::string name;
    Role role = Role::Viewer;
    const char *via = "token";  // "token" or "certificate"
};

class Access {
public:
    // Reads the tokens file (lines "ROLE NAME TOKEN"; '#' begins a comment) and the pinned
    // clients ([{"name", "role", "fingerprint"}]). Empty `tokens_file`: no tokens. False with
    // `error` saying which file, line or field is wrong; a tokens file that group or others
    // may read is refused.
    bool load(const std::string &tokens_file, const nlohmann::json &clients, std::string &error);
    bool has_clients() const { return !pins_.empty(); }

    // The identity of an "Authorization: Bearer TOKEN" header value, or none.
    std::optional<Identity> by_token(const std::string &authorization) const;
    // The identity of the client certificate `ssl` was given, or none (no certificate, or one
    // whose key is not pinned; `fingerprint` then holds its fingerprint when there was one).
    std::optional<Identity> by_certificate(SSL *ssl, std::string &fingerprint) const;

    static constexpr size_t kMinTokenLength = 16;
    static constexpr size_t kMaxTokenLength = 256;
    static constexpr size_t kMaxEntries = 1024;

private:
    struct Token {
        std::array<unsigned char, 32> digest;  // SHA-256 of the token: compared in constant time
        Identity who;
    };
    struct Pin {
        std::string fingerprint;  // 64 lower-case hex digits
        Identity who;
    };
    std::vector<Token> tokens_;
    std::vector<Pin> pins_;
};

// The SM3 fingerprint of a DER public key (SubjectPublicKeyInfo) as 64 hex digits.
std::string key_fingerprint(EVP_PKEY *key);

}  // namespace console
