// Quote verification on the server: reports judged per second by the real quote_verifier in
// the runtime, on every core as the demo server runs it (nonces issued and bound beforehand, as
// the road does before the report comes back), against bare OpenSSL SM2 verifications per
// second of the same signed data with the same key parsed once, on every core, in one run.
// Three repetitions; median and spread (lowest-highest).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "peer_kinds.h"
#include "peer_support.h"
#include "test_node.h"

using namespace tbtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReports = 2000;
const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
std::map<std::string, std::vector<double>> results;  // one figure per repetition

struct Spread {
    double median, low, high;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? Spread{0, 0, 0} : Spread{v[v.size() / 2], v.front(), v.back()};
}

struct Quotes {
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
    std::vector<uint8_t> key;  // the quote key tcm_quote offered, approved on first use
    std::vector<trustbus::OwnedMessage> reports;  // "pcrquote" messages with a signed report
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
        if (!issue_quote_nonce(*q.node, "quote_verifier", nonce, q.node->identity().data())) return false;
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

void BM_QuotesVerified(benchmark::State &state) {
    for (auto _ : state) {
        Quotes q;
        if (!prepare(q, kReports)) {
            state.SkipWithError("the quote module or the verifier did not answer");
            return;
        }
        // The same signed data the verifier checks, for the baseline below.
        std::vector<std::string> signed_data;
        std::vector<std::vector<uint8_t>> signatures;
        for (const auto &m : q.reports) {
            auto r = expansion<record_TCM_PIK_DESC_PCRQUOTE>(m, 13088, 5);
            signed_data.push_back(peer::quote_signed_data(*r));
            const BYTE *sig = r->signData;
            signatures.emplace_back(sig, sig + r->signLen);
        }
        // Each push gets a message of its own with a copy of the report.
        std::vector<void *> pushed;
        for (const auto &m : q.reports) {
            pushed.push_back(command("pcrquote", "8"));
            message_add_expand_data(pushed.back(), 13088, 5, expansion<record_TCM_PIK_DESC_PCRQUOTE>(m, 13088, 5));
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
        if (verified != kReports) state.SkipWithError("not every report verified");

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
        if (good != kReports) state.SkipWithError("the baseline did not verify");
        results["verifier"].push_back(kReports / verifier_s);
        results["openssl"].push_back(kReports / openssl_s);
        state.counters["quotes_verified_per_s"] = kReports / verifier_s;
        state.counters["sm2_verifies_per_s"] = kReports / openssl_s;
    }
}
BENCHMARK(BM_QuotesVerified)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Spread v = spread(results["verifier"]), o = spread(results["openssl"]);
    printf("\n| figure | measured | baseline, same run | ratio | goal |\n|---|---|---|---|---|\n");
    printf("| quotes judged per second by quote_verifier, %u instances | %.0f/s (%.0f-%.0f) | SM2 verifications, key "
           "parsed once, %u cores: %.0f/s (%.0f-%.0f) | %.2fx | >= 0.8x |\n",
           cores, v.median, v.low, v.high, cores, o.median, o.low, o.high, o.median > 0 ? v.median / o.median : 0);
    return 0;
}
