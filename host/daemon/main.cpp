// trustbusd: runs one node from its configuration until SIGTERM or SIGINT; checks a
// configuration without starting it; makes a node's key.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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
#include "metrics_endpoint.h"
#include "loading/check.h"
#include "loading/node.h"
#include "network/network.h"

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
        node.log().host_notice(answers ? "watchdog: the control socket answers again"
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
        node.log().host_notice("SIGHUP: log files opened again");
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
    std::string keygen_path, check_path;
    CLI::App *keygen_cmd = app.add_subcommand(
        "keygen",
        "make the node's key and certificate when missing; print the fingerprint peers pin");
    keygen_cmd->add_option("--config", keygen_path, "the node configuration")
        ->required()
        ->type_name("FILE");
    CLI::App *check_cmd = app.add_subcommand(
        "check",
        "check configuration, routes, formats, seed, key and libraries without starting; "
        "list every problem, exit 1 if any");
    check_cmd->add_option("--config", check_path, "the node configuration")
        ->required()
        ->type_name("FILE");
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
