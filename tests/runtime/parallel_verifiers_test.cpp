// The sign-on verifier and the quote verifier with several instances of their handler on one
// queue, in the real runtime: concurrent sign-ons of distinct users each get their own answer,
// a nonce raced by two reports is accepted once, failures are counted however they interleave,
// and the verifier's bounded key cache verifies each node with its own key.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <password_hash.h>

#include "peer_kinds.h"
#include "peer_support.h"
#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

constexpr int kInstances = 8;
constexpr auto kWait = 30s;  // generous: sanitizer builds are slow

// The node `plan` makes, with `module` running `kInstances` instances of its handler.
std::unique_ptr<trustbus::EmbeddedNode> parallel_node(NodePlan plan, const TempDir &dir, const std::string &module) {
    plan.parallel[module] = std::to_string(kInstances);
    return make_node(plan, dir);
}

// ------------------------------------------------------------------ sign-on

constexpr const char *kCheapPara = R"("argon2_memory_kib": 64, "argon2_time_cost": 1)";

std::string user_name(int i) { return "user" + std::to_string(i); }
std::string password_of(int i) { return "pw-" + std::to_string(i); }

std::string accounts_seed(int users) {
    std::string seed = R"([{"type": 4112, "subtype": 3, "records": [)";
    for (int i = 0; i < users; i++) {
        BYTE digest[32];
        tb_password::password_digest(password_of(i).c_str(), digest);
        seed += std::string(i ? ", " : "") + R"({"user_name": ")" + user_name(i) + R"(", "passwd": ")" +
                tb_password::hash_digest(digest, {64, 1, 1}) + R"(", "role": 2})";
    }
    return seed + "]}]";
}

// A sign-on request whose address label names the user, so that its reply can be told apart.
void *signon_request(const std::string &user, const std::string &password) {
    record_USER_DEFINE_LOGIN login{};
    login.user_name = const_cast<char *>(user.c_str());
    tb_password::password_digest(password.c_str(), reinterpret_cast<BYTE *>(login.passwd));
    void *m = message_with(4112, 1, &login);
    record_GENERAL_RETURN_UUID label{const_cast<char *>(user.c_str()), {}};
    message_add_expand_data(m, 576, 2, &label);
    return m;
}

// The answers of `count` replies, by the user their label names.
std::map<std::string, int> answers(trustbus::EmbeddedNode &node, int count) {
    std::map<std::string, int> by_user;
    for (int i = 0; i < count; i++) {
        auto reply = node.next_sent(kWait);
        if (!reply) break;
        auto *r = record0<record_USER_DEFINE_RETURN>(reply->msg);
        auto *label = expansion<record_GENERAL_RETURN_UUID>(reply->msg, 576, 2);
        if (r && label && label->name) by_user[label->name] = r->return_code;
    }
    return by_user;
}

int throttle_lines(const trustbus::EmbeddedNode &node, const std::string &text, int *matching) {
    int all = 0;
    *matching = 0;
    for (const auto &l : node.audit_lines())
        if (l.find("throttled") != std::string::npos) {
            all++;
            *matching += l.find(text) != std::string::npos;
        }
    return all;
}

}  // namespace

TEST(ParallelVerifiers, ConcurrentSignOnsOfDistinctUsersEachGetTheirOwnAnswer) {
    constexpr int kUsers = 48;
    TempDir dir;
    NodePlan plan;
    plan.modules = {"signon_verifier"};
    plan.para["signon_verifier"] = std::string("{") + kCheapPara + "}";
    plan.seeds = {accounts_seed(kUsers)};
    auto node = parallel_node(plan, dir, "signon_verifier");
    // Every third user gives a wrong password; each from a sender of its own, so that no
    // throttle is near.
    for (int i = 0; i < kUsers; i++) {
        std::vector<uint8_t> sender = filled(uint8_t(i + 1));
        ASSERT_TRUE(node->push("signon_verifier",
                               signon_request(user_name(i), i % 3 ? password_of(i) : "wrong"), sender.data()));
    }
    auto got = answers(*node, kUsers);
    ASSERT_EQ(got.size(), size_t(kUsers));
    for (int i = 0; i < kUsers; i++) {
        EXPECT_EQ(got[user_name(i)], i % 3 ? SUCCEED : AUTHFAIL) << user_name(i);
        DB_RECORD *e = memdb_find_first(4112, 3, "user_name", user_name(i).c_str());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record)->curr_state, i % 3 ? SUCCEED : 0)
            << user_name(i);
    }
}

// Concurrent failures on one account are each counted, and no more are checked than one after
// another: the hold starts at the failure after the free ones, once, and the right password
// then signs nobody on.
TEST(ParallelVerifiers, ThrottlingCountsEveryFailureUnderConcurrency) {
    constexpr int kFree = 6;
    struct Case {
        const char *what;
        int burst;       // wrong attempts at once, from distinct senders
        int then_wrong;  // wrong attempts after the burst, one at a time
    } cases[] = {
        {"free failures at once, then one more", kFree, 1},
        {"three times the free failures at once", 3 * kFree, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        NodePlan plan;
        plan.modules = {"signon_verifier"};
        plan.para["signon_verifier"] = std::string("{") + kCheapPara + ", \"throttle_account_free_failures\": " +
                                       std::to_string(kFree) + ", \"throttle_base_delay_ms\": 600000}";
        plan.seeds = {accounts_seed(1)};
        auto node = parallel_node(plan, dir, "signon_verifier");
        for (int i = 0; i < c.burst; i++) {
            std::vector<uint8_t> sender = filled(uint8_t(i + 1));
            ASSERT_TRUE(node->push("signon_verifier", signon_request(user_name(0), "wrong"), sender.data()));
        }
        for (int i = 0; i < c.burst; i++) {
            auto reply = node->next_sent(kWait);
            ASSERT_TRUE(reply);
            EXPECT_EQ(record0<record_USER_DEFINE_RETURN>(reply->msg)->return_code, AUTHFAIL);
        }
        for (int i = 0; i < c.then_wrong + 1; i++) {
            bool last = i == c.then_wrong;
            std::vector<uint8_t> sender = filled(0xee);
            ASSERT_TRUE(node->push("signon_verifier",
                                   signon_request(user_name(0), last ? password_of(0) : "wrong"), sender.data()));
            auto reply = node->next_sent(kWait);
            ASSERT_TRUE(reply);
            EXPECT_EQ(record0<record_USER_DEFINE_RETURN>(reply->msg)->return_code, AUTHFAIL)
                << (last ? "the right password, while held" : "wrong");
        }
        int matching = 0;
        EXPECT_EQ(throttle_lines(*node, "account user0 throttled after " + std::to_string(kFree + 1) +
                                            " failed sign-ons: refused for 600000 ms",
                                 &matching),
                  1);
        EXPECT_EQ(matching, 1);
    }
}

// ------------------------------------------------------------------ quotes

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key sm2_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free); }

// Enrolls `key` as the quote key of `node_id`.
void enroll(const uint8_t *node_id, EVP_PKEY *key) {
    unsigned char *der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    ASSERT_GT(len, 0);
    record_TCM_BANK_QUOTE_KEY k{};
    std::memcpy(k.node_uuid, node_id, 32);
    k.key_size = len;
    k.key_der = der;
    EXPECT_NE(memdb_store(&k, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_QUOTE_KEY, nullptr), nullptr);
    OPENSSL_free(der);
}

// The report of PCR 8 of `node_id` on `nonce`, signed by `key`.
struct SignedReport {
    BYTE value[32];
    std::vector<unsigned char> signature;
    record_TCM_PIK_DESC_PCRQUOTE q{};

    SignedReport(const uint8_t *node_id, const uint8_t *nonce, EVP_PKEY *key) {
        std::memset(value, 0x5a, 32);
        std::memcpy(q.userinfo.node_uuid, node_id, 32);
        std::memcpy(q.nonce, nonce, 32);
        peer::select_one_pcr(q.pcrComp, 8, value);
        std::string data = peer::quote_signed_data(q);
        signature.resize(128);
        size_t len = signature.size();
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        bool ok = EVP_DigestSignInit_ex(ctx, nullptr, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_DigestSign(ctx, signature.data(), &len, reinterpret_cast<const unsigned char *>(data.data()),
                                 data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        EXPECT_TRUE(ok);
        signature.resize(len);
        q.signLen = int(len);
        q.signData = signature.data();
    }
    // A "pcrquote" message carrying a copy of the report.
    // On the road its nonce was issued on.
    void *message(const trustbus::OwnedMessage &road) const {
        void *m = command_on(road, "pcrquote", "8");
        message_add_expand_data(m, 13088, 5, const_cast<record_TCM_PIK_DESC_PCRQUOTE *>(&q));
        return m;
    }
    std::string id() const {
        BYTE uuid[32];
        memdb_comp_record_uuid(const_cast<record_TCM_PIK_DESC_PCRQUOTE *>(&q), 13088, 5, uuid);
        return hex(uuid, 32);
    }
};

struct Verdict {
    int result;
    std::string report;  // the report's identifier, hex
};

std::vector<Verdict> verdicts(trustbus::EmbeddedNode &node, int count) {
    std::vector<Verdict> out;
    for (int i = 0; i < count; i++) {
        auto v = node.next_sent(kWait);
        if (!v) break;
        auto *r = expansion<record_TCM_KEY_DESC_VERIFY_DESC>(v->msg, 13056, 3);
        if (r) out.push_back({r->result, hex(r->object_uuid, 32)});
    }
    return out;
}

NodePlan verifier_plan(const std::string &para = "{}") {
    NodePlan plan;
    plan.modules = {"quote_verifier"};
    plan.para["quote_verifier"] = para;
    return plan;
}

}  // namespace

// Two copies of each report race to the verifier's instances: of each pair exactly one takes the
// request (verdict 0), the other finds it answered (verdict 6).
TEST(ParallelVerifiers, ANonceRacedByTwoReportsIsAcceptedOnce) {
    constexpr int kNonces = 64;
    TempDir dir;
    auto node = parallel_node(verifier_plan(), dir, "quote_verifier");
    std::vector<uint8_t> quoted = filled(0x31);
    Key key = sm2_key();
    ASSERT_TRUE(key);
    enroll(quoted.data(), key.get());
    std::vector<void *> pushes;
    for (int i = 0; i < kNonces; i++) {
        uint8_t nonce[32];
        ASSERT_EQ(RAND_bytes(nonce, 32), 1);
        auto road = issue_quote_nonce(*node, "quote_verifier", nonce, quoted.data());
        ASSERT_TRUE(road.get());
        SignedReport report(quoted.data(), nonce, key.get());
        pushes.push_back(report.message(road));
        pushes.push_back(report.message(road));
    }
    for (void *m : pushes) ASSERT_TRUE(node->push("quote_verifier", m, quoted.data()));
    std::map<std::string, std::vector<int>> by_report;
    for (const Verdict &v : verdicts(*node, 2 * kNonces)) by_report[v.report].push_back(v.result);
    ASSERT_EQ(by_report.size(), size_t(kNonces));
    for (auto &[report, results] : by_report) {
        std::sort(results.begin(), results.end());
        EXPECT_EQ(results, (std::vector<int>{0, 6})) << report;
    }
}

// More quoting nodes than the key cache holds, each with its own key, quoting in turn: every
// report verifies with its own node's key, and one signed with another node's key does not.
TEST(ParallelVerifiers, TheBoundedKeyCacheVerifiesEachNodeWithItsOwnKey) {
    constexpr int kNodes = 5, kRounds = 4;
    TempDir dir;
    auto node = parallel_node(verifier_plan(R"({"key_cache_size": 2})"), dir, "quote_verifier");
    std::vector<Key> keys;
    for (int n = 0; n < kNodes; n++) {
        keys.push_back(sm2_key());
        ASSERT_TRUE(keys.back());
        enroll(filled(uint8_t(0x40 + n)).data(), keys.back().get());
    }
    // Each round: every node's own report, and one of node n signed with node n+1's key.
    std::vector<void *> pushes;
    std::map<std::string, int> expected;
    for (int round = 0; round < kRounds; round++)
        for (int n = 0; n < kNodes; n++) {
            std::vector<uint8_t> id = filled(uint8_t(0x40 + n));
            for (bool own : {true, false}) {
                uint8_t nonce[32];
                ASSERT_EQ(RAND_bytes(nonce, 32), 1);
                auto road = issue_quote_nonce(*node, "quote_verifier", nonce, id.data());
                ASSERT_TRUE(road.get());
                SignedReport report(id.data(), nonce, keys[size_t(own ? n : (n + 1) % kNodes)].get());
                expected[report.id()] = own ? 0 : 5;
                pushes.push_back(report.message(road));
            }
        }
    for (void *m : pushes) ASSERT_TRUE(node->push("quote_verifier", m));
    auto got = verdicts(*node, int(pushes.size()));
    ASSERT_EQ(got.size(), pushes.size());
    for (const Verdict &v : got) EXPECT_EQ(v.result, expected.at(v.report)) << v.report;
}
