// Webhooks on real trustbusd processes: every standing change and revocation reaches the
// operator's receiver as JSON signed with the HMAC key, in order, at least once, through a
// receiver that refuses for a while and a server restart in between.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <fstream>
#include <map>

#include "demo_fleet.h"
#include "webhook_receiver.h"

using namespace tbtest;
using nlohmann::json;

namespace {

const std::string kKey = "an HMAC key of the operator's, 44 bytes long";

std::string hmac_hex(const std::string &body) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha256(), kKey.data(), int(kKey.size()), reinterpret_cast<const unsigned char *>(body.data()),
         body.size(), mac, &len);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; i++) out += {digits[mac[i] >> 4], digits[mac[i] & 15]};
    return out;
}

}  // namespace

class WebhookTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fleet.lay_out(
            {{"accept", "first_use"}, {"period_s", 3600}, {"stale_after_s", 3600}, {"answer_timeout_s", 30}},
            {{"webhook",
              {{"targets", {{{"url", "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hooks"}}}},
               {"hmac_key", "server/webhook.key"}, {"queue", "server/webhooks"}, {"retry_min_ms", 50},
               {"retry_max_ms", 400}, {"timeout_ms", 2000}, {"max_queue", max_queue()}}}}));
        std::ofstream(dir.file("demo/server/webhook.key")) << kKey << "\n";
        ASSERT_TRUE(fleet.start_all());
    }
    virtual int max_queue() const { return 10000; }
    // Every accepted event, by its sequence number, checked against its signature first.
    std::map<uint64_t, json> accepted_events() {
        std::map<uint64_t, json> by_seq;
        for (const Delivery &d : receiver.deliveries()) {
            EXPECT_EQ(d.signature, "sha256=" + hmac_hex(d.body)) << d.body;
            json e = json::parse(d.body, nullptr, false);
            if (!e.is_object()) {
                ADD_FAILURE() << "not JSON: " << d.body;
                continue;
            }
            if (d.accepted) by_seq[e["seq"]] = e;
        }
        return by_seq;
    }
    bool has_event(const std::map<uint64_t, json> &events, const char *type, const char *standing, uint64_t after = 0) {
        std::string node = fleet.fingerprint("client-1");
        for (const auto &[seq, e] : events)
            if (seq > after && e["type"] == type && e["standing"] == standing && e["address"] == node) return true;
        return false;
    }

    TempDir dir;
    WebhookReceiver receiver;
    DemoFleet fleet{dir};
};

TEST_F(WebhookTest, ChangesAreDeliveredSignedInOrderAcrossRefusalsAndARestart) {
    ASSERT_TRUE(wait_until([&] { return has_event(accepted_events(), "standing", "good"); }));
    uint64_t before = accepted_events().rbegin()->first;

    // The receiver refuses; the failing node's change and revocation wait on the server's disk,
    // are tried again, and survive the server's restart.
    receiver.refuse(true);
    EXPECT_EQ(fleet.quote("tamper"), 5);
    ASSERT_TRUE(wait_until([&] { return receiver.deliveries().size() >= accepted_events().size() + 3; }))
        << "tried more than once while refused";
    EXPECT_TRUE(fleet.cluster().wait_for_text("server", "error.log", "webhook: delivery to http://127.0.0.1:"));
    ASSERT_GE(fleet.cluster().stop("server"), 0);
    std::string queue = dir.file("demo/server/webhooks");
    size_t waiting = 0;
    for (const auto &sub : std::filesystem::directory_iterator(queue))
        if (sub.is_directory())
            for (const auto &f : std::filesystem::directory_iterator(sub)) waiting += f.path().extension() == ".json";
    EXPECT_GE(waiting, 2u) << "the standing change and the revocation are queued on disk";
    fleet.cluster().start("server");
    receiver.refuse(false);

    ASSERT_TRUE(wait_until([&] {
        auto events = accepted_events();
        return has_event(events, "standing", "failing", before) && has_event(events, "revocation", "failing", before);
    }));
    // After the restart, what was queued went first, and the numbering went on.
    auto events = accepted_events();
    uint64_t expected = 1;
    for (const auto &[seq, e] : events) EXPECT_EQ(seq, expected++) << "no event is missing: " << e.dump();
    std::vector<uint64_t> first_seen;
    for (const Delivery &d : receiver.deliveries())
        if (d.accepted) {
            uint64_t seq = json::parse(d.body)["seq"];
            if (std::find(first_seen.begin(), first_seen.end(), seq) == first_seen.end()) first_seen.push_back(seq);
        }
    EXPECT_TRUE(std::is_sorted(first_seen.begin(), first_seen.end())) << "delivered in order";
    for (const auto &[seq, e] : events)
        if (e["type"] == "revocation" && seq > before) {
            EXPECT_EQ(e["cause"], "verdict");
            EXPECT_EQ(e["last_verdict"], 5);
            EXPECT_TRUE(e.contains("signed_off"));
            EXPECT_EQ(e["server"], fleet.cluster().ctl_json("server", "status")["uuid"]);
        }
}

// A queue at its bound drops the new event and counts the drop.
class WebhookBoundTest : public WebhookTest {
protected:
    int max_queue() const override { return 1; }
};

TEST_F(WebhookBoundTest, AFullQueueDropsTheNewEventAndCountsIt) {
    ASSERT_TRUE(wait_until([&] { return accepted_events().size() >= 2; })) << "both nodes' first standing";
    receiver.refuse(true);
    EXPECT_EQ(fleet.quote("tamper"), 5);  // a change and a revocation: one is queued, one dropped
    EXPECT_TRUE(fleet.cluster().wait_for_text("server", "error.log", "dropped: the queue holds 1 events, its bound (1 dropped so far)"));
    receiver.refuse(false);
    ASSERT_TRUE(wait_until([&] { return has_event(accepted_events(), "standing", "failing"); }));
    EXPECT_FALSE(has_event(accepted_events(), "revocation", "failing"));
}
