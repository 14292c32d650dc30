// Plain sign-ons on the server as deployed (the demo's server node: store file, control
// socket, demo routes and modules), from wire-level client nodes, each with its own pinned key
// and account, at 1, 8 and 64 at once, each keeping one sign-on in flight. The baseline, run
// in the same process between the sign-on runs: a TLS echo of the same request and answer
// sizes at the same concurrency, driven by the same client code. Three repetitions; each row
// gives the median and the range, each ratio is taken within a repetition.
//
// usage: bench_deployed [--table] [--seconds S] [--clients N]
//   S: seconds per run, default 2; N: only that many clients (1, 8 or 64), default all three
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <user_define.h>

#include "support/closed_loop.h"
#include "support/deployed_server.h"
#include "support/figures.h"
#include "support/tls_echo.h"

using namespace tbbench;

namespace {

constexpr size_t kConcurrency[] = {1, 8, 64};
constexpr size_t kMaxClients = 64;
constexpr int kRepetitions = 3;

struct Runs {
    std::vector<double> rate, p50, p99;
};

struct Side {
    std::vector<std::unique_ptr<WireClient>> clients;
    std::vector<std::string> requests;
    std::vector<WireClient *> first(size_t n) const {
        std::vector<WireClient *> out;
        for (size_t i = 0; i < n; i++) out.push_back(clients[i].get());
        return out;
    }
};

bool connect_all(Side &side, const std::vector<tb::TlsIdentity> &ids, int port) {
    for (const auto &id : ids) {
        side.clients.push_back(std::make_unique<WireClient>(id));
        if (!side.clients.back()->connect(port)) return false;
    }
    return true;
}

void record(Runs &runs, const LoadResult &r) {
    runs.rate.push_back(r.per_second);
    runs.p50.push_back(r.p50_us);
    runs.p99.push_back(r.p99_us);
}

// One row: the figure, ours and the baseline with their ranges, the ratio's, and the goal
// (`at_least` or at most `bound` times the baseline; no goal when `bound` is 0).
void row(const std::string &figure, const std::string &unit, const std::vector<double> &ours,
         const std::vector<double> &base, double bound, bool at_least) {
    Spread r = spread(ratios(ours, base));
    std::string goal = "none set";
    if (bound > 0) {
        char g[32];
        snprintf(g, sizeof g, "%s %.2fx", at_least ? ">=" : "<=", bound);
        goal = goal_text(g, at_least ? r.median >= bound : r.median <= bound);
    }
    print_row(figure, with_range(spread(ours)) + " " + unit, "TLS echo " + with_range(spread(base)) + " " + unit,
              with_range(r, 2) + "x", goal);
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    bool table = table_mode(argc, argv);
    double seconds = 2;
    size_t only = 0;
    for (int i = 1; i + 1 < argc; i++) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--clients") == 0) only = size_t(std::atoi(argv[i + 1]));
    }

    tbtest::TempDir dir;
    DeployedServer server(dir, kMaxClients, kMaxClients);
    if (!server.start()) return fprintf(stderr, "the server did not start:\n%s\n", server.error_log().c_str()), 1;

    Side signon;
    if (!connect_all(signon, server.clients(), server.port()))
        return fprintf(stderr, "a client could not connect:\n%s\n", server.error_log().c_str()), 1;
    std::string answer;
    for (size_t i = 0; i < kMaxClients; i++) {
        signon.requests.push_back(signon_frame(server.formats(), server.routes(), DeployedServer::user(i),
                                               DeployedServer::kPassword, server.clients()[i]));
        // Each account signs on once before anything is timed, and must succeed.
        if (!signon.clients[i]->exchange(signon.requests[i], answer) ||
            signon_code(answer, server.formats(), server.routes()) != SUCCEED)
            return fprintf(stderr, "%s did not sign on:\n%s\n", DeployedServer::user(i).c_str(),
                           server.error_log().c_str()),
                   1;
    }

    // The echo answers with a frame of the sign-on answer's size to a request of its size.
    tb::TlsIdentity echo_id = tb::load_or_make_identity(dir.file("keys/echo.key"), dir.file("keys/echo.key.crt"), "echo");
    TlsEcho echo(echo_id, signon.requests[0].size(), answer.size());
    Side baseline;
    baseline.requests = signon.requests;
    if (!connect_all(baseline, server.clients(), echo.port())) return fprintf(stderr, "the echo refused\n"), 1;

    if (!table)
        printf("server as deployed on 127.0.0.1:%d; request %zu bytes, answer %zu bytes; %d runs of %.1f s each\n",
               server.port(), signon.requests[0].size(), answer.size() + 4, kRepetitions, seconds);
    print_table_header(table);
    for (size_t n : kConcurrency) {
        if (only && n != only) continue;
        Runs ours, base;
        for (int rep = 0; rep < kRepetitions; rep++) {
            LoadResult s = closed_loop(signon.first(n), signon.requests, seconds);
            LoadResult e = closed_loop(baseline.first(n), baseline.requests, seconds);
            if (s.broken || e.broken) return fprintf(stderr, "a connection broke:\n%s\n", server.error_log().c_str()), 1;
            record(ours, s);
            record(base, e);
            // The round trips account for every client when rate x mean round trip is the
            // client count: a check on the figures themselves, shown with each run.
            if (!table)
                printf("  %zu at once, run %d: rate x mean round trip = %.1f (sign-ons), %.1f (echo)\n", n, rep + 1,
                       s.in_flight, e.in_flight);
        }
        std::string at = std::to_string(n) + (n == 1 ? " client" : " clients");
        row("plain sign-ons per second, deployed server, " + at, "/s", ours.rate, base.rate, n >= 8 ? 0.25 : 0, true);
        row("sign-on round trip p50, " + at, "us", ours.p50, base.p50, 2, false);
        row("sign-on round trip p99, " + at, "us", ours.p99, base.p99, 0, false);
    }
    return 0;
}
