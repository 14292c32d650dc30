// What roots a node's quote key (record_TCM_BANK_KEY_ROOT): the names the registry, the trust
// gate and trustbusctl show, and the look-up the modules make (docs/attestation.md).
#pragma once

#include <cstring>

#include <trustbus/host.h>

#include "peer_kinds.h"

namespace peer {

inline const char *root_name(int root) {
    switch (root) {
    case KEY_ROOT_EK_CA: return "ek_ca";
    case KEY_ROOT_OPERATOR: return "operator";
    case KEY_ROOT_FIRST_USE: return "first_use";
    default: return "-";
    }
}

inline const char *class_name(int key_class) { return key_class == KEY_CLASS_TPM ? "tpm" : "software"; }

// The stored root record of `node` (its enrolled key's, or its offer's), or null.
inline const record_TCM_BANK_KEY_ROOT *stored_root(const BYTE *node, int of_offer) {
    record_TCM_BANK_KEY_ROOT key{};
    std::memcpy(key.node_uuid, node, 32);
    key.of_offer = of_offer;
    BYTE id[32];
    if (memdb_comp_record_uuid(&key, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_KEY_ROOT, id) != 0) return nullptr;
    DB_RECORD *e = memdb_find(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_KEY_ROOT);
    return e ? static_cast<const record_TCM_BANK_KEY_ROOT *>(e->record) : nullptr;
}

// The root of the key `node` has enrolled, when the record is about that very key; null for a
// node with no key, or a root record of another key (a key enrolled before roots were kept, or
// a write that did not complete), which roots nothing.
inline const record_TCM_BANK_KEY_ROOT *enrolled_root(const BYTE *node) {
    DB_RECORD *k = memdb_find_first(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, "node_uuid", node);
    const record_TCM_BANK_KEY_ROOT *r = k ? stored_root(node, KEY_ROOT_OF_ENROLLED) : nullptr;
    if (!r) return nullptr;
    auto key = static_cast<const record_TCM_BANK_QUOTE_KEY *>(k->record);
    BYTE id[32];
    if (calculate_context_sm3(key->key_der, key->key_size, id) != 0 || std::memcmp(id, r->key_id, 32) != 0)
        return nullptr;
    return r;
}

}  // namespace peer
