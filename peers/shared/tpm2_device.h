// A node's TPM 2.0 through TSS2 ESAPI, for the quote peer and the PCR extender.
//
// Every operation opens its own connection through the TCTI loader and closes it when done,
// and leaves no object loaded: swtpm serves one connection at a time and a TPM without a
// resource manager keeps transient objects across connections, so two peers of one node can
// share the TPM. The quote key is the owner hierarchy's primary key of quote_key_template() of
// the kind chosen at open,
// made again by each quote: a primary key is derived from the hierarchy's seed, so the same
// template gives the same key until the owner is cleared. The owner's authorization must be
// empty. See docs/tpm.md.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tpm2_form.h"

namespace peer::tpm2 {

struct Quoted {
    Bytes pcr_values;  // of the quoted PCRs, in the device's bank, 32 bytes each in index order
    Bytes sign_data;   // pack_quote() of the TPM's attestation and signature
};

// What a node offers of its endorsement: its EK's public area and the maker's certificate of it.
struct Endorsement {
    EkKind kind;
    Bytes ek_public;    // pack_public() of the EK
    Bytes certificate;  // DER
    std::string source; // where the certificate was read: an NV index or a file
};

class Device {
public:
    // Opens `tcti` once to read its algorithms, curves and banks and choose the quote key's kind
    // (`wanted`, or the best the TPM offers: SM2, then ECC NIST P-256, then RSA 2048), the bank
    // (SM3 where the TPM has an SM3 bank and SM3, SHA-256 otherwise: swtpm has no SM3) and the
    // signing hash (SM3 for an SM2 key where the TPM has it, SHA-256 otherwise). Null, with
    // `error` said, when the TPM cannot be reached or offers none.
    static std::optional<Device> open(const std::string &tcti, std::optional<QuoteKeyKind> wanted, std::string &error);

    TPMI_ALG_HASH bank() const { return bank_; }
    QuoteKeyKind key_kind() const { return key_kind_; }
    TPMI_ALG_HASH scheme_hash() const { return scheme_hash_; }

    // Each operation has a connection of its own, so any thread may call them; `error` says
    // why one failed. The quote key's public part:
    std::optional<TPM2B_PUBLIC> quote_key(std::string &error) const;
    // Reads PCR `index` (0..23) of the bank.
    bool read_pcr(int index, uint8_t out[32], std::string &error) const;
    // Quotes the PCRs `selection` names (bit i for PCR i, 0..23) with `nonce` as qualifying
    // data; their values are read just before.
    std::optional<Quoted> quote(uint32_t selection, const uint8_t nonce[32], std::string &error) const;
    // Reads the EK certificate from `cert_file` when it is not empty (DER or PEM), otherwise from
    // the NV index of an RSA 2048 EK's certificate, then of an ECC NIST P-256 one's, and makes the
    // EK of the certificate's kind (CreatePrimary under the endorsement hierarchy, whose
    // authorization must be empty). Null, with `error` said, when there is none or it cannot be
    // read.
    std::optional<Endorsement> endorsement(const std::string &cert_file, std::string &error) const;
    // TPM2_ActivateCredential of a credential made for the quote key under the EK of `kind`:
    // the secret it holds, or null with `error` said and `rc` the TPM's response code (or 1 when
    // the failure came before the TPM answered).
    std::optional<Bytes> activate(EkKind kind, const Bytes &blob, const Bytes &secret, std::string &error,
                                  uint32_t &rc) const;
    // Extends PCR `index` with `data` as a TPM event (every bank: H(old || H(data))); at most
    // 1024 bytes, the TPM's bound on event data.
    bool extend(int index, const uint8_t *data, size_t size, std::string &error) const;

private:
    Device(std::string tcti, TPMI_ALG_HASH bank, QuoteKeyKind kind, TPMI_ALG_HASH scheme_hash)
        : tcti_(std::move(tcti)), bank_(bank), key_kind_(kind), scheme_hash_(scheme_hash) {}
    std::string tcti_;
    TPMI_ALG_HASH bank_;
    QuoteKeyKind key_kind_;
    TPMI_ALG_HASH scheme_hash_;
};

// The backend a peer's para chooses: "backend" absent or "software" (the node's software bank
// in the record store), or "tpm2" with the TPM that "tcti" names (a TCTI loader string such
// as "device:/dev/tpmrm0" or "swtpm:path=/run/swtpm/sock") and, with "quote_key", the kind of
// quote key fixed. `error` is set when the para is wrong or the TPM cannot be opened.
struct Backend {
    std::optional<Device> tpm;  // set for "tpm2"
    std::string error;
};
Backend backend_of(const nlohmann::json &para);
// What is wrong with `para`'s "backend" and "tcti", read as backend_of reads them but without
// opening the TPM; "" when nothing is (the modules' <name>_check).
std::string backend_para_problem(const nlohmann::json &para);

}  // namespace peer::tpm2
