/*
 * Prepares the demo's server on disk for a benchmark, then runs it. Construction does the file
 * work: the demo script writes its layout, then the server's configuration gains one peer per
 * client key and its seed gains the accounts. The port, formats and routes are loaded there too,
 * so start() only hands the finished folder and configuration to the cluster and launches the
 * node.
 */
#include "deployed_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <hex_text.h>
#include <password_hash.h>

namespace tbbench {

using nlohmann::json;

namespace {
// Runs as an argument of the delegating constructor, before the demo is laid out, so it makes its
// own folder.
std::vector<tb::TlsIdentity> make_keys(const tbtest::TempDir &dir, size_t n) {
    std::filesystem::create_directories(dir.file("keys"));
    std::vector<tb::TlsIdentity> keys;
    for (size_t i = 0; i < n; i++) {
        std::string name = "c" + std::to_string(i), key = dir.file("keys/" + name + ".key");
        keys.push_back(tb::load_or_make_identity(key, key + ".crt", name));
    }
    return keys;
}
}  // namespace

DeployedServer::DeployedServer(const tbtest::TempDir &dir, size_t clients, size_t accounts, Passwords form)
    : DeployedServer(dir, make_keys(dir, clients), accounts, form) {}

// `dir` is kept by reference and must outlive this object.
DeployedServer::DeployedServer(const tbtest::TempDir &dir, std::vector<tb::TlsIdentity> clients, size_t accounts,
                               Passwords form)
    : dir_(dir), cluster_(dir), clients_(std::move(clients)) {
    lay_out(accounts, form);
}

void DeployedServer::lay_out(size_t accounts, Passwords form) {
    if (!cluster_.lay_out_demo()) throw std::runtime_error("scripts/demo-config.sh failed");
    json server = json::parse(tbtest::read_file(dir_.file("demo/server.json")));
    for (size_t i = 0; i < clients_.size(); i++) {
        std::string name = "c" + std::to_string(i);
        // The name comes from the key's position, so keys taken from another server must keep
        // their order to keep their names.
        server["network"]["peers"].push_back(
            {{"name", name}, {"roles", {name}}, {"fingerprint", hex_text(clients_[i].fingerprint.data(), 32)}});
    }
    // The temporary stream closes at the end of the statement, so the file is complete before
    // start() needs it.
    std::ofstream(dir_.file("demo/server.json")) << server.dump(1);
    std::string stored = kPassword;
    if (form == Passwords::hashed) {
        // One hash for all: each check costs the same whatever its salt.
        BYTE digest[32];
        tb_password::password_digest(kPassword, digest);
        stored = tb_password::hash_digest(digest);
    }
    json seed = json::parse(tbtest::read_file(dir_.file("demo/server_seed.json")));
    // Accounts join the demo's own records of this type; a seed without such an entry would gain
    // none.
    for (auto &kind : seed)
        if (kind["type"] == 4112 && kind["subtype"] == 3)
            for (size_t i = 0; i < accounts; i++)
                kind["records"].push_back({{"user_name", user(i)}, {"passwd", stored}, {"role", 2}});
    std::ofstream(dir_.file("demo/server_seed.json")) << seed.dump(1);
    std::string listen = server["network"]["listen"];
    // The port follows the last colon: "host:7000" gives 7000.
    port_ = std::stoi(listen.substr(listen.rfind(':') + 1));
    formats_ = tb::FormatRegistry::load_dir(TB_FORMATS_DIR);
    routes_ = tb::RouteTable::load(dir_.file("demo/routes.json"));
}

bool DeployedServer::start() {
    cluster_.adopt("server", dir_.file("demo/server"), dir_.file("demo/server.json"));
    cluster_.start("server");
    return cluster_.node("server").pid > 0;
}

std::string DeployedServer::error_log(size_t bytes) { return cluster_.file("server", "error.log").substr(0, bytes); }

}  // namespace tbbench
