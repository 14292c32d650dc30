// Quotes in the deployed layout (the demo's two nodes: store files, control sockets, demo
// routes, the software quote backend, the server's verifier on every core), asked on the
// server's control socket and answered when the server has its verdict. Each repetition
// measures, beside the quotes, the floor's parts: one SM2 signature (the quote) and one SM2
// verification, one TLS round trip of a quote-sized frame between two endpoints with the
// nodes' TLS settings, and one store transaction in each node's folder at its synchronous
// level. Against them:
//   - the round trip of one quote, against sign + verify + the road's round trips (its route's
//     crossings between the nodes, halved) + its commits (counted in the nodes' write-ahead
//     logs over a few quotes);
//   - quotes verified per second with 16 asked at once (16 control connections, each asking
//     again as soon as it has its answer), against 16 / (sign + verify + 2 TLS round trips),
//     and beside bare SM2 verifications per second on every core.
// Three repetitions; median and spread (lowest-highest), each ratio taken within a repetition.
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
#include <fstream>
#include <thread>

#include "cluster.h"
#include "control_client.h"
#include "peer_support.h"
#include "quote_load.h"
#include "network/tls.h"
#include "network/wire.h"
#include "support/figures.h"
#include "support/tls_echo.h"
#include "support/wal_commit.h"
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

constexpr size_t kQuoteBytes = 600;  // about a quote report's frame, and its stored row

// A TLS 1.3 round trip of a quote-sized frame over loopback, both ends in this process.
double tls_round_trip_us(const tb::TlsIdentity &a, const tb::TlsIdentity &b) {
    constexpr int kTrips = 2000;
    constexpr size_t kSize = kQuoteBytes;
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

// The round trips between the nodes the route `name` makes: its crossings from one node to
// the other (a step's node differing from the one before, the start's node first), halved.
int road_round_trips(const std::string &routes_file, const std::string &name) {
    std::ifstream in(routes_file);
    json routes = json::parse(in, nullptr, false);
    if (!routes.is_object()) return -1;
    for (const json &r : routes["routes"]) {
        if (r.value("name", "") != name) continue;
        std::string at = r["start"].value("node", "server");
        int crossings = 0;
        for (const json &step : r["steps"]) {
            std::string node = step.value("node", at);
            crossings += node != at;
            at = node;
        }
        return (crossings + 1) / 2;
    }
    return -1;
}

// The transactions each store made per quote, over `quotes` quotes asked one after another:
// false when a log restarted meanwhile every time it was tried, or a quote did not end.
bool commits_per_quote(Control &control, const json &quote, const std::vector<std::string> &stores, int quotes,
                       std::vector<double> &per_quote) {
    for (int attempt = 0; attempt < 5; attempt++) {
        std::vector<WalPosition> before;
        for (const std::string &s : stores) before.push_back(wal_position(s));
        for (int i = 0; i < quotes; i++)
            if (!control.ask(quote).contains("ended")) return false;
        // What the road writes after its answer is committed by then too.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        per_quote.clear();
        bool restarted = false;
        for (size_t k = 0; k < stores.size(); k++) {
            WalPosition after = wal_position(stores[k]);
            restarted = restarted || after.generation != before[k].generation;
            per_quote.push_back(double(after.commits - before[k].commits) / quotes);
        }
        if (!restarted) return true;
    }
    return false;
}

// Each repetition's figures.
struct Repetition {
    std::vector<double> trip, rate, sm2_rate;             // the quotes' and bare SM2's
    std::vector<double> sign_verify, tls, road, in_flight_floor;  // the floors and their parts
    std::vector<double> commit_server, commit_client;
};

}  // namespace

int main(int argc, char **argv) {
    bool table = table_mode(argc, argv,
        "usage: bench_quote [--table] [QUOTES_PER_REPETITION] [SECONDS_PER_RATE_REPETITION]   (default 200, 3)\n  the quote road between two nodes, against SM2 sign, verify, round trips and commits");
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

    // The road: its round trips from its route, its commits from the stores' logs.
    int round_trips = road_round_trips(dir.file("demo/routes.json"), "pcrquote");
    const std::string server_store = dir.file("demo/server/store.db"), client_store = dir.file("demo/client/store.db");
    std::vector<double> commits;  // per quote: the server's, the client's
    if (round_trips < 0 || !commits_per_quote(control, quote, {server_store, client_store}, 20, commits))
        return fprintf(stderr, "the quote road could not be counted\n"), 1;
    std::string server_sync = store_synchronous(dir.file("demo/server.json")),
                client_sync = store_synchronous(dir.file("demo/client.json"));

    FILE *f = fopen(dir.file("demo/client/quote.key").c_str(), "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    if (!key) return fprintf(stderr, "no quote key\n"), 1;
    tb::TlsIdentity a = tb::load_or_make_identity(dir.file("a.key"), dir.file("a.crt"), "a");
    tb::TlsIdentity b = tb::load_or_make_identity(dir.file("b.key"), dir.file("b.crt"), "b");

    Repetition reps;
    long not_verified = 0;
    for (int rep = 0; rep < 3; rep++) {
        std::vector<double> v;
        for (int i = 0; i < n; i++) {
            auto t = Clock::now();
            json r = control.ask(quote);
            if (!r.contains("ended")) return fprintf(stderr, "a quote did not end: %s\n", r.dump().c_str()), 1;
            v.push_back(us_since(t));
        }
        reps.trip.push_back(median(v));
        tbbench::QuoteRate r = tbbench::quotes_verified_per_s({{dir.file("demo/server/control.sock"), "client-1"}},
                                                              kConcurrentQuotes, rate_seconds);
        reps.rate.push_back(r.per_second);
        not_verified += r.not_verified;
        reps.sm2_rate.push_back(sm2_verifies_per_s(key, cores, rate_seconds));
        double sv = sm2_sign_and_verify_us(key), tls = tls_round_trip_us(a, b);
        double cs = wal_commit_us(dir.file("demo/server/floor.db"), server_sync, kQuoteBytes),
               cc = wal_commit_us(dir.file("demo/client/floor.db"), client_sync, kQuoteBytes);
        if (sv < 0 || tls < 0 || cs < 0 || cc < 0 || reps.sm2_rate.back() <= 0)
            return fprintf(stderr, "a part of the floor failed\n"), 1;
        reps.sign_verify.push_back(sv);
        reps.tls.push_back(tls);
        reps.commit_server.push_back(cs);
        reps.commit_client.push_back(cc);
        reps.road.push_back(sv + round_trips * tls + commits[0] * cs + commits[1] * cc);
        reps.in_flight_floor.push_back(kConcurrentQuotes * 1e6 / (sv + 2 * tls));
    }
    EVP_PKEY_free(key);

    print_table_header(table);
    auto us = [](const std::vector<double> &v) { return with_range(spread(v)) + " us"; };
    Spread trip_ratio = spread(ratios(reps.trip, reps.road));
    print_row("quote round trip p50 (software backend)", us(reps.trip),
              "SM2 sign + verify " + us(reps.sign_verify) + " + " + std::to_string(round_trips) +
                  " TLS round trips x " + us(reps.tls) + " + " + decimal(commits[0], 1) + " server commits x " +
                  us(reps.commit_server) + " + " + decimal(commits[1], 1) + " client commits x " +
                  us(reps.commit_client) + " = " + us(reps.road),
              with_range(trip_ratio, 2) + "x", goal_text("<= 1.5x", trip_ratio.median <= 1.5));
    std::string at_once = std::to_string(kConcurrentQuotes) + " in flight";
    Spread rate_ratio = spread(ratios(reps.rate, reps.in_flight_floor));
    print_row("quotes verified per second, " + at_once, with_range(spread(reps.rate)) + "/s",
              "16 / (SM2 sign + verify + 2 TLS round trips) " + with_range(spread(reps.in_flight_floor)) + "/s",
              with_range(rate_ratio, 2) + "x", goal_text(">= 0.8x", rate_ratio.median >= 0.8));
    print_row("quotes verified per second, " + at_once, with_range(spread(reps.rate)) + "/s",
              "SM2 verifications, key parsed once, " + std::to_string(cores) + " cores: " +
                  with_range(spread(reps.sm2_rate)) + "/s",
              with_range(spread(ratios(reps.rate, reps.sm2_rate)), 2) + "x", "none set");
    if (not_verified) fprintf(stderr, "%ld of the concurrent quotes ended without verdict 0\n", not_verified);
    return not_verified ? 1 : 0;
}
