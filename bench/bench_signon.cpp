// Sign-on over loopback TLS against a real trustbusd server in the deployed layout (the demo
// server's configuration: its store file, control socket, demo routes and modules, the sign-on
// verifier on every core), with accounts user0..15 added to its seed: the round trip of one
// sign-on against a plain TLS ping-pong of the same size run in this process, and the rate the
// server takes from 16 concurrent clients, with plain and with hashed passwords; the hashed
// rate against Argon2id's own rate at the same cost on one core and on every core, in this
// process. The rates are three repetitions each, median and spread (lowest-highest). The
// clients speak the wire format directly (each with its own pinned key), so the figures are
// the server's.
//
// usage: bench_signon [--table]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <password_hash.h>
#include <user_define.h>

#include "support/deployed_server.h"
#include "support/figures.h"
#include "support/tls_echo.h"
#include "support/wire_client.h"

using namespace tbbench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 16;
constexpr int kRepetitions = 3;
constexpr int kTrips = 3000;

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Round trips of `request` on one connection, microseconds each; fewer when it broke.
std::vector<double> round_trips(WireClient &client, const std::string &request, int n) {
    std::vector<double> us;
    std::string answer;
    for (int i = 0; i < n; i++) {
        auto t0 = Clock::now();
        if (!client.exchange(request, answer)) break;
        us.push_back(us_since(t0));
    }
    return us;
}

// Sign-ons per second from all clients, each keeping `window` requests in flight.
double signon_rate(const std::vector<std::unique_ptr<WireClient>> &clients, const std::vector<std::string> &requests,
                   double seconds, int window) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (size_t i = 0; i < clients.size(); i++) {
        threads.emplace_back([&, c = clients[i].get(), &request = requests[i]] {
            std::string answer;
            long sent = 0, got = 0;
            for (; sent < window; sent++) c->write_all(request);
            while (!stop) {
                if (!c->read_frame(answer)) return;
                got++;
                done++;
                c->write_all(request);
                sent++;
            }
            while (got < sent && c->read_frame(answer)) got++;  // drain
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    long count = done.load();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto &t : threads) t.join();
    return double(count) / elapsed;
}

// Argon2id checks per second at the verifier's default cost, on `threads` threads at once.
double argon2_rate(unsigned threads, double seconds) {
    BYTE digest[32];
    tb_password::password_digest("pw", digest);
    tb_password::Hashed form;
    if (!tb_password::parse_hashed(tb_password::hash_digest(digest).c_str(), form)) return 0;
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    auto t0 = Clock::now();
    for (unsigned i = 0; i < threads; i++)
        pool.emplace_back([&] {
            while (!stop)
                if (tb_password::matches(form, digest)) done++;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : pool) t.join();
    return double(done.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct ServerFigures {
    std::vector<double> signon_us, pingpong_us;  // round trips; plain passwords only
    std::vector<double> rates;                   // sign-ons per second, one per repetition
};

// The figures of one server whose accounts keep their passwords in `form`; false when it did
// not start or did not sign its users on.
bool measure_server(Passwords form, ServerFigures &out) {
    tbtest::TempDir dir;
    DeployedServer server(dir, kClients, kClients, form);
    if (!server.start()) return fprintf(stderr, "the server did not start:\n%s\n", server.error_log().c_str()), false;
    std::vector<std::unique_ptr<WireClient>> clients;
    std::vector<std::string> requests;
    for (size_t i = 0; i < kClients; i++) {
        clients.push_back(std::make_unique<WireClient>(server.clients()[i]));
        if (!clients.back()->connect(server.port())) return fprintf(stderr, "cannot connect to the server\n"), false;
        requests.push_back(signon_frame(server.formats(), server.routes(), DeployedServer::user(i),
                                        DeployedServer::kPassword, server.clients()[i]));
    }
    // One answer first, to check it and to size the ping-pong.
    std::string answer;
    if (!clients[0]->exchange(requests[0], answer) || signon_code(answer, server.formats(), server.routes()) != SUCCEED)
        return fprintf(stderr, "the server did not answer SUCCEED:\n%s\n", server.error_log().c_str()), false;
    if (form == Passwords::clear) {
        out.signon_us = round_trips(*clients[0], requests[0], kTrips);
        TlsEcho echo(server.clients()[0], requests[0].size(), answer.size());
        WireClient pinger(server.clients()[1]);
        if (!pinger.connect(echo.port())) return fprintf(stderr, "cannot connect to the TLS echo\n"), false;
        out.pingpong_us = round_trips(pinger, requests[0], kTrips);
    }
    for (int rep = 0; rep < kRepetitions; rep++)
        out.rates.push_back(signon_rate(clients, requests, 3.0, form == Passwords::hashed ? 2 : 32));
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool table = table_mode(argc, argv,
        "usage: bench_signon [--table]\n  sign-ons with plain and hashed passwords, against a TLS ping-pong and the KDF");
    signal(SIGPIPE, SIG_IGN);
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<double> one_core, all_cores;
    for (int rep = 0; rep < kRepetitions; rep++) {
        one_core.push_back(argon2_rate(1, 2.0));
        all_cores.push_back(argon2_rate(cores, 2.0));
    }
    ServerFigures plain, hashed;
    if (!measure_server(Passwords::clear, plain) || !measure_server(Passwords::hashed, hashed)) return 1;

    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    double p50 = percentile(plain.signon_us, 0.5), p99 = percentile(plain.signon_us, 0.99);
    double ping50 = percentile(plain.pingpong_us, 0.5), ping99 = percentile(plain.pingpong_us, 0.99);
    Spread plain_rate = spread(plain.rates), hashed_rate = spread(hashed.rates);
    Spread argon_one = spread(one_core), argon_all = spread(all_cores);
    print_table_header(table);
    print_row("sign-on round trip p50 (p99)", decimal(p50) + " us (" + decimal(p99) + " us)",
              "TLS ping-pong of the same sizes p50 " + decimal(ping50) + " us (p99 " + decimal(ping99) + " us)",
              decimal(ratio(p50, ping50), 2) + "x (" + decimal(ratio(p99, ping99), 2) + "x)",
              goal_text("<= 4x", ratio(p50, ping50) <= 4));
    print_row("sign-ons per second, " + std::to_string(kClients) + " clients, plain passwords",
              with_range(plain_rate) + "/s", "", "", goal_text(">= 5000/s", plain_rate.median >= 5000));
    print_row("hashed sign-ons per second, " + std::to_string(kClients) + " clients", with_range(hashed_rate) + "/s",
              "Argon2id checks, same cost, 1 core: " + with_range(argon_one) + "/s",
              decimal(ratio(hashed_rate.median, argon_one.median), 2) + "x", "none set");
    double all_ratio = ratio(hashed_rate.median, argon_all.median);
    print_row("hashed sign-ons per second, " + std::to_string(kClients) + " clients", with_range(hashed_rate) + "/s",
              "Argon2id checks, same cost, " + std::to_string(cores) + " cores: " + with_range(argon_all) + "/s",
              decimal(all_ratio, 2) + "x", goal_text(">= 0.8x", all_ratio >= 0.8));
    return 0;
}
