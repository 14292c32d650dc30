// The quote road's node side as the peer tests drive it: the enrollment offer tcm_quote sends
// when it starts (the quote key the tests enroll), its report on a request's road, and that
// report handed to the verifier.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "peer_kinds.h"
#include "test_node.h"

namespace tbtest {

// Takes the next message the node's modules sent, which must be tcm_quote's offer of its key
// for this node, and gives the key as the verifier enrolls it.
inline std::vector<uint8_t> take_quote_key_offer(trustbus::EmbeddedNode &node) {
    auto sent = node.next_sent(std::chrono::seconds(3));
    EXPECT_TRUE(sent) << "tcm_quote offered no key";
    if (!sent) return {};
    EXPECT_EQ(sent->module, "tcm_quote");
    EXPECT_EQ(message_get_type(sent->msg.get()), DTYPE_TCM_BANK);
    EXPECT_EQ(message_get_subtype(sent->msg.get()), SUBTYPE_TCM_BANK_NODE_ENROLL);
    auto offer = record0<record_TCM_BANK_NODE_ENROLL>(sent->msg);
    if (!offer || offer->key_size <= 0) return {};
    EXPECT_EQ(std::memcmp(offer->node_uuid, node.identity().data(), 32), 0) << "the offer names this node";
    EXPECT_EQ(offer->state, ENROLL_OFFERED);
    return std::vector<uint8_t>(offer->key_der, offer->key_der + offer->key_size);
}

// What tcm_quote sends for "pcrquote PCRS" on the road of a request (issue_quote_nonce): the
// report skeleton it fills, for this node with `nonce`. Empty when nothing came.
inline std::optional<trustbus::SentMessage> quote_on(trustbus::EmbeddedNode &node, const trustbus::OwnedMessage &road,
                                                     const char *pcrs, const uint8_t nonce[32]) {
    void *m = command_on(road, "pcrquote", pcrs);
    record_TCM_PIK_DESC_PCRQUOTE skeleton{};
    std::memcpy(skeleton.nonce, nonce, 32);
    std::memcpy(skeleton.userinfo.node_uuid, node.identity().data(), 32);
    message_add_expand_data(m, 13088, 5, &skeleton);
    EXPECT_TRUE(node.push("tcm_quote", m));
    auto q = node.next_sent(std::chrono::seconds(5));
    EXPECT_TRUE(q) << "no quote came back";
    return q;
}

// What the verifier sends on for the report `quoted` carries, asked as "pcrquote PCRS". Empty
// when nothing came.
inline std::optional<trustbus::SentMessage> verify(trustbus::EmbeddedNode &node, const trustbus::OwnedMessage &quoted,
                                                   const char *pcrs) {
    void *copy = message_create(576, 4, quoted.get());
    record_GENERAL_RETURN_STRING cmd{const_cast<char *>("pcrquote"), const_cast<char *>(pcrs)};
    message_add_record(copy, &cmd);
    EXPECT_TRUE(node.push("quote_verifier", copy));
    auto v = node.next_sent(std::chrono::seconds(5));
    EXPECT_TRUE(v) << "the verifier sent nothing on";
    return v;
}

}  // namespace tbtest
