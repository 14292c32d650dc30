/*
 * Tests whether a node's quote key and its EK sit in one TPM, by a secret that comes back only if
 * they do. send_credential wraps a fresh secret for the EK and the quote key's name, stores a
 * challenge record and then sends the wrapped secret. judge_answer finds that record by node,
 * matches the answer to it and takes it out before judging. sweep_credentials takes out the
 * records whose deadline has passed. The three share no state but the record store.
 */
#include "credential.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "peer_support.h"
#include "tpm2_crypto.h"

namespace peer {
namespace {

// The id comes from a zeroed record with just the node's uuid filled in, so a lookup needs no
// road, secret or other stored field.
bool challenge_id(const BYTE *node, BYTE id[32]) {
    record_TCM_BANK_CHALLENGE key{};
    std::memcpy(key.node_uuid, node, 32);
    return memdb_comp_record_uuid(&key, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_CHALLENGE, id) == 0;
}

// The credential message: the offer's road, without the endorsement the offer brought.
int send(void *sub_proc, void *offer_msg, const tpm2::Credential &c) {
    auto rec = static_cast<record_TCM_BANK_CREDENTIAL *>(Talloc0(sizeof(record_TCM_BANK_CREDENTIAL)));
    void *msg = rec ? message_create(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_CREDENTIAL, offer_msg) : nullptr;
    if (!msg) return TB_ENOMEM;
    // The new message inherits the offer's expands, so this removes endorsements until none is
    // found; e is reset each round so that an old pointer cannot keep the loop going.
    for (MSG_EXPAND *e = nullptr;
         message_remove_expand(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENDORSE, &e) >= 0 && e; e = nullptr) {
    }
    rec->blob_size = int(c.blob.size());
    // Borrowed, so c must live until message_add_record has made its copy.
    rec->credential_blob = const_cast<BYTE *>(c.blob.data());
    rec->secret_size = int(c.secret.size());
    rec->encrypted_secret = const_cast<BYTE *>(c.secret.data());
    message_add_record(msg, rec);  // copied
    return ex_module_sendmsg(sub_proc, msg);
}

}  // namespace

std::string send_credential(void *sub_proc, void *offer_msg, const record_TCM_BANK_NODE_ENROLL &offer,
                            const EkFacts &facts, uint32_t lifetime_s) {
    auto key = tpm2::unpack_public(offer.key_der, size_t(offer.key_size));
    // The credential is bound to this name, a digest over the key's public area: a TPM releases
    // the secret only for a loaded key of the same name.
    auto name = key ? tpm2::name_of(key->publicArea) : std::nullopt;
    if (!name) return "the quote key has no name the server can compute";
    record_TCM_BANK_CHALLENGE rec{};
    std::memcpy(rec.node_uuid, offer.node_uuid, 32);
    std::memcpy(rec.address, offer.address, 32);
    // The road is kept in the record because judge_answer compares it with the road of the answer.
    if (message_get_road(offer_msg, rec.road) != 0 || RAND_bytes(rec.secret, sizeof rec.secret) != 1)
        return "no road or no random secret for the credential";
    std::string error;
    auto credential = tpm2::make_credential(facts.ek, *name, rec.secret, sizeof rec.secret, error);
    if (!credential) return "the credential could not be made: " + error;
    rec.issued_at = uint32_t(std::time(nullptr));
    rec.deadline = rec.issued_at + lifetime_s;
    rec.certified = facts.certified;
    rec.key_size = offer.key_size;
    // The key and the EK texts are borrowed from offer and facts; rec owns none of them.
    rec.key = offer.key_der;
    rec.ek_subject = const_cast<char *>(facts.subject.c_str());
    rec.ek_issuer = const_cast<char *>(facts.issuer.c_str());
    rec.ek_serial = const_cast<char *>(facts.serial.c_str());
    // Stored before it goes out: an answer is judged only against what the store holds.
    bool stored = memdb_store(&rec, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_CHALLENGE, nullptr) != nullptr;
    // Wiped before stored is looked at, so neither outcome leaves the secret in this frame.
    OPENSSL_cleanse(rec.secret, sizeof rec.secret);
    if (!stored) return "the server's record of the credential could not be stored";
    if (send(sub_proc, offer_msg, *credential) < 0) return "the credential could not be sent";
    return {};
}

std::string judge_answer(void *msg, const record_TCM_BANK_ACTIVATION &answer, record_TCM_BANK_CHALLENGE &taken,
                         bool &open) {
    open = false;
    BYTE id[32], road[32];
    const BYTE *sender = message_get_sender(msg);
    // A lookup only: an answer with the wrong road or sender returns below with the record still
    // in the store, so it cannot spend the node's credential.
    DB_RECORD *e = challenge_id(answer.node_uuid, id) ? memdb_find(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_CHALLENGE)
                                                      : nullptr;
    auto rec = e ? static_cast<const record_TCM_BANK_CHALLENGE *>(e->record) : nullptr;
    if (!rec || !sender || message_get_road(msg, road) != 0) return "the node has no open credential";
    if (std::memcmp(rec->road, road, 32) != 0) return "it answers another credential than the node's open one";
    if (std::memcmp(rec->address, sender, 32) != 0) return "it comes from another peer than the offer";
    // Taken before it is judged: whatever the answer, the credential is spent.
    e = memdb_take(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_CHALLENGE);
    if (!e) return "the node's credential was answered already";
    open = true;
    // A shallow copy: the secret is copied by value, but the key and text pointers still lead into
    // the taken record.
    taken = *static_cast<const record_TCM_BANK_CHALLENGE *>(e->record);
    uint32_t now = uint32_t(std::time(nullptr));
    // The signed difference survives a wrap of the 32-bit clock. With deadline 1000, now 1005
    // gives 5 and is late, 1000 gives 0 and is in time, and 990 gives -10.
    if (int32_t(now - taken.deadline) > 0)
        return "the answer came " + std::to_string(now - taken.deadline) + " s after the credential's deadline";
    if (answer.result != 0) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%x", unsigned(answer.result));
        return std::string("the node's TPM could not activate the credential (response ") + code +
               "): the quote key and the EK are not in one TPM";
    }
    // Compared in constant time, so the duration does not tell how many leading bytes match.
    if (CRYPTO_memcmp(answer.secret, taken.secret, sizeof answer.secret) != 0)
        return "the secret it gives back is not the credential's";
    return {};
}

uint32_t sweep_credentials(uint32_t now, std::vector<record_TCM_BANK_CHALLENGE> &expired) {
    // Nodes are noted first and taken after the walk, so the store is not changed under its own
    // iteration.
    std::vector<std::array<BYTE, 32>> gone;
    uint32_t earliest = 0;
    for (auto *r = static_cast<record_TCM_BANK_CHALLENGE *>(memdb_get_first_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_CHALLENGE));
         r; r = static_cast<record_TCM_BANK_CHALLENGE *>(memdb_get_next_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_CHALLENGE))) {
        // With now 100 and deadlines 90, 150 and 120, the first is noted as gone, earliest becomes
        // 150 and then 120, and 120 is returned. A deadline equal to now still counts as open.
        if (int32_t(now - r->deadline) > 0) {
            std::array<BYTE, 32> node;
            std::memcpy(node.data(), r->node_uuid, 32);
            gone.push_back(node);
        } else if (!earliest || int32_t(r->deadline - earliest) < 0) {
            earliest = r->deadline;
        }
    }
    for (const auto &node : gone) {
        BYTE id[32];
        DB_RECORD *e = challenge_id(node.data(), id) ? memdb_take(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_CHALLENGE) : nullptr;
        if (e) expired.push_back(*static_cast<const record_TCM_BANK_CHALLENGE *>(e->record));
    }
    return earliest;
}

}  // namespace peer
