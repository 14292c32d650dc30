/*
 * Builds boot event logs and runtime measurement lists byte by byte, and works out the PCR values
 * they lead to. EventLogWriter appends each event to one string and extends its own registers in
 * the same call. ImaListWriter stores entries with their template data and hash, then renders them
 * as text, binary or a PCR 10 value on request. The key functions at the end make signatures that
 * such a list can carry.
 */
#include "measurement_writer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace tbtest {

namespace {

// Other ids throw, so an EventLogWriter given an unsupported bank fails in its constructor,
// through tpm_digest_size.
const EVP_MD *md(uint16_t alg) {
    switch (alg) {
    case 0x0004: return EVP_sha1();
    case 0x000B: return EVP_sha256();
    case 0x000C: return EVP_sha384();
    case 0x0012: return EVP_sm3();
    }
    throw std::invalid_argument("no such algorithm");
}

void le16(std::string &out, uint16_t v) {
    out += char(v & 0xff);
    out += char(v >> 8);
}
void le32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; i++) out += char((v >> (8 * i)) & 0xff);
}

// The old value goes in front: new = H(old || digest). Two extends in the other order give another
// result.
std::string extend(uint16_t alg, const std::string &pcr, const std::string &digest) {
    return tpm_hash(alg, pcr + digest);
}

std::string field(const std::string &bytes) {
    std::string out;
    le32(out, uint32_t(bytes.size()));
    return out + bytes;
}

}  // namespace

std::string tpm_hash(uint16_t alg, const std::string &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md(alg), nullptr);
    return std::string(reinterpret_cast<char *>(out), len);
}

size_t tpm_digest_size(uint16_t alg) { return size_t(EVP_MD_get_size(md(alg))); }

std::string peer_hex(const std::string &raw) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    // The unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes. 0xAF
    // gives "af".
    for (unsigned char c : raw) h += digits[c >> 4], h += digits[c & 15];
    return h;
}

// The SHA-1 form ignores both algorithm lists: it keeps the one bank 0x0004 and writes no header
// event.
EventLogWriter::EventLogWriter(std::vector<uint16_t> algs, bool crypto_agile,
                               std::vector<std::pair<uint16_t, uint16_t>> extra_header_algs)
    : agile_(crypto_agile), algs_(crypto_agile ? algs : std::vector<uint16_t>{0x0004}) {
    for (uint16_t a : algs_) pcrs_[a] = std::vector<std::string>(24, std::string(tpm_digest_size(a), '\0'));
    if (!agile_) return;
    // The header event's signature: 0x53 0x70 0x65 0x63, " ID Event03" and its zero.
    std::string header("\x53\x70\x65\x63 ID Event03", 16);
    le32(header, 0);  // platform class: client
    header += char(0), header += char(2), header += char(0), header += char(2);  // version 2.0, errata 0, UINTN 8 bytes
    // The count has to cover both lists, since no end mark follows the pairs of id and size. The
    // bank 0x000B alone gives 01 00 00 00, then 0B 00 20 00.
    le32(header, uint32_t(algs_.size() + extra_header_algs.size()));
    for (uint16_t a : algs_) le16(header, a), le16(header, uint16_t(tpm_digest_size(a)));
    for (auto [a, size] : extra_header_algs) le16(header, a), le16(header, size);
    header += char(0);  // no vendor information
    // The header event has the SHA-1 layout even in a crypto-agile log: PCR, type, one 20-byte
    // digest, size, data. With one bank and no extras its data is 16 + 4 + 4 + 4 + 4 + 1 = 33
    // bytes.
    le32(bytes_, 0);
    le32(bytes_, 0x3);  // EV_NO_ACTION
    bytes_ += std::string(20, '\0');
    le32(bytes_, uint32_t(header.size()));
    bytes_ += header;
}

void EventLogWriter::add(uint32_t pcr, uint32_t type, const std::string &data) {
    std::map<uint16_t, std::string> d;
    for (uint16_t a : algs_) d[a] = tpm_hash(a, data);
    add_digests(pcr, type, d, data);
}

void EventLogWriter::add_digests(uint32_t pcr, uint32_t type, const std::map<uint16_t, std::string> &digests,
                                 const std::string &data) {
    le32(bytes_, pcr);
    le32(bytes_, type);
    if (agile_) {
        le32(bytes_, uint32_t(digests.size()));
        // Digests go out in the map's order, by ascending id, with no length of their own: a
        // reader needs the sizes from the header.
        for (const auto &[a, d] : digests) le16(bytes_, a), bytes_ += d;
    } else {
        bytes_ += digests.at(0x0004);
    }
    le32(bytes_, uint32_t(data.size()));
    bytes_ += data;
    if (type == 0x3) return;  // EV_NO_ACTION: not extended
    // `pcr` must be below 24 here. A digest for a bank this writer doesn't keep is logged but
    // extends nothing, and a kept bank missing from `digests` holds its old value.
    for (const auto &[a, d] : digests)
        if (pcrs_.count(a)) pcrs_[a][pcr] = extend(a, pcrs_[a][pcr], d);
}

void EventLogWriter::startup_locality(uint8_t locality) {
    std::string data("StartupLocality", 16);
    data += char(locality);
    std::map<uint16_t, std::string> zero;
    for (uint16_t a : algs_) zero[a] = std::string(tpm_digest_size(a), '\0');
    add_digests(0, 0x3, zero, data);
    // This overwrites the last byte of the current value instead of extending it, so call it
    // before the first event that extends PCR 0. Locality 3 leaves zeros ending in 03.
    for (uint16_t a : algs_) pcrs_[a][0].back() = char(locality);
}

ImaListWriter::ImaListWriter(const std::map<uint16_t, std::vector<std::string>> &boot) {
    std::string all;
    // at() throws unless `boot` has a SHA-256 bank with at least ten values.
    for (int i = 0; i <= 9; i++) all += boot.at(0x000B).at(size_t(i));
    ImaWrite agg;
    agg.path = "boot_aggregate";
    agg.file_digest = tpm_hash(0x000B, all);
    add(agg);
}

void ImaListWriter::add(const ImaWrite &e) {
    Written w{e, {}, {}};
    // With a SHA-256 digest and the path "/a", the fields hold 7 + 1 + 32 = 40 bytes and 3 bytes,
    // each behind its 4-byte length.
    w.data = field(e.file_algo + ":" + std::string(1, '\0') + e.file_digest) + field(e.path + std::string(1, '\0'));
    if (e.template_name == "ima-sig") w.data += field(e.signature);
    w.sha1 = e.violation ? std::string(20, '\0') : tpm_hash(0x0004, w.data);
    entries_.push_back(std::move(w));
}

void ImaListWriter::add_file(const std::string &path, const std::string &content) {
    ImaWrite e;
    e.path = path;
    e.file_digest = tpm_hash(0x000B, content);
    add(e);
}

std::string ImaListWriter::ascii(size_t from, size_t to) const {
    auto hex = peer_hex;
    std::string out;
    // `to` is clamped to the list, and a `from` past its end gives an empty string.
    for (size_t i = from; i < std::min(to, entries_.size()); i++) {
        const Written &w = entries_[i];
        out += "10 " + hex(w.sha1) + " " + w.e.template_name + " " + w.e.file_algo + ":" + hex(w.e.file_digest) + " " +
               w.e.path;
        if (w.e.template_name == "ima-sig") out += " " + hex(w.e.signature);
        out += "\n";
    }
    return out;
}

std::string ImaListWriter::binary(size_t from, size_t to) const {
    std::string out;
    for (size_t i = from; i < std::min(to, entries_.size()); i++) {
        const Written &w = entries_[i];
        le32(out, 10);
        out += w.sha1;
        le32(out, uint32_t(w.e.template_name.size()));
        out += w.e.template_name;
        le32(out, uint32_t(w.data.size()));
        out += w.data;
    }
    return out;
}

std::string ImaListWriter::pcr10(uint16_t alg, size_t count) const {
    std::string pcr(tpm_digest_size(alg), '\0');
    for (size_t i = 0; i < std::min(count, entries_.size()); i++) {
        const Written &w = entries_[i];
        // A violation is listed with a zero hash but extends PCR 10 with 0xff bytes, so replaying
        // the listed hash would not give the register. Other entries extend the SHA-1 bank with
        // the listed hash, and another bank with its own hash of the same template data.
        std::string th = w.e.violation ? std::string(tpm_digest_size(alg), '\xff')
                         : alg == 0x0004 ? w.sha1 : tpm_hash(alg, w.data);
        pcr = extend(alg, pcr, th);
    }
    return pcr;
}

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key read_private(const std::string &pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

std::string bio_text(BIO *bio) {
    char *p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    // Copied, because the BIO owns this memory and frees it.
    return std::string(p, size_t(n));
}

}  // namespace

std::string new_private_pem(const std::string &kind) {
    Key key(kind == "rsa" ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio.get());
}

std::string public_pem_of(const std::string &private_pem) {
    Key key = read_private(private_pem);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    return bio_text(bio.get());
}

std::string ima_signature(const std::string &private_pem, const std::string &file_digest) {
    Key key = read_private(private_pem);
    // The key id: the last 4 bytes of SHA-1 over the subjectPublicKey bit string's contents.
    unsigned char *der = nullptr;
    int der_len = i2d_PUBKEY(key.get(), &der);
    // d2i moves the pointer it is given, so it gets a copy and `der` can still be freed.
    const unsigned char *p = der;
    X509_PUBKEY *xpk = d2i_X509_PUBKEY(nullptr, &p, der_len);
    const unsigned char *pk = nullptr;
    int pk_len = 0;
    X509_PUBKEY_get0_param(nullptr, &pk, &pk_len, nullptr, xpk);
    // `pk` points into `xpk`, so the hash must come before the free. SHA-1 gives 20 bytes, and
    // substr(16) keeps the last four.
    std::string id = tpm_hash(0x0004, std::string(reinterpret_cast<const char *>(pk), size_t(pk_len))).substr(16);
    X509_PUBKEY_free(xpk);
    OPENSSL_free(der);

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    size_t len = 0;
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    auto digest = reinterpret_cast<const unsigned char *>(file_digest.data());
    // A null buffer asks for the largest possible size. An ECDSA signature can be shorter, so the
    // length from the second call trims the string. The digest is signed as it stands, not hashed
    // again, and must be 32 bytes long.
    EVP_PKEY_sign(ctx.get(), nullptr, &len, digest, file_digest.size());
    std::string sig(len, '\0');
    EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len, digest, file_digest.size());
    sig.resize(len);
    std::string out;
    out += char(3), out += char(2), out += char(4);  // type, version, the kernel's number for SHA-256
    out += id;
    // High byte first, unlike the list's own lengths: a 256-byte RSA signature gives 01 00.
    out += char(len >> 8), out += char(len & 0xff);
    return out + sig;
}

}  // namespace tbtest
