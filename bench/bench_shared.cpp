// Servers on one PostgreSQL store against one server, in one run: the sign-on round trip on
// the PostgreSQL backend against the SQLite file at its default and at "full" synchronous
// level (plain passwords, so the store's commits are what differs); the hashed sign-ons per
// second that four client nodes get from two servers against one (each client pinned to a
// server; distinct users, so the servers do not write one record); and the quotes verified per
// second of four enrolled client nodes, each pinned to a server and quoted at the server it
// uses, on two servers against one: kQuotesInFlight quotes at once per client, so that the
// servers, not the clients, are the limit. The quote figure is three repetitions, the one and
// the two servers taken in turns within each, their median and range, the ratio taken within
// each repetition; only quotes with verdict 0 count, and the others are printed. Real
// trustbusd processes on loopback, asked on control sockets. Uses the test script's cluster
// (TB_TEST_PG) when there is one, else starts its own.
//
// usage: bench_shared [--table] [SIGN_ONS_PER_LATENCY_RUN] [RATE_SECONDS]   (default 200, 4)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <password_hash.h>

#include "cluster.h"
#include "control_client.h"
#include "quote_load.h"
#include "shared_database.h"
#include "support/figures.h"

using namespace tbtest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 4;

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

// What a deployment's nodes run: the sign-on road, or the quote exchange with enrollment.
enum class Road { sign_on, quote };

// What the quote road's servers and clients load.
const std::vector<std::string> kQuoteServerModules = {"attest_server", "quote_verifier", "attest_registry"};
const std::vector<std::string> kQuoteClientModules = {"origin_stamp", "attest_client", "tcm_quote"};

// The demo's routes that `road` takes. Of the quote's, only the steps of the modules loaded
// here: the ones after the verdict that keep its record elsewhere (a signed result, an
// evidence log) are the demo's, not the road that the servers share a store for.
std::string routes_of(Road road) {
    if (road == Road::sign_on) return routes_file({kSignOnRoute});
    static const std::set<std::string> kQuoteRoutes = {"enroll", "node-approve", "pcrquote"};
    std::set<std::string> loaded(kQuoteServerModules.begin(), kQuoteServerModules.end());
    loaded.insert(kQuoteClientModules.begin(), kQuoteClientModules.end());
    json demo = json::parse(read_file(std::string(TB_SOURCE_DIR) + "/config/demo/routes.json")), kept = json::array();
    for (json r : demo["routes"]) {
        if (!kQuoteRoutes.count(r.value("name", ""))) continue;
        json steps = json::array();
        for (const json &step : r["steps"])
            if (loaded.count(step.value("module", ""))) steps.push_back(step);
        r["steps"] = steps;
        kept.push_back(r);
    }
    return json{{"routes", kept}}.dump();
}

// `servers` servers on the store `store` and kClients clients, client i on server i % servers.
// Node names start with `prefix`, so that two deployments can share one database.
struct Deployment {
    Deployment(int servers, const std::string &store, Road road, bool hashed = false, const std::string &prefix = "")
        : prefix(prefix), servers(servers), cluster(dir) {
        std::map<std::string, std::vector<std::string>> peers, modules, seeds, roles;
        std::map<std::string, std::string> extra;
        for (int s = 0; s < servers; s++) {
            std::string name = server(s);
            cluster.add(name, true);
            if (road == Road::sign_on) {
                modules[name] = {"subject_binder", "signon_verifier"};
                seeds[name] = {accounts(hashed)};
            } else {
                modules[name] = kQuoteServerModules;
            }
            roles[name] = {"server"};
            extra[name] = store;
        }
        for (int c = 0; c < kClients; c++) {
            std::string name = client(c);
            cluster.add(name, false);
            peers[name] = {server_of(c)};
            peers[server_of(c)].push_back(name);
            if (road == Road::sign_on) modules[name] = {"signon_client"};
            else modules[name] = kQuoteClientModules;
            roles[name] = {"client"};
        }
        cluster.configure(peers, modules, seeds, routes_of(road), roles, extra);
        if (road == Road::quote) give_clients_own_quote_keys();
        for (int s = 0; s < servers; s++) cluster.start(server(s));
        for (int c = 0; c < kClients; c++) {
            cluster.start(client(c));
            if (!cluster.wait_connected(client(c), "")) throw std::runtime_error(client(c) + " did not connect");
        }
        if (road == Road::quote) enroll_clients();
    }
    std::string server(int s) const { return prefix + "server-" + std::to_string(s); }
    std::string client(int c) const { return prefix + "client" + std::to_string(c); }
    std::string server_of(int c) const { return server(c % servers); }
    // One sign-on of client c's user, waited for; true when it succeeded.
    static bool sign_on(Control &control, int c) {
        json r = control.ask({{"op", "cmd"}, {"name", "login"}, {"value", "user" + std::to_string(c) + ":pw"},
                              {"wait_ms", 30000}});
        return r.contains("ended") && r["ended"]["records"][0].value("return_code", -1) == SUCCEED;
    }
    std::unique_ptr<Control> control(int c) {
        return std::make_unique<Control>(cluster.node(client(c)).dir + "/control.sock");
    }
    // Each client quoted at the server it uses.
    std::vector<tbbench::QuoteTarget> quote_targets() {
        std::vector<tbbench::QuoteTarget> targets;
        for (int c = 0; c < kClients; c++) targets.push_back({cluster.node(server_of(c)).dir + "/control.sock", client(c)});
        return targets;
    }

    std::string prefix;
    int servers;
    TempDir dir;
    Cluster cluster;

private:
    // Each client quotes with a key of its own, made in its folder at its first start.
    void give_clients_own_quote_keys() {
        for (int c = 0; c < kClients; c++) {
            const std::string &file = cluster.node(client(c)).config;
            json config = json::parse(read_file(file));
            for (json &m : config["modules"])
                if (m.value("name", "") == "tcm_quote") m["para"] = {{"key", "quote.key"}};
            std::ofstream(file) << config.dump(2);
        }
    }
    // Approves each client's key at its server as an operator would; throws unless a quote of
    // each then ends with verdict 0.
    void enroll_clients() {
        for (int c = 0; c < kClients; c++) {
            cluster.enroll(server_of(c), client(c));
            json answer = cluster.command(server_of(c), "pcrquote", "8@" + client(c), 30);
            if (tbbench::verdict_of(answer) != 0)
                throw std::runtime_error(client(c) + " was not enrolled: " + answer.dump().substr(0, 400));
        }
    }
};

double median_sign_on_us(const std::string &store, int n) {
    Deployment d(1, store, Road::sign_on);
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
    Deployment d(servers, store, Road::sign_on, true);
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

constexpr int kQuotesInFlight = 8;  // per client: the servers are the limit, not the clients

struct QuoteFigure {
    tbbench::Spread one, two, ratio;
    long not_verified = 0;
};

// Quotes verified per second on one server and on two, both deployments up at once and taken
// in turns, so that each repetition's pair sees the same moments of a shared machine.
QuoteFigure quote_rates(const std::string &store, double seconds) {
    Deployment one(1, store, Road::quote, false, "one-"), two(2, store, Road::quote, false, "two-");
    std::vector<double> ones, twos, ratios;
    QuoteFigure figure;
    for (int rep = 0; rep < 3; rep++) {
        tbbench::QuoteRate a = tbbench::quotes_verified_per_s(one.quote_targets(), kQuotesInFlight, seconds);
        tbbench::QuoteRate b = tbbench::quotes_verified_per_s(two.quote_targets(), kQuotesInFlight, seconds);
        if (a.per_second <= 0) throw std::runtime_error("no quote was verified on one server");
        ones.push_back(a.per_second);
        twos.push_back(b.per_second);
        ratios.push_back(b.per_second / a.per_second);
        figure.not_verified += a.not_verified + b.not_verified;
    }
    figure.one = tbbench::spread(ones);
    figure.two = tbbench::spread(twos);
    figure.ratio = tbbench::spread(ratios);
    return figure;
}

std::string fixed(double value, int digits, const std::string &unit) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f%s", digits, value, unit.c_str());
    return buf;
}

}  // namespace

int main(int argc, char **argv) {
    bool table_only = tbbench::table_mode(argc, argv,
        "usage: bench_shared [--table] [SIGN_ONS_PER_LATENCY_RUN] [RATE_SECONDS]   (default 200, 4)\n  servers sharing a PostgreSQL store, against one server on SQLite");
    std::vector<std::string> numbers;
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i]) != "--table") numbers.push_back(argv[i]);
    int n = numbers.size() > 0 ? std::max(1, std::atoi(numbers[0].c_str())) : 200;
    double seconds = numbers.size() > 1 ? std::atof(numbers[1].c_str()) : 4;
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
        QuoteFigure quotes = quote_rates(postgres, seconds);
        unsigned cores = std::thread::hardware_concurrency();
        std::string clients = std::to_string(kClients) + " clients";
        tbbench::print_table_header(table_only);
        tbbench::print_row("sign-on round trip, PostgreSQL store", fixed(lat_pg, 0, " us"),
                           "SQLite store " + fixed(lat_sqlite, 0, " us"), fixed(lat_pg / lat_sqlite, 2, "x"),
                           tbbench::goal_text("<= 1.3x", lat_pg / lat_sqlite <= 1.3));
        tbbench::print_row("sign-on round trip, PostgreSQL store", fixed(lat_pg, 0, " us"),
                           "SQLite store, synchronous full, " + fixed(lat_full, 0, " us"),
                           fixed(lat_pg / lat_full, 2, "x"), "");
        tbbench::print_row("hashed sign-ons per second, 2 servers, " + clients, fixed(two, 1, " /s"),
                           "1 server " + fixed(one, 1, " /s"), fixed(two / one, 2, "x"),
                           tbbench::goal_text(">= 1.8x (" + std::to_string(cores) + " cores here)", two / one >= 1.8));
        tbbench::print_row("quotes verified per second, 2 servers, " + clients + ", " +
                               std::to_string(kQuotesInFlight) + " in flight each",
                           tbbench::with_range(quotes.two) + " /s", "1 server " + tbbench::with_range(quotes.one) + " /s",
                           tbbench::with_range(quotes.ratio, 2) + "x",
                           tbbench::goal_text(">= 1.8x (" + std::to_string(cores) + " cores here)",
                                              quotes.ratio.median >= 1.8));
        printf("quotes that ended without verdict 0 (not counted): %ld\n", quotes.not_verified);
    } catch (const std::exception &e) {
        return fprintf(stderr, "bench_shared: %s\n", e.what()), 1;
    }
    return 0;
}
