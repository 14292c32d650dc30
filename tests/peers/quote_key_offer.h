// The enrollment offer tcm_quote sends when it starts: the quote key the tests enroll.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace tbtest
