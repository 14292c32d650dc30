// Small helpers the outside modules share: their para, the quote's signed data, the PCR bank.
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
#include <module_para.h>
#include <record_kinds.h>

// The table of an outside module: messages of unregistered kinds are dropped, kinds its rules
// do not take pass on unchanged.
#define PEER_FRAME_TABLE(array) {.unregistered = FRAME_DROP, FRAME_RULES(array), .no_match = FRAME_FORWARD}

namespace peer {

using tb_para::para_integer;
using tb_para::para_known;
using tb_para::para_of;
using tb_para::para_path;
using tb_para::para_text;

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

}  // namespace peer

#include <unistd.h>

#include <chrono>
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

// Makes `c` the composite of the PCRs `selection` names (bit i for PCR i), whose values `values`
// holds, 32 bytes each in the order of their indexes (as a TPM's quote digests them).
inline void select_pcrs(TCM_PCR_COMPOSITE &c, UINT32 selection, BYTE *values) {
    c.select.sizeOfSelect = 3;
    std::memset(c.select.pcrSelect, 0, 3);
    UINT32 count = 0;
    for (int i = 0; i < TCM_PCR_COUNT; i++)
        if ((selection >> i) & 1) {
            c.select.pcrSelect[i / 8] |= BYTE(1u << (i % 8));
            count++;
        }
    c.valueSize = count * 32;
    c.pcrValue = values;
}

inline int pcr_count(UINT32 selection) { return __builtin_popcount(selection & ((1u << TCM_PCR_COUNT) - 1)); }

// Makes `c` the composite of PCR `index` (0..23) alone, whose 32-byte value `value` holds.
inline void select_one_pcr(TCM_PCR_COMPOSITE &c, int index, BYTE *value) { select_pcrs(c, UINT32(1) << index, value); }

// The lowest PCR of a selection (bit i for PCR i), -1 for none: what one-PCR quotes are about.
inline int first_pcr(UINT32 selection) {
    for (int i = 0; i < TCM_PCR_COUNT; i++)
        if ((selection >> i) & 1) return i;
    return -1;
}

// The store identifier of the quote request a road made (record_TCM_BANK_QUOTE_REQUEST).
inline bool quote_request_id(const BYTE road[32], BYTE id[32]) {
    record_TCM_BANK_QUOTE_REQUEST key{};
    std::memcpy(key.road, road, 32);
    return memdb_comp_record_uuid(&key, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST, id) == 0;
}

// The store identifier of the PCR value registered for a node and PCR (25360, 6).
inline bool registered_pcr_id(const BYTE node[32], int pcr, BYTE id[32]) {
    record_INTEGRITY_COLLECT_PCR_MEASURE key{};
    std::memcpy(key.node_uuid, node, 32);
    key.pcr_index = pcr;
    return memdb_comp_record_uuid(&key, DTYPE_INTEGRITY_COLLECT, SUBTYPE_INTEGRITY_COLLECT_PCR_MEASURE, id) == 0;
}

// What a quote road's message carries at its end: the "pcrquote" command, the PCR verdict, the
// verifier's result and the server's request it answers; each null when absent (cmd too when
// the message is not a "pcrquote").
struct QuoteEnd {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    record_SYSTEM_ENTITY_PCR *verdict = nullptr;
    record_TCM_KEY_DESC_VERIFY_DESC *result = nullptr;
    record_TCM_BANK_QUOTE_REQUEST *request = nullptr;
};

template <typename T>
T *expansion_of(void *msg, int type, int subtype) {
    MSG_EXPAND *x = nullptr;
    message_get_define_expand(msg, &x, type, subtype);
    return x ? static_cast<T *>(x->expand) : nullptr;
}

inline QuoteEnd quote_end_of(void *msg) {
    QuoteEnd q;
    message_get_record(msg, reinterpret_cast<void **>(&q.cmd), 0);
    if (q.cmd && (!q.cmd->name || Strcmp(q.cmd->name, "pcrquote") != 0)) q.cmd = nullptr;
    q.verdict = expansion_of<record_SYSTEM_ENTITY_PCR>(msg, DTYPE_SYSTEM_ENTITY, SUBTYPE_SYSTEM_ENTITY_PCR);
    q.result = expansion_of<record_TCM_KEY_DESC_VERIFY_DESC>(msg, DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_VERIFY_DESC);
    q.request = expansion_of<record_TCM_BANK_QUOTE_REQUEST>(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_REQUEST);
    return q;
}

// The next message for a module with work on a schedule: waits until `deadline` (for good at
// time_point::max()); *msg null when none came by then. The receive loop's pause comes first.
template <typename Clock>
int receive_until(void *sub_proc, void **msg, typename Clock::time_point deadline) {
    *msg = nullptr;
    if (time_val.tv_usec > 0) usleep(useconds_t(time_val.tv_usec));
    if (deadline == Clock::time_point::max()) return ex_module_recvmsg(sub_proc, msg);
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
    return ex_module_recvmsg_wait(sub_proc, msg, long(left > 0 ? left : 0));
}

// The PCRs a "pcrquote" command's text names (bit i for PCR i): one index ("8") or a list of
// indexes and ranges ("0-7,10"), each 0..23, up to the end or a ':'. 0 when it names none, or
// anything in it is not such a list.
inline UINT32 pcr_selection_of(const char *text) {
    if (!text || !*text) return 0;
    UINT32 bits = 0;
    const char *c = text;
    auto number = [&c](int &out) {
        if (*c < '0' || *c > '9') return false;
        long n = 0;
        for (; *c >= '0' && *c <= '9'; c++)
            if ((n = n * 10 + (*c - '0')) >= TCM_PCR_COUNT) return false;
        out = int(n);
        return true;
    };
    for (;;) {
        int low = 0, high = 0;
        if (!number(low)) return 0;
        high = low;
        if (*c == '-' && (++c, !number(high) || high < low)) return 0;
        for (int i = low; i <= high; i++) bits |= UINT32(1) << i;
        if (*c == ',') {
            c++;
            continue;
        }
        return *c == '\0' || *c == ':' ? bits : 0;
    }
}

// A selection as people write it: "pcr 8" for one PCR, "pcrs 0-7,10" for several.
inline std::string pcr_selection_text(UINT32 selection) {
    std::string list;
    for (int i = 0; i < TCM_PCR_COUNT;) {
        if (!((selection >> i) & 1)) {
            i++;
            continue;
        }
        int j = i;
        while (j + 1 < TCM_PCR_COUNT && ((selection >> (j + 1)) & 1)) j++;
        if (!list.empty()) list += ",";
        list += std::to_string(i);
        if (j > i) list += "-" + std::to_string(j);
        i = j + 1;
    }
    return (pcr_count(selection) == 1 ? "pcr " : "pcrs ") + list;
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
