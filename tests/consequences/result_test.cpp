// Signed attestation results on real trustbusd processes: each counted verdict is issued as an
// EAR (a JWT signed ES256) that a party with nothing of ours checks: here the openssl tool over
// the token's signing input, with the public key the server's HTTP listener serves.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <fstream>

#include "demo_fleet.h"

using namespace tbtest;
using nlohmann::json;

namespace {

std::string from_base64url(std::string text) {
    for (char &c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4) text += '=';
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    if (n < 0) return "";
    out.resize(size_t(n) - (text.size() - text.find_last_not_of('=') - 1));
    return out;
}

std::string hex_to_bytes(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// JWS's R || S as the DER ECDSA signature openssl reads.
std::string der_signature(const std::string &raw) {
    ECDSA_SIG *sig = ECDSA_SIG_new();
    auto at = reinterpret_cast<const unsigned char *>(raw.data());
    ECDSA_SIG_set0(sig, BN_bin2bn(at, 32, nullptr), BN_bin2bn(at + 32, 32, nullptr));
    unsigned char *der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    std::string out(reinterpret_cast<char *>(der), size_t(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

}  // namespace

class ResultTest : public ::testing::Test {
protected:
    void SetUp() override {
        http_port = free_port();
        ASSERT_TRUE(fleet.lay_out({{"accept", "first_use"}, {"period_s", 3600}, {"stale_after_s", 3600},
                                   {"answer_timeout_s", 30}},
                                  {{"attest_result", {{"key", "server/results.key"}, {"http_port", http_port}}}}));
        ASSERT_TRUE(fleet.start_all());
    }
    json result_json() { return fleet.cluster().ctl_json("server", "nodes result client-1 --json"); }
    // "Verified OK" from openssl over the token's signing input, with the key in `pem_file`.
    bool openssl_verifies(const std::string &token, const std::string &pem_file) {
        size_t last = token.rfind('.');
        std::ofstream(dir.file("input")) << token.substr(0, last);
        std::ofstream(dir.file("sig.der"), std::ios::binary) << der_signature(from_base64url(token.substr(last + 1)));
        int rc = -1;
        std::string out = run_capture("openssl dgst -sha256 -verify " + pem_file + " -signature " +
                                          dir.file("sig.der") + " " + dir.file("input") + " 2>&1",
                                      &rc);
        return rc == 0 && out.find("Verified OK") != std::string::npos;
    }

    TempDir dir;
    DemoFleet fleet{dir};
    int http_port = 0;
};

TEST_F(ResultTest, EachVerdictIsASignedResultThatAStandardToolChecks) {
    EXPECT_EQ(fleet.quote("ctl"), 1);
    json r = result_json();
    ASSERT_TRUE(r.contains("claims")) << r.dump();
    std::string token = r["token"], node = fleet.fingerprint("client-1");
    json claims = r["claims"];
    EXPECT_EQ(r["header"]["alg"], "ES256");
    EXPECT_EQ(claims["eat_profile"], "tag:github.com,2023:veraison/ear");
    EXPECT_EQ(claims["iss"], fleet.cluster().ctl_json("server", "status")["uuid"]);
    std::string uuid = r["node_uuid"];
    json sub = claims["submods"][uuid];
    EXPECT_EQ(sub["ear.status"], "affirming");
    EXPECT_EQ(sub["ear.trustworthiness-vector"]["instance-identity"], 2);
    EXPECT_EQ(sub["ear.trustworthiness-vector"]["executables"], 2);
    EXPECT_EQ(sub["ear.appraisal-policy-id"], "trustbus:pcr-registration:v1");

    // The nonce and the evidence are the last link of the node's chain.
    json history = fleet.cluster().ctl_json("server", "nodes history client-1 --json");
    ASSERT_FALSE(history.empty());
    json last = history.back();
    EXPECT_EQ(from_base64url(claims["eat_nonce"]), hex_to_bytes(last["nonce"]));
    EXPECT_EQ(claims["trustbus.evidence"]["report"], last["report_uuid"]);
    EXPECT_EQ(claims["trustbus.verdict"]["seq"], last["seq"].get<int>() + 1);

    // The key the HTTP listener publishes checks the token; a changed claim does not pass.
    std::string pem = http_get(http_port, "/results-key");
    EXPECT_EQ(pem, r["public_key"]);
    std::ofstream(dir.file("key.pem")) << pem;
    EXPECT_EQ(http_get(http_port, "/results/" + uuid), token);
    EXPECT_EQ(fleet.cluster().ctl("server", "nodes result client-1"), token + "\n");
    EXPECT_TRUE(openssl_verifies(token, dir.file("key.pem")));
    size_t dot1 = token.find('.'), dot2 = token.rfind('.');
    json forged = claims;
    forged["submods"][uuid]["ear.status"] = "affirming";
    forged["trustbus.verdict"]["pcr_verdict"] = 0;
    std::string payload = forged.dump();
    std::string b64;
    {
        // The forger's payload in base64url, by the tool a relying party would use.
        std::ofstream(dir.file("payload")) << payload;
        int rc = -1;
        b64 = run_capture("basenc --base64url -w0 " + dir.file("payload") + " | tr -d '='", &rc);
        ASSERT_EQ(rc, 0);
    }
    std::string tampered = token.substr(0, dot1 + 1) + b64 + token.substr(dot2);
    EXPECT_FALSE(openssl_verifies(tampered, dir.file("key.pem")));

    // A bad quote is a contraindicated result, signed the same way.
    EXPECT_EQ(fleet.quote("tamper"), 5);
    json bad = result_json();
    EXPECT_EQ(bad["claims"]["submods"][uuid]["ear.status"], "contraindicated");
    EXPECT_EQ(bad["claims"]["submods"][uuid]["ear.trustworthiness-vector"]["instance-identity"], 96);
    EXPECT_EQ(bad["claims"]["trustbus.verdict"]["verify_result"], 5);
    EXPECT_TRUE(openssl_verifies(bad["token"], dir.file("key.pem")));

    // The key stays across a restart: what is served then (the result from before, or the
    // one of the quote a restart asks for at once) checks with it.
    fleet.cluster().stop("server");
    fleet.cluster().start("server");
    ASSERT_TRUE(wait_until([&] { return !http_get(http_port, "/results-key").empty(); }));
    EXPECT_EQ(http_get(http_port, "/results-key"), pem);
    std::string served = http_get(http_port, "/results/" + uuid);
    ASSERT_FALSE(served.empty());
    EXPECT_TRUE(openssl_verifies(served, dir.file("key.pem")));
}
