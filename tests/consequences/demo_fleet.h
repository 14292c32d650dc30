// The demo's server with two client nodes, laid out from config/demo: "client" (client-1, which
// also listens, so that client-2 can begin roads toward it) and "client2" (client-2).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "cluster.h"

namespace tbtest {

class DemoFleet {
public:
    explicit DemoFleet(const TempDir &dir) : dir_(dir), cluster_(dir) {}
    // Lays the nodes out with attest_registry's para `registry`, and the para of each server
    // module `module_paras` names.
    bool lay_out(const nlohmann::json &registry, const nlohmann::json &module_paras = nlohmann::json::object());
    // Starts the server and both clients and waits until both stand good (the registry's para
    // must accept them on first use).
    bool start_all();
    Cluster &cluster() { return cluster_; }
    // A quote of `node` the server asks for, begun as from `from` (ctl; tamper for a bad one):
    // the PCR verdict its road ended with, -1000 without one.
    int quote(const std::string &from, const std::string &node = "client-1");
    // A client's address as the server pins it ("client-1", "client-2").
    std::string fingerprint(const std::string &node) const;
    // The demo's configuration file of a node ("server", "client", "client2").
    std::string config(const std::string &node) const { return dir_.file("demo/" + node + ".json"); }

private:
    const TempDir &dir_;
    Cluster cluster_;
};

// The account's record on the server.
nlohmann::json account(Cluster &cluster, const std::string &user);

}  // namespace tbtest
