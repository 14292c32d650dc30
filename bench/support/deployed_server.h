// The demo's server node as deployed (scripts/demo-config.sh: its store file, control socket,
// logs, modules and routes), with client nodes of the benchmark's own pinned beside the demo's
// client, and accounts for them. Their passwords are kept in the clear unless asked otherwise:
// the cheapest check the verifier has, so that a sign-on's cost is the road's, not the
// password hash's.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster.h"
#include "formats/format.h"
#include "network/tls.h"
#include "routing/routes.h"

namespace tbbench {

// How the accounts' passwords are stored: in the clear, or as the verifier's Argon2id hash.
enum class Passwords { clear, hashed };

class DeployedServer {
public:
    // Lays it out under `dir` with `clients` client keys (c0, c1, ...) pinned and `accounts`
    // accounts (user0, user1, ...; password `password`). Throws std::runtime_error when the
    // layout script fails.
    DeployedServer(const tbtest::TempDir &dir, size_t clients, size_t accounts, Passwords form = Passwords::clear);
    // The same, pinning client keys made already (another server's), so that two servers can
    // be compared that differ only in what is done to them.
    DeployedServer(const tbtest::TempDir &dir, std::vector<tb::TlsIdentity> clients, size_t accounts,
                   Passwords form = Passwords::clear);
    // Starts trustbusd; false when it made no control socket.
    bool start();

    int port() const { return port_; }
    // The node's folder (its store file, control socket and logs) and its configuration.
    std::string folder() const { return dir_.file("demo/server"); }
    std::string config_file() const { return dir_.file("demo/server.json"); }
    std::string store_file() const { return folder() + "/store.db"; }
    pid_t pid() { return cluster_.node("server").pid; }
    const std::vector<tb::TlsIdentity> &clients() const { return clients_; }
    static std::string user(size_t i) { return "user" + std::to_string(i); }
    static constexpr const char *kPassword = "bench-pw";

    const tb::FormatRegistry &formats() const { return *formats_; }
    const tb::RouteTable &routes() const { return routes_; }
    tbtest::Cluster &cluster() { return cluster_; }
    // The server's error log so far, at most `bytes` of it.
    std::string error_log(size_t bytes = 4000);

private:
    void lay_out(size_t accounts, Passwords form);

    const tbtest::TempDir &dir_;
    tbtest::Cluster cluster_;
    std::vector<tb::TlsIdentity> clients_;
    std::unique_ptr<tb::FormatRegistry> formats_;
    tb::RouteTable routes_;
    int port_ = 0;
};

}  // namespace tbbench
