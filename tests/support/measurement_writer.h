// Writers of measurement logs in the firmware's and the kernel's formats, for tests: an event
// log (crypto agile or SHA-1 form) and a runtime measurement list (ASCII or binary), each
// keeping the PCR values its entries extend, per bank, as a TPM would hold them. Written from
// the formats' own descriptions (docs/attestation.md), apart from the parsers they test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tbtest {

// The digest of `data` under TPM algorithm `alg` (0x0004 SHA-1, 0x000B SHA-256, 0x000C
// SHA-384, 0x0012 SM3), raw.
std::string tpm_hash(uint16_t alg, const std::string &data);
size_t tpm_digest_size(uint16_t alg);
// Lower-case hex of raw bytes.
std::string peer_hex(const std::string &raw);

class EventLogWriter {
public:
    // A crypto-agile log carrying the banks `algs` (its header lists them and `extra_header_algs`
    // too: algorithms the header names that no entry carries), or the SHA-1 form.
    explicit EventLogWriter(std::vector<uint16_t> algs = {0x000B}, bool crypto_agile = true,
                            std::vector<std::pair<uint16_t, uint16_t>> extra_header_algs = {});
    // An entry whose digests are each bank's hash of `data`.
    void add(uint32_t pcr, uint32_t type, const std::string &data);
    // An entry with these digests (the data's hash or not, as firmware may measure other bytes).
    void add_digests(uint32_t pcr, uint32_t type, const std::map<uint16_t, std::string> &digests,
                     const std::string &data);
    // An EV_NO_ACTION StartupLocality event: PCR 0 starts at `locality`.
    void startup_locality(uint8_t locality);
    const std::string &bytes() const { return bytes_; }
    // PCR `pcr` of bank `alg` after the entries so far.
    const std::string &pcr(uint16_t alg, uint32_t pcr) const { return pcrs_.at(alg)[pcr]; }
    std::vector<std::string> bank(uint16_t alg) const { return pcrs_.at(alg); }

private:
    bool agile_;
    std::vector<uint16_t> algs_;
    std::map<uint16_t, std::vector<std::string>> pcrs_;
    std::string bytes_;
};

struct ImaWrite {
    std::string path;
    std::string file_algo = "sha256";
    std::string file_digest;    // raw; the file's digest
    std::string template_name = "ima-ng";
    std::string signature;      // raw, ima-sig only
    bool violation = false;
};

class ImaListWriter {
public:
    // The list of a machine whose boot PCRs (0-9 of each bank) are `boot`: its first entry is
    // boot_aggregate over them (SHA-256 over PCRs 0-9 of the SHA-256 bank).
    explicit ImaListWriter(const std::map<uint16_t, std::vector<std::string>> &boot);
    ImaListWriter() = default;  // a list without boot_aggregate
    void add(const ImaWrite &e);
    // A file measured: its SHA-256 digest under `path`.
    void add_file(const std::string &path, const std::string &content);
    size_t size() const { return entries_.size(); }
    // The entries [from, to) in either form.
    std::string ascii(size_t from = 0, size_t to = SIZE_MAX) const;
    std::string binary(size_t from = 0, size_t to = SIZE_MAX) const;
    // PCR 10 of bank `alg` after the first `count` entries.
    std::string pcr10(uint16_t alg, size_t count = SIZE_MAX) const;

private:
    struct Written {
        ImaWrite e;
        std::string data;  // template data
        std::string sha1;  // listed template hash
    };
    std::vector<Written> entries_;
};

// An ima-sig signature (type 3, version 2, the kernel's hash number for SHA-256, the key's id)
// over `file_digest` with an OpenSSL key given as PEM private key, and that key's public PEM.
std::string ima_signature(const std::string &private_pem, const std::string &file_digest);
std::string public_pem_of(const std::string &private_pem);
// A fresh key, PEM: "rsa" (2048) or "ec" (P-256).
std::string new_private_pem(const std::string &kind);

}  // namespace tbtest
