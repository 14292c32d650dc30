/*
 * Runs trustbusd as child processes and drives them by shelling out to trustbusctl. Nodes are
 * added first, which makes their folders, keys and ports, then configure writes the configurations
 * from those, and start forks the daemon and waits for its control socket; a demo layout is
 * adopted instead, with its configurations already made. The node map holds each process's pid,
 * where a value above 0 means a child still to be reaped, and start, stop, kill9 and the
 * destructor keep to that. Requests pass through ctl and run_capture, and the waiting helpers poll
 * such answers or the nodes' files until a time limit.
 */
#include "cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace tbtest {

// The 6 skips "VmRSS:", and atol passes over the blanks and stops at the unit, so "VmRSS:   5120
// kB" gives 5120. A process that is gone has no status file, so no line is read and the result is
// -1.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

using nlohmann::json;

std::string bin(const std::string &name) { return std::string(TB_BIN_DIR) + "/" + name; }

// The command goes through the shell, so quoting and redirections in cmd work. Reading to the end
// of output before pclose keeps the child from blocking on a full pipe.
std::string run_capture(const std::string &cmd, int *rc) {
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A status of -1, from a failed popen or pclose, does not count as a normal exit, so rc
    // becomes -1 as it does for a death by signal.
    int status = p ? pclose(p) : -1;
    if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The check on pid matters: kill with -1 would signal every process the user may signal. Waiting
// after the kill reaps the child, so no daemon outlives the test's folder.
Cluster::~Cluster() {
    for (auto &[name, n] : nodes_)
        if (n.pid > 0) {
            kill(n.pid, SIGKILL);
            waitpid(n.pid, nullptr, 0);
        }
}

NodeProcess &Cluster::add(const std::string &name, bool listen) {
    NodeProcess n;
    n.name = name;
    n.dir = dir_.file(name);
    n.config = n.dir + "/node.json";
    std::filesystem::create_directories(n.dir);
    // The port is picked here, before any configuration is written, so that configure can put it
    // in the peers' "connect" entries too.
    if (listen) n.port = free_port();
    // A minimal configuration just to make the key.
    std::ofstream(n.dir + "/keygen.json") << R"({"name": ")" << name
                                           << R"(", "formats": "x", "routes": "x", "modules": [],
        "network": {"key": "node.key"}})";
    int rc = 0;
    // Standard error is left out of the capture, so the text is the fingerprint alone once its
    // newline is cut. The key file is the same "node.key" that configure names, so the fingerprint
    // stays right for the running node.
    n.fingerprint = run_capture(bin("trustbusd") + " keygen --config " + n.dir + "/keygen.json", &rc);
    while (!n.fingerprint.empty() && n.fingerprint.back() == '\n') n.fingerprint.pop_back();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(n.fingerprint.size(), 64u);
    // The map keeps its own copy, and the reference returned stays valid when further nodes are
    // added.
    return nodes_[name] = n;
}

// Port and fingerprint keep their defaults, since the existing configuration holds the real ones;
// demo_port reads the port from there.
NodeProcess &Cluster::adopt(const std::string &name, const std::string &dir, const std::string &config) {
    NodeProcess n;
    n.name = name;
    n.dir = dir;
    n.config = config;
    return nodes_[name] = n;
}

namespace {
// The modules the deployed nodes run on every core (config/demo/server.json, client.json).
const std::set<std::string> kParallelModules = {"subject_binder", "signon_verifier", "attest_server",
                                                "quote_verifier", "tcm_quote"};
}  // namespace

// Call this after the last add: a peer's fingerprint and port are taken from the node map, and a
// peer name not in it makes at() throw. A node without an entry in one of the maps just gets that
// part empty or left out.
void Cluster::configure(const std::map<std::string, std::vector<std::string>> &peers,
                        const std::map<std::string, std::vector<std::string>> &modules,
                        const std::map<std::string, std::vector<std::string>> &seeds,
                        const std::string &routes_json,
                        const std::map<std::string, std::vector<std::string>> &roles,
                        const std::map<std::string, std::string> &extra) {
    std::ofstream(dir_.file("routes.json")) << routes_json;
    for (auto &[name, n] : nodes_) {
        json c;
        c["name"] = name;
        c["formats"] = TB_FORMATS_DIR;
        c["routes"] = dir_.file("routes.json");
        c["store"] = "store.db";
        c["control"] = "control.sock";
        c["audit_log"] = "audit.log";
        c["error_log"] = "error.log";
        c["module_dir"] = TB_MODULE_DIR;
        c["modules"] = json::array();
        if (roles.count(name)) c["roles"] = roles.at(name);
        if (modules.count(name))
            for (const auto &m : modules.at(name)) {
                json entry{{"name", m}, {"library", library_of(m)}};
                // This lets the tests run these modules with the same parallel setting as the
                // deployed nodes.
                if (kParallelModules.count(m)) entry["parallel"] = "cores";
                c["modules"].push_back(entry);
            }
        c["seed"] = json::array();
        if (seeds.count(name))
            for (size_t i = 0; i < seeds.at(name).size(); i++) {
                // The second seed of a node, for example, is written to seed1.json in its folder
                // and listed by that bare name, like the store and logs.
                std::string f = "seed" + std::to_string(i) + ".json";
                std::ofstream(n.dir + "/" + f) << seeds.at(name)[i];
                c["seed"].push_back(f);
            }
        json net{{"key", "node.key"}};
        if (n.port) net["listen"] = "127.0.0.1:" + std::to_string(n.port);
        net["peers"] = json::array();
        if (peers.count(name))
            for (const auto &p : peers.at(name)) {
                const NodeProcess &peer = nodes_.at(p);
                json pj{{"name", p}, {"fingerprint", peer.fingerprint}};
                if (roles.count(p)) pj["roles"] = roles.at(p);
                // Just the side that has no port dials. A client without a port gets "connect" for
                // a listening server, while the server lists the client with no address; between
                // two listening nodes neither gets one.
                if (peer.port && !n.port) pj["connect"] = "127.0.0.1:" + std::to_string(peer.port);
                net["peers"].push_back(pj);
            }
        c["network"] = net;
        // Extras come last, so they win over what was set above. The get makes a copy that the
        // loop keeps alive while it walks the pairs.
        if (extra.count(name))
            for (auto &[key, value] : json::parse(extra.at(name)).get<json::object_t>()) {
                // Objects merge into objects; anything else (a store object for a file name) replaces.
                if (value.is_object() && c.contains(key) && c[key].is_object()) c[key].update(value, true);
                else c[key] = value;
            }
        std::ofstream(n.dir + "/node.json") << c.dump(2);
    }
}

// The single quotes keep the shell from splitting the tcti, so it must hold no single quote
// itself.
bool Cluster::lay_out_demo(const std::string &tcti) {
    std::string cmd = "TRUSTBUS_DEMO_TCTI='" + tcti + "' " + std::string(TB_SOURCE_DIR) + "/scripts/demo-config.sh " +
                      dir_.file("demo") + " " + std::string(TB_BIN_DIR) + "/..";
    return std::system(cmd.c_str()) == 0;
}

// Needs the files lay_out_demo writes. The configurations lie beside the nodes' folders, not
// inside them, so adopt is given both paths.
bool Cluster::start_demo() {
    adopt("server", dir_.file("demo/server"), dir_.file("demo/server.json"));
    adopt("client", dir_.file("demo/client"), dir_.file("demo/client.json"));
    start("server");
    start("client");
    return wait_connected("client", "server");
}

int Cluster::demo_port() const {
    json server = json::parse(read_file(dir_.file("demo/server.json")));
    std::string listen = server["network"]["listen"];
    return std::stoi(listen.substr(listen.rfind(':') + 1));
}

void Cluster::start(const std::string &name, const std::vector<std::string> &args) {
    NodeProcess &n = nodes_.at(name);
    // The wait below takes the socket file as the sign that the daemon is up, so one left by an
    // earlier run, say after kill9, would end it too soon.
    std::filesystem::remove(n.dir + "/control.sock");
    pid_t pid = fork();
    if (pid == 0) {
        // Appending keeps the output of earlier runs when a node is started again.
        FILE *out = freopen((n.dir + "/stdout.log").c_str(), "a", stdout);
        FILE *err = freopen((n.dir + "/stderr.log").c_str(), "a", stderr);
        (void)out;
        (void)err;
        std::string daemon = bin("trustbusd");
        std::vector<const char *> argv = {"trustbusd", "--config", n.config.c_str()};
        for (const auto &a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv(daemon.c_str(), const_cast<char *const *>(argv.data()));
        // Reached when execv fails. _exit skips the test process's exit handlers and buffered
        // output, which the fork copied; the parent then sees the child end and reports it.
        _exit(127);
    }
    n.pid = pid;
    // 2000 rounds of 10 ms give the daemon about 20 s.
    for (int i = 0; i < 2000; i++) {
        if (std::filesystem::exists(n.dir + "/control.sock")) return;
        int status;
        // A match means the child has ended and is now reaped, so the pid is dropped: the system
        // may give that number to another process. Returning at once also spares the rest of the
        // wait.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            n.pid = -1;
            ADD_FAILURE() << name << " exited: " << read_file(n.dir + "/stderr.log");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pid is kept here, so the destructor still ends the daemon.
    ADD_FAILURE() << name << " made no control socket";
}

// Waits about 5 s, 1000 rounds of 5 ms. On a timeout the pid stays set, so kill9 or the destructor
// can still end the process; -1 is also the answer for a node that is not running.
int Cluster::stop(const std::string &name) {
    NodeProcess &n = nodes_.at(name);
    if (n.pid <= 0) return -1;
    auto begin = std::chrono::steady_clock::now();
    kill(n.pid, SIGTERM);
    for (int i = 0; i < 1000; i++) {
        int status;
        if (waitpid(n.pid, &status, WNOHANG) == n.pid) {
            n.pid = -1;
            return int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - begin).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void Cluster::kill9(const std::string &name) {
    NodeProcess &n = nodes_.at(name);
    if (n.pid <= 0) return;
    kill(n.pid, SIGKILL);
    // Blocks until the process is gone, so the caller can start the node again straight away.
    waitpid(n.pid, nullptr, 0);
    n.pid = -1;
}

// args is put into the shell line as it is, so it may hold several words, and callers quote what
// needs it.
std::string Cluster::ctl(const std::string &name, const std::string &args, int *rc) {
    return run_capture(bin("trustbusctl") + " --node " + nodes_.at(name).dir + " " + args, rc);
}

// Output that is not JSON gives a null value instead of an exception; rc still tells how
// trustbusctl ended.
json Cluster::ctl_json(const std::string &name, const std::string &args, int *rc) {
    std::string out = ctl(name, args, rc);
    try {
        return json::parse(out);
    } catch (...) {
        return json();
    }
}

// The quotes let word and value hold blanks, but neither may hold a single quote.
json Cluster::command(const std::string &name, const std::string &word, const std::string &value,
                      double wait_seconds) {
    return ctl_json(name, "cmd '" + word + "' '" + value + "' --wait " + std::to_string(wait_seconds));
}

std::string Cluster::file(const std::string &name, const std::string &f) const {
    return read_file(nodes_.at(name).dir + "/" + f);
}

// Reads the whole file again in each round, so text written at any time since the log began
// counts, including that of an earlier run.
bool Cluster::wait_for_text(const std::string &name, const std::string &f, const std::string &text, int ms) const {
    for (int i = 0; i < ms / 10; i++) {
        if (file(name, f).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Any link of `from` is enough, whichever peer it leads to.
bool Cluster::wait_connected(const std::string &from, const std::string &to, int ms) {
    (void)to;
    for (int i = 0; i < ms / 20; i++) {
        json s = ctl_json(from, "status");
        if (s.value("connected", 0) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// An answer that is not a list also gives null, so wait_node simply asks again.
json Cluster::node_view(const std::string &server, const std::string &node) {
    json all = ctl_json(server, "nodes --json");
    if (all.is_array())
        for (const json &n : all)
            if (n.value("name", "") == node) return n;
    return json();
}

bool Cluster::wait_node(const std::string &server, const std::string &node, const std::string &field,
                        const std::string &value, int ms) {
    for (int i = 0; i < ms / 50; i++) {
        json n = node_view(server, node);
        // Just string fields can match: a number such as "reboots" would wait until the time is
        // up.
        if (n.is_object() && n.contains(field) && n[field].is_string() && n[field] == value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << node << " never had " << field << " = " << value << ": " << node_view(server, node).dump();
    return false;
}

std::pair<int, int> Cluster::read(const std::string &client, const std::string &file, const std::string &user) {
    // The same request file is rewritten by each call, which works because ctl_json returns only
    // after trustbusctl has ended.
    std::string f = dir_.file("req.json");
    std::ofstream(f) << json{{"kind", "769,3"}, {"record", {{"filename", file}, {"requestor", user}}}}.dump();
    json r = ctl_json(client, "send " + f + " --wait 5");
    if (!r.contains("ended")) return {-1, 0};
    int subtype = r["ended"]["subtype"];
    // The result is looked up in a notice only: a refused read gives {5, -3}, and one that ends
    // with data gives {2, 0}.
    return {subtype, subtype == 5 ? r["ended"]["records"][0]["result"].get<int>() : 0};
}

void Cluster::enroll(const std::string &server, const std::string &node) {
    // wait_node has already failed the test by then, and approving a node with no pending key
    // would only add noise.
    if (!wait_node(server, node, "key", "pending")) return;
    int rc = -1;
    std::string out = ctl(server, "nodes approve " + node, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(": approved"), std::string::npos) << out;
    wait_node(server, node, "standing", "good");
}

int ended_return_code(const json &resp) {
    if (!resp.contains("ended")) return -1;
    return resp["ended"]["records"][0]["return_code"].get<int>();
}

std::string http_exchange(int port, const std::string &request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    timeval tv{10, 0};
    // The limit holds for each recv, not for the whole exchange: a server that keeps sending can
    // take longer than 10 s. On a timeout the bytes received so far are returned.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
    }
    close(fd);
    return reply;
}

std::string http_get(int port, const std::string &path) {
    // With HTTP/1.0 and no keep-alive the server is expected to close after its answer, which ends
    // the read in http_exchange without waiting out the timeout. The status line is not looked at,
    // so an error page's body comes back like any other.
    std::string reply = http_exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n");
    size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

bool wait_until(const std::function<bool()> &done, int ms) {
    for (int i = 0; i < ms / 20; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look after the last sleep, so a condition met during it still counts, and an ms
    // below 20 still asks once.
    return done();
}

}  // namespace tbtest
