// trustbusd: runs one node from its configuration until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "control/control_server.h"
#include "loading/node.h"
#include "network/network.h"

namespace {

void usage(FILE *out) {
    fprintf(out,
            "usage: trustbusd --config FILE [--load-damaged-store]\n"
            "       trustbusd keygen --config FILE\n"
            "\n"
            "Runs one trustbus node: loads the record formats, the record store (its SQLite\n"
            "file and seed data), the routes and the modules that FILE names, starts every\n"
            "module on a thread of its own, connects to its peer nodes over TLS and moves\n"
            "the modules' messages along their routes. SIGTERM or SIGINT stops the node;\n"
            "the store is flushed before it exits.\n"
            "\n"
            "keygen makes the node's key pair and certificate when they are missing (a node\n"
            "also makes them on its first start) and prints the key's SM3 fingerprint, the\n"
            "value its peers pin.\n"
            "\n"
            "options:\n"
            "  --config FILE   the node configuration (JSON; see docs/config.md)\n"
            "  --load-damaged-store\n"
            "                  start even though the store file is damaged, with the records\n"
            "                  that can still be read (each problem is logged; docs/store.md)\n"
            "  --help          this text\n");
}

int keygen(const tb::NodeConfig &config) {
    if (config.network.is_null()) {
        fprintf(stderr, "trustbusd: %s has no network section, so no key\n", config.file.c_str());
        return 1;
    }
    tb::NetworkConfig nc = tb::NetworkConfig::parse(config.network, config.file, config.base_dir);
    tb::TlsIdentity id = tb::load_or_make_identity(nc.key_file, nc.cert_file, config.name);
    printf("%s\n", tb::to_hex(id.fingerprint.data(), 32).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string config_path;
    bool make_key = false;
    bool load_damaged = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "keygen" && i == 1) {
            make_key = true;
        } else if (a == "--config" && i + 1 < argc) {
            config_path = argv[++i];
        } else if (a == "--load-damaged-store") {
            load_damaged = true;
        } else if (a.rfind("--config=", 0) == 0) {
            config_path = a.substr(9);
        } else {
            fprintf(stderr, "trustbusd: unknown argument '%s'\n\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (config_path.empty()) {
        usage(stderr);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread started below inherits it
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<tb::Node> node;
    std::unique_ptr<tb::ControlServer> control;
    try {
        tb::NodeConfig config = tb::NodeConfig::load(config_path);
        if (make_key) return keygen(config);
        if (load_damaged) config.store_load_damaged = true;
        node = tb::Node::create(config);
        if (!config.control_socket.empty())
            control = std::make_unique<tb::ControlServer>(*node, config.control_socket);
    } catch (const tb::ConfigError &e) {
        fprintf(stderr, "trustbusd: %s\n", e.what());
        return 1;
    }
    node->start();
    fprintf(stderr, "trustbusd: node %s running (address %s)\n", node->name().c_str(),
            tb::to_hex(node->address().data(), 32).c_str());
    int sig = 0;
    sigwait(&stop_signals, &sig);
    fprintf(stderr, "trustbusd: node %s stopping (%s)\n", node->name().c_str(), strsignal(sig));
    if (control) control->stop();
    node->stop();
    control.reset();
    node.reset();
    return 0;
}
