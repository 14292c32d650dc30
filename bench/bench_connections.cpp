// A server node holding many client connections, in the deployed layout (the demo's server:
// store file, control socket, demo routes): its memory per held TLS connection against
// OpenSSL's own per-connection state measured in the same run; a sign-on round trip while
// it holds them against the same round trip idle; and its CPU while it holds them and
// nothing happens. Each figure is repeated three times; the table gives median and spread.
//
// usage: bench_connections [CONNECTIONS]   (default 10000)
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cluster.h"
#include "rogue_peer.h"

using namespace tbtest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {


double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses: utime is the 12th, stime the 13th.
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> f; i++) {
        if (i == 12) utime = std::stod(f);
        if (i == 13) stime = std::stod(f);
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Spread {
    double median, low, high;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

std::string password_digest(const std::string &password) {
    uint8_t block[32] = {0};
    std::memcpy(block, password.data(), std::min<size_t>(password.size(), 32));
    auto d = sm3(block, 32);
    return hex(d.data(), d.size());
}

// One sign-on through the server's whole sign-on road, from a wire-level client: microseconds.
double sign_on_us(RoguePeer &probe, uint64_t trace) {
    RogueMessage login{4112, 1,
                       {{{"user_name", "bench"}, {"passwd", password_digest("bench-pw")},
                         {"machine_uuid", probe.fingerprint_hex()}}},
                       {}, "signon", 1, probe.fingerprint(), 0, trace};
    auto start = Clock::now();
    probe.send(login);
    auto answer = probe.receive(5000);
    if (!answer) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Median of many sign-ons, three times over.
Spread round_trip(RoguePeer &probe, uint64_t &trace) {
    std::vector<double> medians;
    for (int rep = 0; rep < 3; rep++) {
        std::vector<double> v;
        for (int i = 0; i < 200; i++) v.push_back(sign_on_us(probe, ++trace));
        medians.push_back(spread(v).median);
    }
    return spread(medians);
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
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
        // Keep the server's pending handshakes per address under its bound.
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
    // A handful refused under the handshake bounds does not void the figures; they say how many.
    h.held = done;
    return done * 100 >= ids.size() * 99;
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

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    signal(SIGPIPE, SIG_IGN);
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < rlim_t(n) + 256) {
        fprintf(stderr, "the descriptor limit (%lu) is below %d connections\n", (unsigned long)r.rlim_cur, n);
        return 1;
    }
    TempDir dir;
    std::string cmd = std::string(TB_SOURCE_DIR) + "/scripts/demo-config.sh " + dir.file("demo") + " " +
                      std::string(TB_BIN_DIR) + "/..";
    if (std::system(cmd.c_str()) != 0) return 1;

    fprintf(stderr, "making %d client keys...\n", n + 1);
    std::vector<tb::TlsIdentity> ids;
    std::filesystem::create_directories(dir.file("keys"));
    for (int i = 0; i <= n; i++) {
        std::string k = dir.file("keys/c" + std::to_string(i) + ".key");
        ids.push_back(tb::load_or_make_identity(k, k + ".crt", "c" + std::to_string(i)));
    }
    json server = json::parse(read_file(dir.file("demo/server.json")));
    for (int i = 0; i <= n; i++)
        server["network"]["peers"].push_back({{"name", "c" + std::to_string(i)},
                                              {"roles", {"c" + std::to_string(i)}},
                                              {"fingerprint", tb::to_hex(ids[size_t(i)].fingerprint.data(), 32)}});
    std::ofstream(dir.file("demo/server.json")) << server.dump();
    json seed = json::parse(read_file(dir.file("demo/server_seed.json")));
    for (auto &kind : seed)
        if (kind["type"] == 4112 && kind["subtype"] == 3)
            kind["records"].push_back({{"user_name", "bench"}, {"passwd", "bench-pw"}, {"role", 1}});
    std::ofstream(dir.file("demo/server_seed.json")) << seed.dump();
    std::string listen = server["network"]["listen"];
    int port = std::stoi(listen.substr(listen.rfind(':') + 1));

    Cluster cluster(dir);
    cluster.adopt("server", dir.file("demo/server"), dir.file("demo/server.json"));
    cluster.start("server");
    pid_t pid = cluster.node("server").pid;

    // The probe is client c0; the held connections are c1..cN.
    RoguePeer probe(ids[0].key_file, TB_FORMATS_DIR, dir.file("demo/routes.json"));
    if (!probe.connect(port)) return fprintf(stderr, "the probe could not connect\n"), 1;
    uint64_t trace = 0;
    sign_on_us(probe, ++trace);  // warm up
    Spread idle_rtt = round_trip(probe, trace);
    long rss_before = rss_kib(pid);

    Holder held;
    std::vector<tb::TlsIdentity> rest(ids.begin() + 1, ids.end());
    fprintf(stderr, "opening %d connections...\n", n);
    if (!hold(held, rest, port)) {
        fprintf(stderr, "server log:\n%s\n", cluster.file("server", "error.log").substr(0, 4000).c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long rss_after = rss_kib(pid);
    json status = cluster.ctl_json("server", "status");
    Spread busy_rtt = round_trip(probe, trace);

    std::vector<double> cpu;
    for (int rep = 0; rep < 3; rep++) {
        double c0 = cpu_seconds(pid);
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu.push_back(100.0 * (cpu_seconds(pid) - c0) / wall);
    }
    Spread idle_cpu = spread(cpu);

    std::vector<double> ossl;
    for (int rep = 0; rep < 3; rep++) ossl.push_back(openssl_bytes_per_connection(ids[0], ids[1], 1000));
    Spread openssl_per = spread(ossl);
    double server_per = double(rss_after - rss_before) * 1024.0 / double(held.held);

    printf("server holding %zu of %d client connections opened (%d linked peers reported)\n", held.held, n,
           status.value("connected", 0));
    printf("| figure | measured | baseline, same run | ratio or difference | goal |\n|---|---|---|---|---|\n");
    printf("| memory per held connection | %.1f KiB (RSS) | OpenSSL's own state %.1f KiB (%.1f-%.1f) | +%.1f KiB | <= +64 KiB |\n",
           server_per / 1024, openssl_per.median / 1024, openssl_per.low / 1024, openssl_per.high / 1024,
           (server_per - openssl_per.median) / 1024);
    printf("| sign-on round trip, %d held | %.0f us (%.0f-%.0f) | idle %.0f us (%.0f-%.0f) | %.2fx | <= 1.5x |\n", n,
           busy_rtt.median, busy_rtt.low, busy_rtt.high, idle_rtt.median, idle_rtt.low, idle_rtt.high,
           busy_rtt.median / idle_rtt.median);
    printf("| CPU of the server holding them, idle | %.2f%% of a core (%.2f-%.2f) | | | < 1%% |\n", idle_cpu.median,
           idle_cpu.low, idle_cpu.high);
    return 0;
}
