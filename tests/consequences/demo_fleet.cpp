/*
 * Sets up and drives a demo fleet of one server and two clients for tests. lay_out() rewrites the
 * demo's configuration files and derives the second client from the first, and start_all() then
 * starts the three processes and waits until the server rates both clients as good. After that,
 * quote() and account() talk to the running server, while fingerprint() only reads its
 * configuration file. The files on disk are what the steps share, so lay_out() has to come first.
 */
#include "demo_fleet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace tbtest {

using nlohmann::json;

namespace {

json load(const std::string &f) { return json::parse(read_file(f)); }
void save(const std::string &f, const json &j) { std::ofstream(f) << j.dump(2); }

}  // namespace

bool DemoFleet::lay_out(const json &registry, const json &module_paras) {
    if (!cluster_.lay_out_demo()) return false;
    json server = load(config("server")), client = load(config("client"));
    // A given para replaces the module's whole para and isn't merged into it. Entries that aren't
    // objects have none and are skipped.
    for (json &m : server["modules"]) {
        if (!m.is_object()) continue;
        std::string name = m["name"];
        if (name == "attest_registry") m["para"] = registry;
        else if (module_paras.contains(name)) m["para"] = module_paras[name];
    }
    // client-2: client-1's configuration in a folder of its own, with its own keys.
    json client2 = json::parse(std::regex_replace(read_file(config("client")), std::regex("\"client/"), "\"client2/"));
    client2["name"] = "client-2";
    std::filesystem::create_directories(dir_.file("demo/client2"));
    // keygen below reads this file, so folder and configuration must exist before it runs. The
    // file is saved again at the end, once the peers are known.
    save(config("client2"), client2);
    int rc = -1;
    std::string fp2 = run_capture(bin("trustbusd") + " keygen --config " + config("client2"), &rc);
    if (rc != 0) return false;
    fp2.erase(fp2.find_last_not_of('\n') + 1);
    // Taken from the first entry in the server's peer list, which therefore has to be client-1.
    std::string fp1 = server["network"]["peers"][0]["fingerprint"];
    std::string listen1 = "127.0.0.1:" + std::to_string(free_port());
    client["network"]["listen"] = listen1;
    client["network"]["peers"].push_back({{"name", "client-2"}, {"roles", {"client-2"}}, {"fingerprint", fp2}});
    // Only client-2 gets a "connect" address, so it dials client-1, which listens on the free port
    // chosen above. Each side lists the other's fingerprint.
    client2["network"]["peers"].push_back(
        {{"name", "client-1"}, {"roles", {"client-1"}}, {"connect", listen1}, {"fingerprint", fp1}});
    server["network"]["peers"].push_back({{"name", "client-2"}, {"roles", {"client-2"}}, {"fingerprint", fp2}});
    save(config("server"), server);
    save(config("client"), client);
    save(config("client2"), client2);
    return true;
}

bool DemoFleet::start_all() {
    cluster_.adopt("server", dir_.file("demo/server"), config("server"));
    cluster_.adopt("client", dir_.file("demo/client"), config("client"));
    cluster_.adopt("client2", dir_.file("demo/client2"), config("client2"));
    for (const char *n : {"server", "client", "client2"}) cluster_.start(n);
    // The names differ here: "client2" is the process in the cluster, "client-2" the node the
    // server knows. The connections are awaited first, and the first wait that fails ends the
    // chain with false.
    return cluster_.wait_connected("client", "server") && cluster_.wait_connected("client2", "server") &&
           cluster_.wait_node("server", "client-1", "standing", "good") &&
           cluster_.wait_node("server", "client-2", "standing", "good");
}

std::string DemoFleet::fingerprint(const std::string &node) const {
    json server = load(config("server"));
    for (const json &p : server["network"]["peers"])
        if (p["name"] == node) return p["fingerprint"];
    return "";
}

int DemoFleet::quote(const std::string &from, const std::string &node) {
    std::string f = dir_.file("quote.json");
    std::ofstream(f) << json{{"from", from}, {"kind", "576,4"},
                             {"record", {{"name", "pcrquote"}, {"return_value", "8@" + node}}}}.dump();
    json r = cluster_.ctl_json("server", "send " + f + " --wait 10");
    // Returns the verify_result of the first (25344) expansion in the reply. If the reply has no
    // "ended" or no expansions, the lookup yields null, the loop doesn't run, and -1000 reports
    // that no verdict came.
    for (const auto &e : r["ended"]["expansions"])
        if (e["type"] == 25344) return e["record"]["verify_result"];
    return -1000;
}

json account(Cluster &cluster, const std::string &user) {
    return cluster.ctl_json("server", "store get 4112,3 user_name=" + user)["record"];
}

}  // namespace tbtest
