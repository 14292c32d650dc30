// Real trustbusd processes on loopback for integration tests, driven with trustbusctl.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_node.h"

namespace tbtest {

struct NodeProcess {
    std::string name;
    std::string dir;          // the node's folder: keys, store, logs, control.sock
    std::string config;       // its configuration file
    std::string fingerprint;  // of its TLS key
    int port = 0;             // listening port (0: listens on none)
    pid_t pid = -1;
};

class Cluster {
public:
    explicit Cluster(const TempDir &dir) : dir_(dir) {}
    ~Cluster();

    // Adds a node (not started): makes its folder and its key. `listen` gives it a port.
    NodeProcess &add(const std::string &name, bool listen);
    // Takes a node whose configuration exists already (`dir` holds its state).
    NodeProcess &adopt(const std::string &name, const std::string &dir, const std::string &config);
    // Writes every node's configuration. `peers` lists, for each node, the peers it knows
    // (names); a peer that listens is dialled.
    void configure(const std::map<std::string, std::vector<std::string>> &peers,
                   const std::map<std::string, std::vector<std::string>> &modules,
                   const std::map<std::string, std::vector<std::string>> &seeds,
                   const std::string &routes_json,
                   const std::map<std::string, std::vector<std::string>> &roles,
                   const std::map<std::string, std::string> &extra = {});
    // Starts trustbusd for the node, with `args` after its --config; fails the test when it
    // makes no control socket.
    // Lays out the demo's two nodes in DIR/demo (scripts/demo-config.sh; with `tcti`, the client
    // quotes on that TPM); false when the script failed.
    bool lay_out_demo(const std::string &tcti = "");
    // Takes and starts the demo's "server" and "client"; false when they did not connect.
    bool start_demo();
    // The port the demo's server listens on.
    int demo_port() const;
    void start(const std::string &name, const std::vector<std::string> &args = {});
    // SIGTERM, then waits; returns the milliseconds it took to exit (-1 if it did not).
    int stop(const std::string &name);
    void kill9(const std::string &name);
    NodeProcess &node(const std::string &name) { return nodes_.at(name); }

    // Runs trustbusctl against a node; returns its standard output, `rc` its exit code.
    std::string ctl(const std::string &name, const std::string &args, int *rc = nullptr);
    nlohmann::json ctl_json(const std::string &name, const std::string &args, int *rc = nullptr);
    // A command through the node's control socket, waiting for its route's end.
    nlohmann::json command(const std::string &name, const std::string &word, const std::string &value,
                           double wait_seconds = 5);
    std::string file(const std::string &name, const std::string &file) const;
    // Waits until `file` of the node holds `text`.
    bool wait_for_text(const std::string &name, const std::string &file, const std::string &text,
                       int ms = 15000) const;
    // Waits until the nodes have connected (the client's status shows a link up).
    bool wait_connected(const std::string &from, const std::string &to, int ms = 15000);
    // The server's view of a node (`trustbusctl nodes --json`), or null when it lists none
    // of that name.
    nlohmann::json node_view(const std::string &server, const std::string &node);
    // Waits until the node view's `field` reads `value`.
    bool wait_node(const std::string &server, const std::string &node, const std::string &field,
                   const std::string &value, int ms = 15000);
    // A read of `file` by `user` from the node `client` (signed on): the subtype its answer ended
    // with (2 data, 5 notice; -1 none) and a notice's result.
    std::pair<int, int> read(const std::string &client, const std::string &file, const std::string &user = "alice");
    // Enrollment as an operator does it: waits for the node's pending key, approves it and
    // waits for the first good quote. Fails the test where a step does not come.
    void enroll(const std::string &server, const std::string &node);

private:
    const TempDir &dir_;
    std::map<std::string, NodeProcess> nodes_;
};

std::string bin(const std::string &name);
// A process's resident memory in KiB, or -1.
long rss_kib(pid_t pid);
// Runs a shell command line; gives its standard output, `rc` its exit code (-1 when it did not
// exit, e.g. killed by a signal). Append "2>&1" to see its errors too.
std::string run_capture(const std::string &cmd, int *rc);
// The return code of the first record of a control answer's ended message; -1 without one.
int ended_return_code(const nlohmann::json &resp);
// The whole answer to `request` sent to the loopback port, up to the server's close (or 10 s
// of silence); empty without one.
std::string http_exchange(int port, const std::string &request);
// The body of an HTTP GET of `path` on the loopback port; empty without an answer.
std::string http_get(int port, const std::string &path);
// Asks `done` every 20 ms until it holds (true) or `ms` have passed (false).
bool wait_until(const std::function<bool()> &done, int ms = 20000);

}  // namespace tbtest
