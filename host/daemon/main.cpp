// trustbusd: runs one node from its configuration until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "loading/node.h"

namespace {

void usage(FILE *out) {
    fprintf(out,
            "usage: trustbusd --config FILE\n"
            "\n"
            "Runs one trustbus node: loads the record formats, the record store (its SQLite\n"
            "file and seed data), the routes and the modules that FILE names, starts every\n"
            "module on a thread of its own and moves their messages along their routes.\n"
            "SIGTERM or SIGINT stops the node; the store is flushed before it exits.\n"
            "\n"
            "options:\n"
            "  --config FILE   the node configuration (JSON; see docs/config.md)\n"
            "  --help          this text\n");
}

}  // namespace

int main(int argc, char **argv) {
    std::string config_path;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--config" && i + 1 < argc) {
            config_path = argv[++i];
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
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // module threads inherit the mask
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<tb::Node> node;
    try {
        node = tb::Node::create(tb::NodeConfig::load(config_path));
    } catch (const tb::ConfigError &e) {
        fprintf(stderr, "trustbusd: %s\n", e.what());
        return 1;
    }
    node->start();
    fprintf(stderr, "trustbusd: node %s running\n", node->name().c_str());
    int sig = 0;
    sigwait(&stop_signals, &sig);
    fprintf(stderr, "trustbusd: node %s stopping (%s)\n", node->name().c_str(), strsignal(sig));
    node->stop();
    node.reset();
    return 0;
}
