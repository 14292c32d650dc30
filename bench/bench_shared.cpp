// Servers on one PostgreSQL store against one server, in one run: the sign-on round trip on
// the PostgreSQL backend against the SQLite file at its default and at "full" synchronous
// level (plain passwords, so the store's commits are what differs), and the hashed sign-ons per second that four client nodes get from two
// servers against one (each client pinned to a server; distinct users, so the servers do not
// write one record). Real trustbusd processes on loopback, asked on the clients' control
// sockets. Uses the test script's cluster (TB_TEST_PG) when there is one, else starts its own.
//
// usage: bench_shared [SIGN_ONS_PER_LATENCY_RUN] [RATE_SECONDS]   (default 200, 4)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <password_hash.h>

#include "cluster.h"
#include "control_client.h"
#include "shared_database.h"

using namespace tbtest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 4;
const std::string kRoutes = routes_file({kSignOnRoute});

// The store member of a server's configuration: SQLite, or the database.
std::string store_of(const std::string &conninfo, const std::string &password_file) {
    if (conninfo.empty()) return "{}";
    return json{{"store", {{"postgresql", conninfo}, {"password_file", password_file}}}}.dump();
}

std::string accounts(bool hashed) {
    json records = json::array();
    BYTE digest[32];
    tb_password::password_digest("pw", digest);
    for (int i = 0; i < kClients; i++)
        records.push_back({{"user_name", "user" + std::to_string(i)},
                           {"passwd", hashed ? tb_password::hash_digest(digest) : std::string("pw")},
                           {"role", 2}});
    return json::array({{{"type", 4112}, {"subtype", 3}, {"records", records}}}).dump();
}

// `servers` servers on the store `store` and kClients clients, client i on server i % servers.
struct Deployment {
    Deployment(int servers, const std::string &store, bool hashed) : cluster(dir) {
        std::map<std::string, std::vector<std::string>> peers, modules, seeds, roles;
        std::map<std::string, std::string> extra;
        for (int s = 0; s < servers; s++) {
            std::string name = "server-" + std::to_string(s);
            cluster.add(name, true);
            modules[name] = {"subject_binder", "signon_verifier"};
            seeds[name] = {accounts(hashed)};
            roles[name] = {"server"};
            extra[name] = store;
        }
        for (int c = 0; c < kClients; c++) {
            std::string name = "client" + std::to_string(c), server = "server-" + std::to_string(c % servers);
            cluster.add(name, false);
            peers[name] = {server};
            peers[server].push_back(name);
            modules[name] = {"signon_client"};
            roles[name] = {"client"};
        }
        cluster.configure(peers, modules, seeds, kRoutes, roles, extra);
        for (int s = 0; s < servers; s++) cluster.start("server-" + std::to_string(s));
        for (int c = 0; c < kClients; c++) {
            std::string name = "client" + std::to_string(c);
            cluster.start(name);
            if (!cluster.wait_connected(name, "")) throw std::runtime_error(name + " did not connect");
        }
    }
    // One sign-on of client c's user, waited for; true when it succeeded.
    static bool sign_on(Control &control, int c) {
        json r = control.ask({{"op", "cmd"}, {"name", "login"}, {"value", "user" + std::to_string(c) + ":pw"},
                              {"wait_ms", 30000}});
        return r.contains("ended") && r["ended"]["records"][0].value("return_code", -1) == SUCCEED;
    }
    std::unique_ptr<Control> control(int c) {
        return std::make_unique<Control>(cluster.node("client" + std::to_string(c)).dir + "/control.sock");
    }
    TempDir dir;
    Cluster cluster;
};

double median_sign_on_us(const std::string &store, int n) {
    Deployment d(1, store, false);
    auto control = d.control(0);
    Deployment::sign_on(*control, 0);
    std::vector<double> v;
    for (int i = 0; i < n; i++) {
        auto t = Clock::now();
        if (!Deployment::sign_on(*control, 0)) throw std::runtime_error("a sign-on failed");
        v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double hashed_rate(int servers, const std::string &store, double seconds) {
    Deployment d(servers, store, true);
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; c++)
        threads.emplace_back([&, c] {
            auto control = d.control(c);
            while (!stop) done += Deployment::sign_on(*control, c);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every client under way
    long before = done;
    auto t = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double rate = double(done - before) / std::chrono::duration<double>(Clock::now() - t).count();
    stop = true;
    for (auto &th : threads) th.join();
    return rate;
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 200;
    double seconds = argc > 2 ? std::atof(argv[2]) : 4;
    signal(SIGPIPE, SIG_IGN);
    try {
        std::unique_ptr<SharedDatabase> shared;
        std::unique_ptr<PrivateCluster> own;
        TempDir pg;
        std::string conninfo, password_file;
        if (SharedDatabase::configured()) {
            shared = std::make_unique<SharedDatabase>();
            conninfo = shared->conninfo();
            password_file = SharedDatabase::password_file();
        } else {
            std::filesystem::permissions(pg.path(), std::filesystem::perms(0711));
            own = std::make_unique<PrivateCluster>(pg.file("pg"));
            if (!own->running()) return fprintf(stderr, "no PostgreSQL cluster could be started\n"), 1;
            conninfo = own->conninfo();
            password_file = own->password_file();
        }
        std::string sqlite = store_of("", ""), postgres = store_of(conninfo, password_file);
        // PostgreSQL syncs its log at every commit; SQLite does so only at "full".
        std::string sqlite_full = json{{"store_synchronous", "full"}}.dump();
        double lat_sqlite = median_sign_on_us(sqlite, n), lat_full = median_sign_on_us(sqlite_full, n);
        double lat_pg = median_sign_on_us(postgres, n);
        double one = hashed_rate(1, postgres, seconds), two = hashed_rate(2, postgres, seconds);
        unsigned cores = std::thread::hardware_concurrency();
        printf("| figure | measured | baseline, same run | ratio | goal |\n|---|---|---|---|---|\n");
        printf("| sign-on round trip, PostgreSQL store | %.0f us | SQLite store %.0f us | %.2fx | <= 1.3x |\n", lat_pg,
               lat_sqlite, lat_pg / lat_sqlite);
        printf("| sign-on round trip, PostgreSQL store | %.0f us | SQLite store, synchronous full, %.0f us | %.2fx | |\n",
               lat_pg, lat_full, lat_pg / lat_full);
        printf("| hashed sign-ons per second, 2 servers, %d clients | %.1f /s | 1 server %.1f /s | %.2fx | >= 1.8x "
               "(%u cores here) |\n",
               kClients, two, one, two / one, cores);
    } catch (const std::exception &e) {
        return fprintf(stderr, "bench_shared: %s\n", e.what()), 1;
    }
    return 0;
}
