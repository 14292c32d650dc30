// Quotes in the deployed layout (the demo's two nodes: store files, control sockets, demo
// routes, the software quote backend, the server's verifier on every core), asked on the
// server's control socket and answered when the server has its verdict:
//   - the round trip of one quote, against its floor measured in the same run: one SM2
//     signature (the quote), one SM2 verification and one TLS round trip between two endpoints
//     with the nodes' TLS settings;
//   - quotes verified per second with 16 quotes asked at once (16 control connections, each
//     asking again as soon as it has its answer), against bare SM2 verifications per second of
//     a quote's signed data with the key parsed once, on every core.
// Three repetitions of each; median and spread (lowest-highest), ratios of the medians.
//
// usage: bench_quote [--table] [QUOTES_PER_REPETITION] [SECONDS_PER_RATE_REPETITION]   (default 200, 3)
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cluster.h"
#include "control_client.h"
#include "peer_support.h"
#include "quote_load.h"
#include "network/tls.h"
#include "network/wire.h"
#include "support/figures.h"
#include "support/tls_echo.h"
#include "support/wire_client.h"

using namespace tbtest;
using namespace tbbench;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double median(std::vector<double> v) { return spread(std::move(v)).median; }

// The floor's parts, each the median of many.
double sm2_sign_and_verify_us(EVP_PKEY *key) {
    std::vector<unsigned char> data(200);
    RAND_bytes(data.data(), int(data.size()));
    std::vector<double> v;
    for (int i = 0; i < 300; i++) {
        unsigned char sig[128];
        size_t len = sizeof sig;
        auto t = Clock::now();
        EVP_MD_CTX *s = EVP_MD_CTX_new();
        EVP_DigestSignInit_ex(s, nullptr, "SM3", nullptr, nullptr, key, nullptr);
        EVP_DigestSign(s, sig, &len, data.data(), data.size());
        EVP_MD_CTX_free(s);
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        EVP_DigestVerifyInit_ex(c, nullptr, "SM3", nullptr, nullptr, key, nullptr);
        bool ok = EVP_DigestVerify(c, sig, len, data.data(), data.size()) == 1;
        EVP_MD_CTX_free(c);
        v.push_back(us_since(t));
        if (!ok) return -1;
    }
    return median(v);
}

// A TLS 1.3 round trip of a quote-sized frame over loopback, both ends in this process.
double tls_round_trip_us(const tb::TlsIdentity &a, const tb::TlsIdentity &b) {
    constexpr int kTrips = 2000;
    constexpr size_t kSize = 600;  // about a quote report's frame
    TlsEcho echo(a, kSize, kSize - tb::kFrameHeader);
    WireClient client(b);
    if (!client.connect(echo.port())) return -1;
    std::string request(kSize, 'q'), answer;
    std::vector<double> v;
    for (int i = 0; i < kTrips; i++) {
        auto t = Clock::now();
        if (!client.exchange(request, answer)) return -1;
        v.push_back(us_since(t));
    }
    return median(v);
}

constexpr int kConcurrentQuotes = 16;

// Bare SM2 verifications per second of one quote-sized signed text on `threads` threads at
// once, the public key parsed once and shared, as the verifier keeps it.
double sm2_verifies_per_s(EVP_PKEY *private_key, unsigned threads, double seconds) {
    unsigned char *der = nullptr;
    int der_len = i2d_PUBKEY(private_key, &der);
    const unsigned char *p = der;
    EVP_PKEY *key = der_len > 0 ? d2i_PUBKEY(nullptr, &p, der_len) : nullptr;
    OPENSSL_free(der);
    record_TCM_PIK_DESC_PCRQUOTE q{};
    BYTE value[32];
    RAND_bytes(value, 32);
    RAND_bytes(q.nonce, 32);
    peer::select_one_pcr(q.pcrComp, 8, value);
    std::string data = peer::quote_signed_data(q);
    unsigned char sig[128];
    size_t sig_len = sizeof sig;
    EVP_MD_CTX *s = EVP_MD_CTX_new();
    bool signed_ok = key && EVP_DigestSignInit_ex(s, nullptr, "SM3", nullptr, nullptr, private_key, nullptr) == 1 &&
                     EVP_DigestSign(s, sig, &sig_len, reinterpret_cast<const unsigned char *>(data.data()),
                                    data.size()) == 1;
    EVP_MD_CTX_free(s);
    if (!signed_ok) return EVP_PKEY_free(key), -1;
    std::atomic<long> done{0}, bad{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    auto t0 = Clock::now();
    for (unsigned i = 0; i < threads; i++)
        pool.emplace_back([&] {
            while (!stop) {
                EVP_MD_CTX *c = EVP_MD_CTX_new();
                bool ok = EVP_DigestVerifyInit_ex(c, nullptr, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
                          EVP_DigestVerify(c, sig, sig_len, reinterpret_cast<const unsigned char *>(data.data()),
                                           data.size()) == 1;
                EVP_MD_CTX_free(c);
                (ok ? done : bad)++;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    long count = done.load();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto &t : pool) t.join();
    EVP_PKEY_free(key);
    return bad.load() ? -1 : double(count) / elapsed;
}

}  // namespace

int main(int argc, char **argv) {
    bool table = table_mode(argc, argv);
    std::vector<const char *> numbers;  // the positional arguments, options left out
    for (int i = 1; i < argc; i++)
        if (argv[i][0] != '-') numbers.push_back(argv[i]);
    int n = numbers.size() > 0 ? std::max(1, std::atoi(numbers[0])) : 200;
    double rate_seconds = numbers.size() > 1 ? std::max(0.1, std::atof(numbers[1])) : 3.0;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    std::string cmd = std::string(TB_SOURCE_DIR) + "/scripts/demo-config.sh " + dir.file("demo") + " " +
                      std::string(TB_BIN_DIR) + "/..";
    if (std::system(cmd.c_str()) != 0) return 1;
    Cluster cluster(dir);
    cluster.adopt("server", dir.file("demo/server"), dir.file("demo/server.json"));
    cluster.adopt("client", dir.file("demo/client"), dir.file("demo/client.json"));
    cluster.start("server");
    cluster.start("client");
    if (!cluster.wait_connected("client", "server")) return fprintf(stderr, "the nodes did not connect\n"), 1;
    cluster.enroll("server", "client-1");

    Control control(dir.file("demo/server/control.sock"));
    json quote = tbbench::quote_command("client-1");
    json first = control.ask(quote);
    if (!first.contains("ended")) return fprintf(stderr, "a quote did not end: %s\n", first.dump().c_str()), 1;

    std::vector<double> trips;
    for (int rep = 0; rep < 3; rep++) {
        std::vector<double> v;
        for (int i = 0; i < n; i++) {
            auto t = Clock::now();
            json r = control.ask(quote);
            if (!r.contains("ended")) return fprintf(stderr, "a quote did not end: %s\n", r.dump().c_str()), 1;
            v.push_back(us_since(t));
        }
        trips.push_back(median(v));
    }
    Spread trip = spread(trips);
    std::vector<double> rates;
    long not_verified = 0;
    for (int rep = 0; rep < 3; rep++) {
        tbbench::QuoteRate r =
            tbbench::quotes_verified_per_s({{dir.file("demo/server/control.sock"), "client-1"}}, kConcurrentQuotes,
                                           rate_seconds);
        rates.push_back(r.per_second);
        not_verified += r.not_verified;
    }
    Spread rate = spread(rates);

    FILE *f = fopen(dir.file("demo/client/quote.key").c_str(), "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    if (!key) return fprintf(stderr, "no quote key\n"), 1;
    tb::TlsIdentity a = tb::load_or_make_identity(dir.file("a.key"), dir.file("a.crt"), "a");
    tb::TlsIdentity b = tb::load_or_make_identity(dir.file("b.key"), dir.file("b.crt"), "b");
    std::vector<double> floors;
    for (int rep = 0; rep < 3; rep++) floors.push_back(sm2_sign_and_verify_us(key) + tls_round_trip_us(a, b));
    std::vector<double> verifies;
    for (int rep = 0; rep < 3; rep++) verifies.push_back(sm2_verifies_per_s(key, cores, rate_seconds));
    EVP_PKEY_free(key);
    Spread floor = spread(floors), sm2 = spread(verifies);
    if (sm2.low <= 0) return fprintf(stderr, "the bare SM2 verification failed\n"), 1;

    print_table_header(table);
    double trip_ratio = trip.median / floor.median, rate_ratio = rate.median / sm2.median;
    print_row("quote round trip (software backend)", with_range(trip) + " us",
              "SM2 sign + verify + TLS round trip " + with_range(floor) + " us", decimal(trip_ratio, 2) + "x",
              goal_text("<= 1.5x", trip_ratio <= 1.5));
    print_row("quotes verified per second, " + std::to_string(kConcurrentQuotes) + " at once", with_range(rate) + "/s",
              "SM2 verifications, key parsed once, " + std::to_string(cores) + " cores: " + with_range(sm2) + "/s",
              decimal(rate_ratio, 2) + "x", goal_text(">= 0.8x", rate_ratio >= 0.8));
    if (not_verified) fprintf(stderr, "%ld of the concurrent quotes ended without verdict 0\n", not_verified);
    return not_verified ? 1 : 0;
}
