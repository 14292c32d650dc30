// A server node holding many client connections, in the deployed layout (the demo's server:
// store file, control socket, demo routes), each client with its own pinned key and its own
// loopback address: its memory per held TLS connection against OpenSSL's own per-connection
// state measured in the same run; a sign-on round trip while it holds them against the same
// round trip on a twin server holding none, taken in turns so that both see the same moments
// of a shared machine; and its CPU and wake-ups while it holds them and nothing happens,
// beside the twin's. Each figure is repeated three times; the table gives median and range.
//
// usage: bench_connections [--table] [CONNECTIONS...]   (default 1000, then 10000)
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <user_define.h>

#include "support/deployed_server.h"
#include "support/figures.h"
#include "support/wire_client.h"

using namespace tbbench;
using Clock = std::chrono::steady_clock;

namespace {

// One sign-on through the server's whole sign-on road: microseconds, or -1 without an answer.
double sign_on_us(WireClient &probe, const std::string &request, const DeployedServer &server) {
    std::string answer;
    auto start = Clock::now();
    if (!probe.exchange(request, answer) || signon_code(answer, server.formats(), server.routes()) != SUCCEED)
        return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Sign-ons on two servers taken in turns, 20 at a time, so that both see the same moments of
// a shared machine: three repetitions of 200 each; the median of each repetition, for each
// server. False when one got no answer.
struct Paired {
    std::vector<double> a, b;
};

bool round_trips(WireClient &probe_a, const std::string &request_a, const DeployedServer &a, WireClient &probe_b,
                 const std::string &request_b, const DeployedServer &b, Paired &out) {
    for (int rep = 0; rep < 3; rep++) {
        std::vector<double> va, vb;
        for (int block = 0; block < 10; block++)
            for (int side = 0; side < 2; side++)
                for (int i = 0; i < 20; i++) {
                    double us = side == 0 ? sign_on_us(probe_a, request_a, a) : sign_on_us(probe_b, request_b, b);
                    if (us < 0) return false;
                    (side == 0 ? va : vb).push_back(us);
                }
        out.a.push_back(spread(va).median);
        out.b.push_back(spread(vb).median);
    }
    return true;
}

// Opens and handshakes `ids.size()` client connections, one key each, all at once.
struct Holder {
    size_t held = 0;  // handshakes completed
    std::vector<SSL *> ssl;
    std::vector<int> fds;
    ~Holder() {
        for (SSL *s : ssl) SSL_free(s);
        for (int fd : fds) close(fd);
    }
};

bool hold(Holder &h, const std::vector<tb::TlsIdentity> &ids, int port) {
    SSL_CTX *ctx = tb::make_tls_context(ids[0], false);
    int ep = epoll_create1(0);
    size_t done = 0, failed = 0;
    for (size_t i = 0; i < ids.size(); i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = tbtest::loopback(port);
        // Each client from its own loopback address, as ten thousand client nodes would come
        // from their own: the server's bound on pending handshakes per address is for one
        // address that opens many, which these are not.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | uint32_t(1 + i));
        bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        SSL *s = SSL_new(ctx);
        SSL_use_certificate_file(s, ids[i].cert_file.c_str(), SSL_FILETYPE_PEM);
        SSL_use_PrivateKey_file(s, ids[i].key_file.c_str(), SSL_FILETYPE_PEM);
        SSL_set_fd(s, fd);
        SSL_set_connect_state(s);
        h.ssl.push_back(s);
        h.fds.push_back(fd);
        epoll_event ev{EPOLLIN | EPOLLOUT, {}};
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        // Keep the handshakes in flight few enough for the server to finish each within its
        // handshake timeout.
        while (i + 1 - done - failed >= 48) {
            epoll_event evs[64];
            int n = epoll_wait(ep, evs, 64, 1000);
            if (n <= 0) break;
            for (int k = 0; k < n; k++) {
                size_t j = evs[k].data.u64;
                int rc = SSL_do_handshake(h.ssl[j]);
                if (rc == 1) {
                    done++;
                    epoll_ctl(ep, EPOLL_CTL_DEL, h.fds[j], nullptr);
                } else {
                    int err = SSL_get_error(h.ssl[j], rc);
                    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                        failed++;
                        epoll_ctl(ep, EPOLL_CTL_DEL, h.fds[j], nullptr);
                    }
                }
            }
        }
    }
    for (auto until = Clock::now() + std::chrono::seconds(240); done + failed < ids.size() && Clock::now() < until;) {
        epoll_event evs[64];
        int n = epoll_wait(ep, evs, 64, 1000);
        for (int k = 0; k < n; k++) {
            size_t j = evs[k].data.u64;
            int rc = SSL_do_handshake(h.ssl[j]);
            int err = rc == 1 ? 0 : SSL_get_error(h.ssl[j], rc);
            if (rc == 1 || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)) {
                (rc == 1 ? done : failed)++;
                epoll_ctl(ep, EPOLL_CTL_DEL, h.fds[j], nullptr);
            }
        }
    }
    close(ep);
    SSL_CTX_free(ctx);
    if (failed || done < ids.size())
        fprintf(stderr, "%zu of %zu handshakes done, %zu failed\n", done, ids.size(), failed);
    h.held = done;
    return done == ids.size();
}

// OpenSSL's own memory for a server-side TLS 1.3 connection with the node's settings: server
// ends of in-memory handshakes, the client ends freed, measured as heap in use.
double openssl_bytes_per_connection(const tb::TlsIdentity &server_id, const tb::TlsIdentity &client_id, int n) {
    SSL_CTX *sctx = tb::make_tls_context(server_id, true);
    SSL_CTX *cctx = tb::make_tls_context(client_id, false);
    std::vector<SSL *> servers;
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < n; i++) {
        SSL *s = SSL_new(sctx), *c = SSL_new(cctx);
        BIO *sb, *cb;
        BIO_new_bio_pair(&sb, 0, &cb, 0);
        SSL_set_bio(s, sb, sb);
        SSL_set_bio(c, cb, cb);
        SSL_set_accept_state(s);
        SSL_set_connect_state(c);
        for (int round = 0; round < 10; round++) {
            int rc1 = SSL_do_handshake(c), rc2 = SSL_do_handshake(s);
            if (rc1 == 1 && rc2 == 1) break;
        }
        SSL_free(c);
        servers.push_back(s);
    }
    double per = double(mallinfo2().uordblks - before) / n;
    for (SSL *s : servers) SSL_free(s);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    return per;
}

// The figures of a server holding `n` connections; false when it could not hold them all or
// stopped answering.
bool held_server_figures(int n, bool table) {
    tbtest::TempDir dir, twin_dir;
    fprintf(stderr, "making %d client keys...\n", n + 1);
    // The probe is client c0, with the one account; the held connections are c1..cN. The twin
    // is the same server with the same pinned keys that holds nothing: the baseline, measured
    // in turns with it.
    DeployedServer server(dir, size_t(n) + 1, 1);
    DeployedServer twin(twin_dir, server.clients(), 1);
    if (!server.start() || !twin.start())
        return fprintf(stderr, "a server did not start:\n%s\n", server.error_log().c_str()), false;
    pid_t pid = server.pid(), twin_pid = twin.pid();

    WireClient probe(server.clients()[0]), twin_probe(server.clients()[0]);
    if (!probe.connect(server.port()) || !twin_probe.connect(twin.port()))
        return fprintf(stderr, "the probe could not connect\n"), false;
    std::string request = signon_frame(server.formats(), server.routes(), DeployedServer::user(0),
                                       DeployedServer::kPassword, server.clients()[0]);
    if (sign_on_us(probe, request, server) < 0 || sign_on_us(twin_probe, request, twin) < 0)  // warm up
        return fprintf(stderr, "the probe did not sign on:\n%s\n", server.error_log().c_str()), false;
    Paired before;
    round_trips(probe, request, server, twin_probe, request, twin, before);
    long rss_before = tbtest::rss_kib(pid);

    Holder held;
    std::vector<tb::TlsIdentity> rest(server.clients().begin() + 1, server.clients().end());
    fprintf(stderr, "opening %d connections...\n", n);
    if (!hold(held, rest, server.port())) {
        fprintf(stderr, "server log:\n%s\n", server.error_log().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long rss_after = tbtest::rss_kib(pid);
    nlohmann::json status = server.cluster().ctl_json("server", "status");
    fprintf(stderr, "holding %zu; timing sign-ons\n", held.held);
    Paired busy;
    if (!round_trips(probe, request, server, twin_probe, request, twin, busy)) {
        fprintf(stderr, "the probe got no answer with %d held:\n%s\n", n, server.error_log().c_str());
        return false;
    }

    // Both servers' CPU and wake-ups over the same windows.
    std::vector<double> cpu, twin_cpu, wakeups, twin_wakeups;
    for (int rep = 0; rep < 3; rep++) {
        double c0 = process_cpu_seconds(pid), t0c = process_cpu_seconds(twin_pid);
        uint64_t s0 = context_switches(pid), t0s = context_switches(twin_pid);
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu.push_back(100.0 * (process_cpu_seconds(pid) - c0) / wall);
        twin_cpu.push_back(100.0 * (process_cpu_seconds(twin_pid) - t0c) / wall);
        wakeups.push_back(double(context_switches(pid) - s0) / wall);
        twin_wakeups.push_back(double(context_switches(twin_pid) - t0s) / wall);
    }

    std::vector<double> ossl_kib;
    for (int rep = 0; rep < 3; rep++)
        ossl_kib.push_back(openssl_bytes_per_connection(server.clients()[0], server.clients()[1], 1000) / 1024);
    Spread openssl_per = spread(ossl_kib);
    double server_per_kib = double(rss_after - rss_before) / double(held.held);

    if (!table)
        printf("server holding %zu of %d client connections opened (%d linked peers reported)\n", held.held, n,
               status.value("connected", 0));
    print_table_header(table);
    char ours[64], diff[64];
    snprintf(ours, sizeof ours, "%.1f KiB (RSS)", server_per_kib);
    snprintf(diff, sizeof diff, "%+.1f KiB", server_per_kib - openssl_per.median);
    print_row("memory per held connection, " + std::to_string(held.held) + " held", ours,
              "OpenSSL's own state " + with_range(openssl_per, 1) + " KiB", diff,
              goal_text("<= +64 KiB", server_per_kib - openssl_per.median <= 64));
    std::vector<double> ratio_per_rep;
    for (size_t i = 0; i < busy.a.size(); i++) ratio_per_rep.push_back(busy.a[i] / busy.b[i]);
    Spread ratio = spread(ratio_per_rep);
    print_row("sign-on round trip p50, " + std::to_string(held.held) + " held", with_range(spread(busy.a)) + " us",
              "same server holding none, in turns " + with_range(spread(busy.b)) + " us (before holding: " +
                  with_range(spread(before.a)) + " us)",
              with_range(ratio, 2) + "x", goal_text("<= 1.5x", ratio.median <= 1.5));
    Spread idle_cpu = spread(cpu);
    // Holding a thousand, the server is held to an idle node's bound; holding ten thousand,
    // to the looser one it has had.
    double cpu_bound = held.held <= 1000 ? 0.1 : 1;
    char cpu_goal[32];
    snprintf(cpu_goal, sizeof cpu_goal, "< %g%% of a core", cpu_bound);
    print_row("CPU of the server holding " + std::to_string(held.held) + ", idle", with_range(idle_cpu, 3) + " % of a core",
              "same server holding none " + with_range(spread(twin_cpu), 3) + " % of a core", "",
              goal_text(cpu_goal, idle_cpu.median < cpu_bound));
    print_row("wake-ups per second of the server holding " + std::to_string(held.held) + ", idle (all its threads)",
              with_range(spread(wakeups), 1), "same server holding none " + with_range(spread(twin_wakeups), 1), "",
              "none set");
    return held.held == size_t(n);
}

}  // namespace

int main(int argc, char **argv) {
    bool table = table_mode(argc, argv,
        "usage: bench_connections [--table] [CONNECTIONS...]   (default 1000, then 10000)\n  a server holding many client connections: memory, round trip and idle CPU");
    // Without a count: a thousand connections, then ten thousand.
    std::vector<int> counts;
    for (int i = 1; i < argc; i++)
        if (argv[i][0] != '-') counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1000, 10000};
    signal(SIGPIPE, SIG_IGN);
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    int most = *std::max_element(counts.begin(), counts.end());
    if (r.rlim_cur < rlim_t(most) + 256) {
        fprintf(stderr, "the descriptor limit (%lu) is below %d connections\n", (unsigned long)r.rlim_cur, most);
        return 1;
    }
    bool all_held = true;
    for (int n : counts) all_held = held_server_figures(n, table) && all_held;
    return all_held ? 0 : 1;
}
