// The server's checks of a node's endorsement: the EK certificate against the TPM makers' roots
// the server is configured with, and against the EK the node presents (docs/attestation.md).
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "peer_kinds.h"
#include "tpm2_form.h"

namespace peer {

// The makers' CA certificates a server trusts EK certificates by: every certificate in one folder
// (PEM files of one or more certificates, or DER files), roots and intermediates alike; a chain
// must end at a self-signed one among them. Read once; used on the loading thread only.
class MakerRoots {
public:
    // Loads every certificate of `dir`; false, with `error` naming the file, when one does not
    // read or the folder holds none.
    bool load(const std::string &dir, std::string &error);
    size_t count() const { return count_; }
    X509_STORE *store() const { return store_.get(); }

private:
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store_{nullptr, X509_STORE_free};
    size_t count_ = 0;
};

// What the checks found out of an endorsement that passed them.
struct EkFacts {
    TPMT_PUBLIC ek{};
    std::string subject, issuer, serial;  // of the certificate, for people
    bool certified = false;               // it chains to one of the makers' roots
};

// Checks, in this order, that the EK is an endorsement key, that the certificate parses, is
// for that very key, is valid now, allows the key's use (key encipherment for RSA, key
// agreement for ECC), and, with `roots`, chains to one of them. Gives why the endorsement is
// refused, naming the check, or an empty text when it passed.
std::string check_endorsement(const record_TCM_BANK_NODE_ENDORSE &e, const MakerRoots *roots, EkFacts &facts);

}  // namespace peer
