// trustbusd: runs one node from its configuration until SIGTERM or SIGINT; checks a
// configuration without starting it; makes a node's key; moves a store file to PostgreSQL.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#ifdef TB_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif
#include <trustbus/version.h>

#include "control/control_server.h"
#include "crash_report.h"
#include "liveness.h"
#include "control/metrics.h"
#include "loading/instance_lock.h"
#include "metrics_endpoint.h"
#include "node/check.h"
#include "node/node.h"
#include "network/network.h"
#include "store/backend.h"

namespace {

const char *kAbout =
    "Runs one trustbus node: loads the record formats, the record store (its SQLite file and\n"
    "seed data), the routes and the modules that the configuration names, starts every module\n"
    "on a thread of its own, connects to its peer nodes over TLS and moves the modules'\n"
    "messages along their routes.\n"
    "\n"
    "Signals: SIGTERM or SIGINT stops the node: the modules end, what is queued for connected\n"
    "peers is sent within network.shutdown_ms (a line counts, per peer, the frames that could\n"
    "not go, another those written on a road that comes back and not answered; trustbusctl\n"
    "waiting on them exits 8) and the store is flushed. SIGHUP opens the log files again\n"
    "(after rotation).\n"
    "\n"
    "One node runs per data folder (the store's folder): a second start is refused with the\n"
    "pid of the one running. A node with a network needs its key: run `trustbusd keygen` first\n"
    "(it needs no peer yet: peers are pinned later). Under systemd (Type=notify) it reports\n"
    "ready once it runs.";

int keygen(const std::string &path) {
    tb::NodeConfig config = tb::NodeConfig::load(path);
    if (config.network.is_null()) {
        fprintf(stderr, "trustbusd: %s has no network section, so no key\n", config.file.c_str());
        return 1;
    }
    // Only the key's paths: a key is made before any peer's fingerprint is known.
    tb::NetworkConfig nc = tb::NetworkConfig::parse_identity(config.network, config.file, config.base_dir);
    tb::TlsIdentity id = tb::load_or_make_identity(nc.key_file, nc.cert_file, config.name);
    printf("%s\n", tb::to_hex(id.fingerprint.data(), 32).c_str());
    return 0;
}

int check(const std::string &path) {
    tb::CheckFindings found = tb::check_node(path);
    for (const std::string &p : found.problems) fprintf(stderr, "%s\n", p.c_str());
    for (const std::string &w : found.warnings) fprintf(stderr, "warning: %s\n", w.c_str());
    auto count = [](size_t n, const char *what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    if (!found.problems.empty()) {
        fprintf(stderr, "trustbusd: %s: %s\n", path.c_str(), count(found.problems.size(), "problem").c_str());
        return 1;
    }
    printf("%s: configuration, routes, formats and seed are in order%s\n", path.c_str(),
           found.warnings.empty() ? "" : (" (" + count(found.warnings.size(), "warning") + ")").c_str());
    return 0;
}

// Copies every record and seed mark of an SQLite store file into the configured PostgreSQL
// store, in transactions of kMigrateBatch changes, keeping each row's first-stored order and
// time. A target that holds anything is refused unless `into_nonempty`: the file's rows then
// replace the target's rows of the same identifiers. The file is renamed FILE.migrated once
// everything is in, so that the node's start does not warn of it.
constexpr size_t kMigrateBatch = 512;

int migrate(const std::string &path, std::string from, bool into_nonempty, bool load_damaged) {
    tb::NodeConfig config = tb::NodeConfig::load(path);
    if (config.store_postgresql.empty()) {
        fprintf(stderr, "trustbusd: %s: field 'store': not a PostgreSQL store; nothing to migrate into\n",
                config.file.c_str());
        return 1;
    }
    if (from.empty()) from = config.default_store_file();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(from, ec)) {
        fprintf(stderr, "trustbusd: no SQLite store file at %s (give it with --from FILE)\n", from.c_str());
        return 1;
    }
    // A node still running on the file would go on writing what the copy misses.
    tb::InstanceLock lock;
    lock.acquire(std::filesystem::path(from).parent_path().string(), config.name);
    std::vector<tb::StoreChange> changes;
    size_t records = 0, marks = 0;
    tb::LoadReport report = tb::open_sqlite_backend(from)->load(
        [&](const tb::PersistedRow &row) {
            changes.push_back({tb::StoreChange::Op::Put, row, {}});
            records++;
        },
        [&](const tb::SeedMark &m) {
            tb::StoreChange c = tb::StoreChange::of(tb::StoreChange::Op::Mark, m.type, m.subtype, m.uuid);
            c.digest = m.digest;
            changes.push_back(c);
            marks++;
        });
    for (const std::string &p : report.problems) fprintf(stderr, "trustbusd: %s\n", p.c_str());
    if (!report.problems.empty() && !load_damaged) {
        fprintf(stderr, "trustbusd: %s is damaged: nothing migrated (--load-damaged-store moves what can be read)\n",
                from.c_str());
        return 1;
    }
    std::unique_ptr<tb::StoreBackend> target = tb::open_configured_store(config);
    std::string reason;
    bool any = false;
    if (!target->holds_anything(any, reason)) throw tb::ConfigError("store.postgresql: cannot be read: " + reason);
    if (any && !into_nonempty) {
        fprintf(stderr, "trustbusd: the PostgreSQL store holds records already: nothing migrated (--into-nonempty "
                        "puts the file's records over the ones of the same identifiers)\n");
        return 1;
    }
    for (size_t at = 0; at < changes.size(); at += kMigrateBatch) {
        std::vector<tb::StoreChange> batch(changes.begin() + long(at),
                                           changes.begin() + long(std::min(changes.size(), at + kMigrateBatch)));
        if (!target->write(batch, reason)) {
            fprintf(stderr, "trustbusd: the migration stopped after %zu of %zu changes: %s\n", at, changes.size(),
                    reason.c_str());
            return 1;
        }
    }
    // Its WAL goes with it: SQLite finds a file's WAL by the file's name.
    std::string moved = from + ".migrated";
    for (const char *suffix : {"-wal", "-shm"}) std::rename((from + suffix).c_str(), (moved + suffix).c_str());
    if (std::rename(from.c_str(), moved.c_str()) != 0) moved = from;
    printf("migrated %zu record%s and %zu seed mark%s from %s into the PostgreSQL store%s\n", records,
           records == 1 ? "" : "s", marks, marks == 1 ? "" : "s", from.c_str(),
           moved == from ? "" : ("; the file is now " + moved).c_str());
    return 0;
}

// The systemd watchdog's interval in microseconds (WATCHDOG_USEC), or 0 when none is set.
uint64_t watchdog_interval() {
    uint64_t usec = 0;
#ifdef TB_HAVE_SYSTEMD
    if (sd_watchdog_enabled(0, &usec) <= 0) usec = 0;
#endif
    return usec;
}

// Tells the watchdog the node lives, when its control socket answers (the node's event loop
// runs and answers for the node); says once when it stops answering and once when it answers
// again.
void feed_watchdog(tb::Node &node, const std::string &control, int timeout_ms, bool &answering) {
    bool answers = control.empty() || tbd::control_socket_answers(control, timeout_ms);
    if (answers != answering)
        node.log().host_line(answers ? "notice" : "error",
                             answers ? "watchdog: the control socket answers again"
                                     : "watchdog: the control socket did not answer within " +
                                           std::to_string(timeout_ms) + " ms: systemd is not told the node lives");
    answering = answers;
#ifdef TB_HAVE_SYSTEMD
    if (answers) sd_notify(0, "WATCHDOG=1");
#endif
}

// Runs until SIGTERM or SIGINT, which it returns; reopens the logs on SIGHUP and, under a
// systemd watchdog, feeds it twice an interval.
int wait_for_stop(const sigset_t &signals, tb::Node &node, const std::string &control) {
    uint64_t interval = watchdog_interval();
    bool answering = true;
    for (;;) {
        int sig = 0;
        if (interval) {
            struct timespec half = {time_t(interval / 2 / 1000000), long(interval / 2 % 1000000 * 1000)};
            sig = sigtimedwait(&signals, nullptr, &half);
            if (sig < 0 && errno == EAGAIN) {
                feed_watchdog(node, control, int(std::min<uint64_t>(interval / 4 / 1000, 5000)), answering);
                continue;
            }
            if (sig < 0) continue;  // EINTR
        } else if (sigwait(&signals, &sig) != 0) {
            continue;
        }
        if (sig != SIGHUP) return sig;
        node.log().reopen();
        node.log().host_line("notice", "SIGHUP: log files opened again");
    }
}

int run(const std::string &path, bool load_damaged) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits it
    signal(SIGPIPE, SIG_IGN);

    tb::NodeConfig config = tb::NodeConfig::load(path);
    if (load_damaged) config.store_load_damaged = true;
    if (config.stamp_stdout && !tb::stamp_standard_output())
        fprintf(stderr, "trustbusd: standard output cannot be stamped; it goes on unstamped\n");
    tbd::install_crash_report(config.name);  // before the modules load: an init may crash too
    std::unique_ptr<tb::Node> node = tb::Node::create(config);
    tbd::crash_report_note_libraries();
    std::unique_ptr<tb::ControlServer> control;
    if (!config.control_socket.empty())
        control = std::make_unique<tb::ControlServer>(*node, config.control_socket);
    std::unique_ptr<tbd::MetricsEndpoint> metrics;
    if (config.metrics_enabled) {
        metrics = std::make_unique<tbd::MetricsEndpoint>(*node, config.metrics_port);
        fprintf(stderr, "trustbusd: metrics on http://127.0.0.1:%d/metrics\n", metrics->port());
    }
    node->start();
    fprintf(stderr, "trustbusd: node %s running (address %s, pid %d)\n", node->name().c_str(),
            tb::to_hex(node->address().data(), 32).c_str(), int(getpid()));
    // The error log says so too, at its level: where error_log is a file, standard error is
    // not read.
    if (config.error_log != "stderr")
        node->log().host_line("notice", "node " + node->name() + " running (pid " + std::to_string(getpid()) + ")");
#ifdef TB_HAVE_SYSTEMD
    sd_notifyf(0, "READY=1\nSTATUS=node %s running", node->name().c_str());
#endif
    int sig = wait_for_stop(signals, *node, config.control_socket);
#ifdef TB_HAVE_SYSTEMD
    sd_notify(0, "STOPPING=1");
#endif
    fprintf(stderr, "trustbusd: node %s stopping (%s)\n", node->name().c_str(), strsignal(sig));
    metrics.reset();
    // The control socket stays up while the node stops, so that a client waiting on a road
    // hears how it ended: the node tells it of each frame it could not send or that its peer
    // had not answered, and the socket's stop answers every wait left.
    node->stop();
    if (control) control->stop();
    control.reset();
    node.reset();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CLI::App app{kAbout, "trustbusd"};
    app.set_version_flag("--version", std::string("trustbusd ") + TRUSTBUS_VERSION, "the release");
    std::string config_path;
    app.add_option("--config", config_path, "the node configuration (JSON; see docs/config.md)")
        ->type_name("FILE");
    bool load_damaged = false;
    app.add_flag("--load-damaged-store", load_damaged,
                 "start even though the store file is damaged, with the records that can be read "
                 "(every row that cannot is named in the error log; docs/store.md)");
    // A verb that acts on one node configuration, given as --config FILE.
    auto verb = [&app](const char *name, const char *help, std::string &path, const char *config_help) {
        CLI::App *cmd = app.add_subcommand(name, help);
        cmd->add_option("--config", path, config_help)->required()->type_name("FILE");
        return cmd;
    };
    std::string keygen_path, check_path, migrate_path, migrate_from;
    CLI::App *keygen_cmd =
        verb("keygen", "make the node's key and certificate when missing; print the fingerprint peers pin",
             keygen_path, "the node configuration");
    CLI::App *check_cmd = verb("check",
                               "check configuration, routes, formats, seed, key and libraries without starting; "
                               "list every problem, exit 1 if any",
                               check_path, "the node configuration");
    CLI::App *migrate_cmd = verb("migrate",
                                 "copy an SQLite store file's records into the configured PostgreSQL store (the "
                                 "node stopped); refuses a store that holds records unless --into-nonempty",
                                 migrate_path, "the node configuration, its store on PostgreSQL");
    migrate_cmd->add_option("--from", migrate_from, "the SQLite store file (default: the node's store.db)")
        ->type_name("FILE");
    bool into_nonempty = false;
    migrate_cmd->add_flag("--into-nonempty", into_nonempty,
                          "migrate into a store that holds records: the file's replace those of the same identifiers");
    app.require_subcommand(0, 1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;  // --help, or wrong usage
    }
    try {
        if (*keygen_cmd) return keygen(keygen_path);
        if (*check_cmd) return check(check_path);
        if (*migrate_cmd) return migrate(migrate_path, migrate_from, into_nonempty, load_damaged);
        if (config_path.empty()) {
            fprintf(stderr,
                    "trustbusd: give the node configuration: --config FILE (--help explains)\n");
            return 2;
        }
        return run(config_path, load_damaged);
    } catch (const std::exception &e) {
        fprintf(stderr, "trustbusd: %s\n", e.what());
        return 1;
    }
}
