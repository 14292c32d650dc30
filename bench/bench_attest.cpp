// Quote verification on the server: reports judged per second by the real quote_verifier in
// the runtime, on every core as the demo server runs it (nonces issued and bound beforehand, as
// the road does before the report comes back), against bare OpenSSL SM2 verifications per
// second of the same signed data with the same key parsed once, on every core, in one run.
// Three repetitions; median and spread (lowest-highest).
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "peer_kinds.h"
#include "peer_support.h"
#include "support/figures.h"
#include "test_node.h"

using namespace tbtest;
using namespace tbbench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReports = 2000;
const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
constexpr int kRepetitions = 3;

struct Quotes {
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
    std::vector<uint8_t> key;  // the quote key tcm_quote offered, approved on first use
    std::vector<trustbus::OwnedMessage> reports;  // "pcrquote" messages with a signed report
    std::vector<trustbus::OwnedMessage> roads;    // each report's: the road its nonce was issued on
};

// A node with the quote module, the verifier and the registry; `n` reports on fresh nonces,
// each nonce issued by the verifier and bound to this node.
bool prepare(Quotes &q, int n) {
    NodePlan plan;
    plan.modules = {"tcm_quote", "quote_verifier", "attest_registry"};
    plan.para["tcm_quote"] = "{\"key\": \"" + q.dir.file("quote.key") + "\"}";
    plan.para["attest_registry"] = R"({"accept": "first_use", "period_s": 3600})";
    plan.parallel["quote_verifier"] = "\"cores\"";
    q.node = make_node(plan, q.dir);
    auto offer = q.node->next_sent(std::chrono::seconds(3));
    if (!offer) return false;
    auto rec = record0<record_TCM_BANK_NODE_ENROLL>(offer->msg);
    q.key.assign(rec->key_der, rec->key_der + rec->key_size);
    if (!q.node->push("attest_registry", message_with(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENROLL, rec)) ||
        !q.node->wait_idle())
        return false;
    while (q.node->next_sent(std::chrono::milliseconds(50))) {
    }
    for (int i = 0; i < n; i++) {
        uint8_t nonce[32];
        RAND_bytes(nonce, 32);
        auto road = issue_quote_nonce(*q.node, "quote_verifier", nonce, q.node->identity().data());
        if (!road) return false;
        q.roads.push_back(std::move(road));
        void *m = command("pcrquote", "8");
        record_TCM_PIK_DESC_PCRQUOTE skeleton{};
        std::memcpy(skeleton.nonce, nonce, 32);
        std::memcpy(skeleton.userinfo.node_uuid, q.node->identity().data(), 32);
        message_add_expand_data(m, 13088, 5, &skeleton);
        if (!q.node->push("tcm_quote", m)) return false;
        auto filled = q.node->next_sent();
        if (!filled) return false;
        q.reports.push_back(std::move(filled->msg));
    }
    return true;
}

// One repetition: reports judged per second by the verifier and bare verifications per
// second of the same reports; false when one did not verify.
bool one_repetition(double &verifier_per_s, double &openssl_per_s) {
    Quotes q;
    if (!prepare(q, kReports)) return fprintf(stderr, "the quote module or the verifier did not answer\n"), false;
    // The same signed data the verifier checks, for the baseline below.
    std::vector<std::string> signed_data;
    std::vector<std::vector<uint8_t>> signatures;
    for (const auto &m : q.reports) {
        auto r = expansion<record_TCM_PIK_DESC_PCRQUOTE>(m, 13088, 5);
        signed_data.push_back(peer::quote_signed_data(*r));
        const BYTE *sig = r->signData;
        signatures.emplace_back(sig, sig + r->signLen);
    }
    // Each push gets a message of its own with a copy of the report, on its nonce's road: the
    // verifier judges only a report that answers its road's open request.
    std::vector<void *> pushed;
    for (size_t i = 0; i < q.reports.size(); i++) {
        pushed.push_back(command_on(q.roads[i], "pcrquote", "8"));
        message_add_expand_data(pushed.back(), 13088, 5,
                                expansion<record_TCM_PIK_DESC_PCRQUOTE>(q.reports[i], 13088, 5));
    }
    auto t0 = Clock::now();
    for (void *m : pushed) q.node->push("quote_verifier", m);
    int verified = 0;
    for (int i = 0; i < kReports; i++) {
        auto v = q.node->next_sent();
        if (!v) break;
        auto result = expansion<record_TCM_KEY_DESC_VERIFY_DESC>(v->msg, 13056, 3);
        verified += result && result->result == 0;
    }
    double verifier_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (verified != kReports) return fprintf(stderr, "%d of %d reports verified\n", verified, kReports), false;

    const unsigned char *p = q.key.data();
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, long(q.key.size()));
    std::atomic<int> good{0};
    std::vector<std::thread> pool;
    t0 = Clock::now();
    for (unsigned t = 0; t < cores; t++)
        pool.emplace_back([&, t] {
            for (size_t i = t; i < size_t(kReports); i += cores) {
                EVP_MD_CTX *ctx = EVP_MD_CTX_new();
                good += EVP_DigestVerifyInit_ex(ctx, nullptr, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
                        EVP_DigestVerify(ctx, signatures[i].data(), signatures[i].size(),
                                         reinterpret_cast<const unsigned char *>(signed_data[i].data()),
                                         signed_data[i].size()) == 1;
                EVP_MD_CTX_free(ctx);
            }
        });
    for (auto &t : pool) t.join();
    double openssl_s = std::chrono::duration<double>(Clock::now() - t0).count();
    EVP_PKEY_free(key);
    if (good != kReports) return fprintf(stderr, "the baseline did not verify\n"), false;
    verifier_per_s = kReports / verifier_s;
    openssl_per_s = kReports / openssl_s;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool table = table_mode(argc, argv,
        "usage: bench_attest [--table]\n  quotes judged per second by quote_verifier on every core, against SM2 verifications");
    std::vector<double> verifier, openssl;
    for (int rep = 0; rep < kRepetitions; rep++) {
        double v = 0, o = 0;
        if (!one_repetition(v, o)) return 1;
        verifier.push_back(v);
        openssl.push_back(o);
        if (!table) printf("repetition %d: %.0f reports judged/s, %.0f SM2 verifications/s\n", rep + 1, v, o);
    }
    Spread ratio = spread(ratios(verifier, openssl));
    print_table_header(table);
    print_row("quotes judged per second by quote_verifier, " + std::to_string(cores) + " instances",
              with_range(spread(verifier)) + "/s",
              "SM2 verifications, key parsed once, " + std::to_string(cores) + " cores: " +
                  with_range(spread(openssl)) + "/s",
              with_range(ratio, 2) + "x", goal_text(">= 0.8x", ratio.median >= 0.8));
    return 0;
}
