// Sign-on over loopback TLS against a real trustbusd server in the deployed layout (the demo
// server's configuration: its store file, control socket, demo routes and modules, the sign-on
// verifier on every core), with accounts user0..15 added to its seed: the round trip of one
// sign-on against a plain TLS ping-pong of the same size run in this process, and the rate the
// server takes from 16 concurrent clients, with plain and with hashed passwords; the hashed
// rate against Argon2id's own rate at the same cost on one core and on every core, in this
// process. The rates are three repetitions each, median and spread (lowest-highest). The
// clients speak the wire format directly (each with its own pinned key), so the figures are
// the server's.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <password_hash.h>

#include "network/tls.h"
#include "network/wire.h"
#include "test_node.h"

using namespace tbtest;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr int kClients = 16;
constexpr int kRepetitions = 3;
std::map<std::string, double> results;

struct Spread {
    double median, low, high;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? Spread{0, 0, 0} : Spread{v[v.size() / 2], v.front(), v.back()};
}
std::map<std::string, Spread> spreads;

std::string run(const std::string &cmd) {
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct Identity {
    std::string dir, fingerprint;
};

Identity keygen(const TempDir &tmp, const std::string &name) {
    Identity id{tmp.file(name), ""};
    std::filesystem::create_directories(id.dir);
    std::ofstream(id.dir + "/k.json") << R"({"name": ")" << name
                                       << R"(", "formats": "x", "routes": "x", "modules": [], "network": {"key": "node.key"}})";
    id.fingerprint = run(std::string(TB_BIN_DIR) + "/trustbusd keygen --config " + id.dir + "/k.json");
    return id;
}

SSL_CTX *context(const Identity &id, bool server) {
    tb::TlsIdentity t{id.dir + "/node.key", id.dir + "/node.key.crt", {}};
    return tb::make_tls_context(t, server);
}

int connect_tcp(int port) {
    for (int attempt = 0; attempt < 200; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

bool read_exact(SSL *ssl, char *p, size_t n) {
    while (n) {
        int r = SSL_read(ssl, p, int(n));
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Reads one frame; returns its payload.
bool read_frame(SSL *ssl, std::string &payload) {
    char h[4];
    if (!read_exact(ssl, h, 4)) return false;
    payload.resize(tb::frame_length(h));
    return read_exact(ssl, payload.data(), payload.size());
}

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string routes;  // the routes file it runs
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The demo server laid out in `tmp`, pinning the given clients, with accounts user0..15
// (password "pw") in a seed file of their own.
bool start_server(Server &s, const TempDir &tmp, const std::vector<Identity> &clients, bool hashed) {
    std::string demo = tmp.file(hashed ? "demo-hashed" : "demo-plain");
    if (std::system((std::string(TB_SOURCE_DIR) + "/scripts/demo-config.sh " + demo + " " + TB_BIN_DIR + "/..").c_str()))
        return false;
    json seed = json::array({{{"type", 4112}, {"subtype", 3}, {"records", json::array()}}});
    BYTE digest[32];
    tb_password::password_digest("pw", digest);
    for (int i = 0; i < kClients; i++)
        seed[0]["records"].push_back({{"user_name", "user" + std::to_string(i)},
                                      {"passwd", hashed ? tb_password::hash_digest(digest) : std::string("pw")}});
    std::ofstream(demo + "/bench_seed.json") << seed.dump();
    json c = json::parse(read_file(demo + "/server.json"));
    c["seed"].push_back(demo + "/bench_seed.json");
    c["audit_log"] = "none";
    for (size_t i = 0; i < clients.size(); i++)
        c["network"]["peers"].push_back({{"name", "c" + std::to_string(i)}, {"fingerprint", clients[i].fingerprint}});
    c["network"]["queue_limit"] = 100000;
    std::string listen = c["network"]["listen"];
    s.port = std::stoi(listen.substr(listen.rfind(':') + 1));
    s.routes = read_file(demo + "/routes.json");
    std::ofstream(demo + "/server.json") << c.dump(2);
    s.pid = fork();
    if (s.pid == 0) {
        FILE *o = freopen("/dev/null", "w", stdout);
        (void)o;
        std::string cfg = demo + "/server.json";
        execl((std::string(TB_BIN_DIR) + "/trustbusd").c_str(), "trustbusd", "--config", cfg.c_str(), (char *)nullptr);
        _exit(127);
    }
    return true;
}

struct Client {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    int fd = -1;
    std::string frame;  // one sign-on request
    ~Client() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) close(fd);
        if (ctx) SSL_CTX_free(ctx);
    }
};

bool open_client(Client &c, const Identity &id, int port, int user, const tb::FormatRegistry &formats,
                 const tb::RouteTable &routes) {
    c.ctx = context(id, false);
    c.fd = connect_tcp(port);
    if (c.fd < 0) return false;
    c.ssl = SSL_new(c.ctx);
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_connect(c.ssl) != 1) return false;
    tb::Message m(4112, 1);
    record_USER_DEFINE_LOGIN login{};
    std::string name = "user" + std::to_string(user);
    login.user_name = name.data();
    tb_password::password_digest("pw", reinterpret_cast<BYTE *>(login.passwd));
    m.records.push_back(std::make_unique<tb::RecordBox>(formats.find(4112, 1), &login));
    m.route.route = routes.find("signon");
    m.route.step = 1;  // the server's first step: the client's step ran on this client
    std::string raw;
    tb::from_hex(id.fingerprint, raw);
    std::memcpy(m.route.origin.data(), raw.data(), 32);
    c.frame = tb::encode_frame(m, routes);
    return true;
}

// The median and 99th percentile of sign-on round trips from one client.
void measure_rtt(Client &c, int n, const std::string &name) {
    std::vector<double> us;
    std::string payload;
    for (int i = 0; i < n; i++) {
        auto t0 = Clock::now();
        SSL_write(c.ssl, c.frame.data(), int(c.frame.size()));
        if (!read_frame(c.ssl, payload)) return;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    results[name + ".p50"] = us[us.size() / 2];
    results[name + ".p99"] = us[us.size() * 99 / 100];
}

// Sign-ons per second from all clients, each keeping `window` requests in flight.
double measure_rate(std::vector<std::unique_ptr<Client>> &clients, double seconds, int window) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (auto &cp : clients) {
        threads.emplace_back([&, c = cp.get()] {
            std::string payload;
            long sent = 0, got = 0;
            for (; sent < window; sent++) SSL_write(c->ssl, c->frame.data(), int(c->frame.size()));
            while (!stop) {
                if (!read_frame(c->ssl, payload)) return;
                got++;
                done++;
                SSL_write(c->ssl, c->frame.data(), int(c->frame.size()));
                sent++;
            }
            while (got < sent && read_frame(c->ssl, payload)) got++;  // drain
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    long count = done.load();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto &t : threads) t.join();
    return double(count) / elapsed;
}

// A plain TLS ping-pong of the same sizes, in this process.
void measure_pingpong(const Identity &server_id, const Identity &client_id, size_t request, size_t reply, int n) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    std::thread echo([&] {
        int fd = accept(lfd, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL_CTX *ctx = context(server_id, true);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string in(request, '\0'), out(reply, 'r');
            while (read_exact(ssl, in.data(), in.size())) SSL_write(ssl, out.data(), int(out.size()));
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    });
    Client c;
    c.ctx = context(client_id, false);
    c.fd = connect_tcp(ntohs(a.sin_port));
    c.ssl = SSL_new(c.ctx);
    SSL_set_fd(c.ssl, c.fd);
    SSL_connect(c.ssl);
    std::string out(request, 'q'), in(reply, '\0');
    std::vector<double> us;
    for (int i = 0; i < n; i++) {
        auto t0 = Clock::now();
        SSL_write(c.ssl, out.data(), int(out.size()));
        read_exact(c.ssl, in.data(), in.size());
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    SSL_shutdown(c.ssl);
    shutdown(c.fd, SHUT_RDWR);
    echo.join();
    close(lfd);
    std::sort(us.begin(), us.end());
    results["pingpong.p50"] = us[us.size() / 2];
    results["pingpong.p99"] = us[us.size() * 99 / 100];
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

void BM_Argon2id(benchmark::State &state) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (auto _ : state) {
        std::vector<double> one, all;
        for (int rep = 0; rep < kRepetitions; rep++) {
            one.push_back(argon2_rate(1, 2.0));
            all.push_back(argon2_rate(cores, 2.0));
        }
        spreads["argon2.one_core"] = spread(one);
        spreads["argon2.all_cores"] = spread(all);
        state.counters["all_cores_per_s"] = spreads["argon2.all_cores"].median;
    }
}
BENCHMARK(BM_Argon2id)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SignOn(benchmark::State &state) {
    bool hashed = state.range(0) != 0;
    TempDir tmp;
    std::vector<Identity> ids;
    for (int i = 0; i < kClients; i++) ids.push_back(keygen(tmp, "client" + std::to_string(i)));
    auto formats = tb::FormatRegistry::load_dir(TB_FORMATS_DIR);
    for (auto _ : state) {
        Server s;
        if (!start_server(s, tmp, ids, hashed)) {
            state.SkipWithError("cannot lay out the demo server");
            return;
        }
        auto routes = tb::RouteTable::parse(s.routes, "routes");
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kClients; i++) {
            clients.push_back(std::make_unique<Client>());
            if (!open_client(*clients.back(), ids[size_t(i)], s.port, i, *formats, routes)) {
                state.SkipWithError("cannot connect to the server");
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // links up on the server
        std::string tag = hashed ? "hashed" : "plain";
        // One reply, to size the ping-pong and check the answer.
        std::string payload;
        SSL_write(clients[0]->ssl, clients[0]->frame.data(), int(clients[0]->frame.size()));
        read_frame(clients[0]->ssl, payload);
        std::string error;
        auto reply = tb::decode_payload(payload, *formats, routes, error);
        int code = reply && !reply->records.empty()
                       ? static_cast<record_USER_DEFINE_RETURN *>(reply->records[0]->data)->return_code : -1;
        if (code != SUCCEED) {
            state.SkipWithError("the server did not answer SUCCEED");
            return;
        }
        if (!hashed) {
            measure_rtt(*clients[0], 3000, "signon");
            measure_pingpong(ids[0], ids[1], clients[0]->frame.size(), payload.size() + 4, 3000);
        }
        std::vector<double> rates;
        for (int rep = 0; rep < kRepetitions; rep++) rates.push_back(measure_rate(clients, 3.0, hashed ? 2 : 32));
        spreads["rate." + tag] = spread(rates);
        state.counters["signons_per_s"] = spreads["rate." + tag].median;
    }
}
BENCHMARK(BM_SignOn)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto r = [](const char *k) { return results.count(k) ? results[k] : 0.0; };
    auto m = [](const char *k) { return spreads.count(k) ? spreads[k].median : 0.0; };
    auto range = [](const char *k) {
        Spread v = spreads.count(k) ? spreads[k] : Spread{0, 0, 0};
        char text[64];
        snprintf(text, sizeof text, "%.0f/s (%.0f-%.0f)", v.median, v.low, v.high);
        return std::string(text);
    };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    printf("\n| figure | measured | baseline, same run | ratio | goal |\n|---|---|---|---|---|\n");
    printf("| sign-on round trip p50 (p99) | %.0f us (%.0f us) | TLS ping-pong p50 %.0f us (p99 %.0f us) | %.2fx (%.2fx) | "
           "<= 4x |\n",
           r("signon.p50"), r("signon.p99"), r("pingpong.p50"), r("pingpong.p99"),
           ratio(r("signon.p50"), r("pingpong.p50")), ratio(r("signon.p99"), r("pingpong.p99")));
    printf("| sign-ons per second, %d clients, plain passwords | %s | | | >= 5000/s |\n", kClients,
           range("rate.plain").c_str());
    printf("| hashed sign-ons per second, %d clients | %s | Argon2id checks, same cost, 1 core: %s | %.2fx | |\n",
           kClients, range("rate.hashed").c_str(), range("argon2.one_core").c_str(),
           ratio(m("rate.hashed"), m("argon2.one_core")));
    printf("| hashed sign-ons per second, %d clients | %s | Argon2id checks, same cost, %u cores: %s | %.2fx | >= 0.8x |\n",
           kClients, range("rate.hashed").c_str(), cores, range("argon2.all_cores").c_str(),
           ratio(m("rate.hashed"), m("argon2.all_cores")));
    return 0;
}
