// Small helpers the outside modules share: their para, the quote's signed data, SM2 keys.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <trustbus/host.h>

#include <closest_name.h>
#include <record_kinds.h>

namespace peer {

// The module's para (a JSON object with "base_dir"); empty when none was given.
inline nlohmann::json para_of(void *para) {
    if (!para) return nlohmann::json::object();
    try {
        return nlohmann::json::parse(static_cast<const char *>(para));
    } catch (...) {
        return nlohmann::json::object();
    }
}

// True when `p` holds only fields the module knows ("base_dir" is the host's own); otherwise
// one error line names the first unknown field and the known name closest to it.
inline bool para_known(const nlohmann::json &p, const char *module,
                       std::vector<std::string> known) {
    for (auto it = p.begin(); it != p.end(); ++it) {
        if (it.key() == "base_dir" ||
            std::find(known.begin(), known.end(), it.key()) != known.end())
            continue;
        print_velkerr("%s: para field '%s': unknown field%s", module, it.key().c_str(),
                      closest_name_hint(it.key(), known).c_str());
        return false;
    }
    return true;
}

// The integer field `key` of the para, from `min` to `max`, or `fallback` when absent. False,
// with an error line naming the field, for anything else.
inline bool para_integer(const nlohmann::json &p, const char *module, const char *key,
                         long long min, long long max, long long fallback, long long &out) {
    out = fallback;
    if (!p.contains(key)) return true;
    const nlohmann::json &v = p[key];
    bool fits = v.is_number_integer() &&
                (v.is_number_unsigned() ? v.get<unsigned long long>() <= (unsigned long long)max
                                        : v.get<long long>() >= min && v.get<long long>() <= max);
    if (!fits) {
        print_velkerr("%s: para field '%s': %s: expected an integer from %lld to %lld", module, key,
                      v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), min,
                      max);
        return false;
    }
    out = v.get<long long>();
    return true;
}

// The text field `key` of the para, or `fallback` when absent. False, with an error line, when
// it is not a non-empty text.
inline bool para_text(const nlohmann::json &p, const char *module, const char *key,
                      const char *fallback, std::string &out) {
    out = fallback;
    if (!p.contains(key)) return true;
    if (!p[key].is_string() || p[key].get_ref<const std::string &>().empty()) {
        print_velkerr("%s: para field '%s': expected a non-empty text", module, key);
        return false;
    }
    out = p[key].get<std::string>();
    return true;
}

// A path from the para, relative to the node configuration's folder.
inline std::string para_path(const nlohmann::json &p, const char *key, const char *fallback) {
    std::string v = p.value(key, std::string(fallback));
    if (std::filesystem::path(v).is_absolute()) return v;
    return (std::filesystem::path(p.value("base_dir", std::string("."))) / v).lexically_normal().string();
}

// What a quote signature covers: the node, the selection, the composite and the nonce.
inline std::string quote_signed_data(const record_TCM_PIK_DESC_PCRQUOTE &q) {
    std::string d = "trustbus-quote-v1";
    d.append(reinterpret_cast<const char *>(q.userinfo.node_uuid), 32);
    const TCM_PCR_COMPOSITE &c = q.pcrComp;
    UINT16 size_of_select = c.select.sizeOfSelect;
    UINT32 value_size = c.valueSize;
    d.append(reinterpret_cast<const char *>(&size_of_select), 2);
    d.append(reinterpret_cast<const char *>(c.select.pcrSelect), 3);
    d.append(reinterpret_cast<const char *>(&value_size), 4);
    if (c.pcrValue) d.append(reinterpret_cast<const char *>(c.pcrValue), value_size);
    d.append(reinterpret_cast<const char *>(q.nonce), 32);
    return d;
}

inline bool sm2_verify(const BYTE *der, int der_len, const std::string &data, const BYTE *sig, int sig_len) {
    if (!der || der_len <= 0 || !sig || sig_len <= 0) return false;
    const unsigned char *p = der;
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, der_len);
    if (!key) return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit_ex(ctx, nullptr, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestVerify(ctx, sig, size_t(sig_len), reinterpret_cast<const unsigned char *>(data.data()),
                               data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace peer

#include <cstring>

#include <trustbus/host.h>

#include <hex_text.h>

#include "peer_kinds.h"

namespace peer {

// The bank's value of PCR `index` (32 zero bytes until first extended).
inline void bank_read(int index, BYTE out[32]) {
    std::memset(out, 0, 32);
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_PCR_VALUE, "pcr_index", &index);
    if (e) std::memcpy(out, static_cast<record_TCM_BANK_PCR_VALUE *>(e->record)->pcr_value, 32);
}

inline bool bank_write(int index, const BYTE value[32]) {
    record_TCM_BANK_PCR_VALUE rec{};
    rec.pcr_index = index;
    std::memcpy(rec.pcr_value, value, 32);
    return memdb_store(&rec, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_PCR_VALUE, nullptr) != nullptr;
}

inline std::string hex(const BYTE *p, size_t n) { return hex_text(p, n); }

// Makes `c` the composite of PCR `index` (0..23) alone, whose 32-byte value `value` holds.
inline void select_one_pcr(TCM_PCR_COMPOSITE &c, int index, BYTE *value) {
    c.select.sizeOfSelect = 3;
    std::memset(c.select.pcrSelect, 0, 3);
    c.select.pcrSelect[index / 8] = BYTE(1u << (index % 8));
    c.valueSize = 32;
    c.pcrValue = value;
}

// The PCR index a "pcrquote" or "pcrwrite" command names, or -1 when it names none of 0..23.
inline int pcr_index_of(const char *text) {
    if (!text || !*text) return -1;
    for (const char *c = text; *c && *c != ':'; c++)
        if (*c < '0' || *c > '9') return -1;
    int index = Atoi(text, 16);
    return index >= 0 && index < TCM_PCR_COUNT ? index : -1;
}

}  // namespace peer
