// Plain sign-ons on the server as deployed (the demo's server node: store file, control
// socket, demo routes and modules), from wire-level client nodes, each with its own pinned key
// and account, at 1, 8 and 64 at once, each keeping one sign-on in flight. The baselines, run
// in the same process between the sign-on runs: a TLS echo of the same request and answer
// sizes at the same concurrency, driven by the same client code, with its server's CPU; and,
// for the round trip of one client, the echo's round trip plus one store transaction as the
// server commits it (one row of a binding's size, in a file in the server's folder, at its
// synchronous level). Three repetitions; each row gives the median and the range, each ratio
// is taken within a repetition.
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
#include "support/wal_commit.h"

using namespace tbbench;

namespace {

constexpr size_t kConcurrency[] = {1, 8, 64};
constexpr size_t kMaxClients = 64;
constexpr int kRepetitions = 3;

struct Runs {
    std::vector<double> rate, p50, p99;
    std::vector<double> cpu_us;     // the server's CPU per round trip
    std::vector<double> in_flight;  // rate x mean round trip over the client count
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

void record(Runs &runs, const LoadResult &r, size_t clients, double cpu_seconds) {
    runs.rate.push_back(r.per_second);
    runs.p50.push_back(r.p50_us);
    runs.p99.push_back(r.p99_us);
    runs.cpu_us.push_back(r.completed ? 1e6 * cpu_seconds / double(r.completed) : 0);
    runs.in_flight.push_back(r.in_flight / double(clients));
}

// One closed-loop run with the CPU its server used meanwhile.
template <typename Cpu>
LoadResult timed_run(const Side &side, size_t n, double seconds, Cpu cpu, double &cpu_seconds) {
    double before = cpu();
    LoadResult r = closed_loop(side.first(n), side.requests, seconds);
    cpu_seconds = cpu() - before;
    return r;
}

// The goal cell: at least or at most `bound` times the baseline; no goal when `bound` is 0.
std::string goal_cell(double ratio, double bound, bool at_least) {
    if (bound <= 0) return "none set";
    char g[32];
    snprintf(g, sizeof g, "%s %.2fx", at_least ? ">=" : "<=", bound);
    return goal_text(g, at_least ? ratio >= bound : ratio <= bound);
}

// One row: the figure, ours and the baseline (named `against`) with their ranges, the
// ratio's, and the goal.
void row(const std::string &figure, const std::string &unit, const std::vector<double> &ours, const std::string &against,
         const std::vector<double> &base, double bound, bool at_least, int digits = 0) {
    Spread r = spread(ratios(ours, base));
    print_row(figure, with_range(spread(ours), digits) + " " + unit,
              against + " " + with_range(spread(base), digits) + " " + unit, with_range(r, 2) + "x",
              goal_cell(r.median, bound, at_least));
}

// Sums of two series, repetition by repetition.
std::vector<double> plus(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) out.push_back(a[i] + b[i]);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    bool table = table_mode(argc, argv,
        "usage: bench_deployed [--table] [--seconds S] [--clients N]\n  sign-ons against the demo server as deployed, against a TLS echo and one store commit");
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
    // The store's floor: one transaction of a binding's size, as the server's store commits it.
    size_t binding_bytes = stored_row_bytes(server.store_file(), DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_NODE_BINDING);
    std::string synchronous = store_synchronous(server.config_file());
    if (binding_bytes == 0) return fprintf(stderr, "no binding in the server's store\n"), 1;
    pid_t server_pid = server.pid();
    auto server_cpu = [&] { return process_cpu_seconds(server_pid); };
    auto echo_cpu = [&] { return echo.cpu_seconds(); };

    print_table_header(table);
    std::vector<double> in_flight;  // every run's rate x mean round trip over its clients
    for (size_t n : kConcurrency) {
        if (only && n != only) continue;
        Runs ours, base;
        std::vector<double> commit_us;
        for (int rep = 0; rep < kRepetitions; rep++) {
            double server_s = 0, echo_s = 0;
            LoadResult s = timed_run(signon, n, seconds, server_cpu, server_s);
            LoadResult e = timed_run(baseline, n, seconds, echo_cpu, echo_s);
            if (s.broken || e.broken) return fprintf(stderr, "a connection broke:\n%s\n", server.error_log().c_str()), 1;
            record(ours, s, n, server_s);
            record(base, e, n, echo_s);
            if (n == 1) {
                commit_us.push_back(wal_commit_us(server.folder() + "/floor.db", synchronous, binding_bytes));
                if (commit_us.back() < 0) return fprintf(stderr, "the floor's SQLite file failed\n"), 1;
            }
            // The round trips account for every client when rate x mean round trip is the
            // client count: a check on the figures themselves, in the log of every run.
            fprintf(table ? stderr : stdout,
                    "  %zu at once, run %d: rate x mean round trip = %.1f (sign-ons), %.1f (echo)\n", n, rep + 1,
                    s.in_flight, e.in_flight);
        }
        in_flight.insert(in_flight.end(), ours.in_flight.begin(), ours.in_flight.end());
        in_flight.insert(in_flight.end(), base.in_flight.begin(), base.in_flight.end());
        std::string at = std::to_string(n) + (n == 1 ? " client" : " clients");
        row("plain sign-ons per second, deployed server, " + at, "/s", ours.rate, "TLS echo", base.rate,
            n >= 8 ? 0.25 : 0, true);
        if (n == 1) {
            row("sign-on round trip p50, " + at, "us", ours.p50,
                "TLS echo " + with_range(spread(base.p50)) + " us + one store transaction (" +
                    std::to_string(binding_bytes) + " bytes, synchronous " + synchronous + ") " +
                    with_range(spread(commit_us)) + " us =",
                plus(base.p50, commit_us), 1.5, false);
            row("server CPU per sign-on, " + at, "us", ours.cpu_us, "TLS echo server's per echo", base.cpu_us, 4,
                false, 1);
        } else {
            row("sign-on round trip p50, " + at, "us", ours.p50, "TLS echo", base.p50, 0, false);
        }
        row("sign-on round trip p99, " + at, "us", ours.p99, "TLS echo", base.p99, 0, false);
    }
    Spread law = spread(in_flight);
    print_row("closed-loop check: rate x mean round trip over the clients, every run", with_range(law, 3), "1", "",
              goal_text("0.95-1.05", law.low >= 0.95 && law.high <= 1.05));
    return 0;
}
