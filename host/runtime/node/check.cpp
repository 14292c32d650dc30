#include "node/check.h"

#include <dlfcn.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <libpq-fe.h>
#include <trustbus/host.h>

#include "node/node.h"
#include "network/network.h"

namespace tb {

namespace {

// Runs one part of the check, adding what it throws to `problems`. False when it threw.
template <typename Part>
bool check_part(std::vector<std::string> &problems, Part &&part) {
    try {
        part();
        return true;
    } catch (const std::exception &e) {
        problems.push_back(e.what());
        return false;
    }
}

std::string user_name(uid_t uid) {
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string octal_mode(mode_t m) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", unsigned(m & 07777));
    return buf;
}

// Where a file the node writes must be writable: the file when it exists, else its folder.
// A folder that does not exist yet is no problem of the files': it is said apart (`missing`).
std::optional<std::string> unwritable(const std::string &path, bool &missing) {
    namespace fs = std::filesystem;
    std::string target = fs::exists(path) ? path : fs::path(path).parent_path().string();
    if (target.empty()) target = ".";
    struct stat st;
    missing = stat(target.c_str(), &st) != 0;
    if (missing) return target + " does not exist";
    if (access(target.c_str(), W_OK) == 0 && (target == path || access(target.c_str(), X_OK) == 0))
        return std::nullopt;
    return target + " is owned by " + user_name(st.st_uid) + " (mode " + octal_mode(st.st_mode) +
           ") and not writable by " + user_name(geteuid()) + ", whom the node runs as";
}

// The node's store file (and its folder, where SQLite keeps its journal), the control
// socket's folder and log files: each must be the node's to write. A folder not made yet is a
// warning: the units make their folders as they start (RuntimeDirectory=, LogsDirectory=), so
// a check by hand before the first start finds them missing, and one under the unit finds them.
void check_writable(const NodeConfig &c, CheckFindings &found) {
    namespace fs = std::filesystem;
    auto need = [&](const std::string &field, const std::string &path) {
        bool missing = false;
        if (auto why = unwritable(path, missing))
            (missing ? found.warnings : found.problems)
                .push_back(c.file + ": field '" + field + "': " + *why +
                           (missing ? " (the unit makes it at start; started otherwise, the node needs it made)" : ""));
    };
    if (!c.store_file.empty()) {
        need("store", fs::path(c.store_file).parent_path().string() + "/");
        if (fs::exists(c.store_file)) need("store", c.store_file);
    }
    if (!c.control_socket.empty()) need("control", fs::path(c.control_socket).parent_path().string() + "/");
    for (auto [field, target] : {std::pair{"audit_log", &c.audit_log}, std::pair{"error_log", &c.error_log}})
        if (*target != "stdout" && *target != "stderr" && *target != "none" && *target != "journal")
            need(field, *target);
}

// A port the node would listen on that something holds already.
std::optional<std::string> port_taken(const std::string &host, int port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0 || !res)
        return std::nullopt;  // an address that does not resolve is the network reader's to name
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    std::optional<std::string> taken;
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as the node binds
        if (bind(fd, res->ai_addr, res->ai_addrlen) != 0)
            taken = std::string(strerror(errno)) +
                    (errno == EADDRINUSE ? " (another process listens there: `ss -ltnp` names it)" : "");
        close(fd);
    }
    freeaddrinfo(res);
    return taken;
}

void check_ports(const NodeConfig &c, const NetworkConfig *network, std::vector<std::string> &problems) {
    if (network && !network->listen.empty()) {
        std::string host = network->listen.substr(0, network->listen.rfind(':'));
        int port = std::atoi(network->listen.c_str() + network->listen.rfind(':') + 1);
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
        if (port != 0)
            if (auto why = port_taken(host, port))
                problems.push_back(c.file + ": field 'network.listen': cannot listen on " + network->listen + ": " +
                                   *why);
    }
    if (c.metrics_enabled && c.metrics_port != 0)
        if (auto why = port_taken("127.0.0.1", c.metrics_port))
            problems.push_back(c.file + ": field 'metrics_port': cannot listen on 127.0.0.1:" +
                               std::to_string(c.metrics_port) + ": " + *why);
}

// How a node of this configuration is seen to run ("pid 4711", "control socket PATH
// answers"), or "" when none does.
std::string running_node(const NodeConfig &c) {
    if (std::string folder = data_folder(c); !folder.empty())
        if (std::string pid = InstanceLock::holder(folder); !pid.empty()) return "pid " + pid;
    if (c.control_socket.empty()) return "";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    bool answers = fd >= 0 && c.control_socket.size() < sizeof addr.sun_path &&
                   (std::memcpy(addr.sun_path, c.control_socket.c_str(), c.control_socket.size() + 1),
                    connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    if (fd >= 0) close(fd);
    return answers ? "its control socket " + c.control_socket + " answers" : "";
}

// Connects to the shared store's database and lets go at once: no table is read or made.
void check_database(const NodeConfig &c, std::vector<std::string> &problems) {
    if (c.store_postgresql.empty()) return;
    std::string password;
    if (!c.store_password_file.empty()) {
        if (auto why = private_file_problem(c.store_password_file, "store.password_file", c.file)) {
            problems.push_back(*why);
            return;
        }
        std::ifstream in(c.store_password_file);
        if (!in || !std::getline(in, password) || password.empty()) {
            problems.push_back(c.file + ": field 'store.password_file': " + c.store_password_file +
                               " cannot be read or holds no password");
            return;
        }
    }
    const char *keys[] = {"dbname", "password", "connect_timeout", nullptr};
    const char *values[] = {c.store_postgresql.c_str(), password.empty() ? nullptr : password.c_str(), "5", nullptr};
    PGconn *conn = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string why = conn ? PQerrorMessage(conn) : "out of memory";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        for (char &ch : why)
            if (ch == '\n') ch = ' ';
        problems.push_back(c.file + ": field 'store.postgresql': cannot connect to the database: " + why);
    }
    PQfinish(conn);
}

// Each module's para, read by the module's own reader: a module that exports <name>_check
// (docs/abi.md, "Checking a module's para") is loaded and asked; what it would refuse at init
// is a problem, with the line it wrote.
void check_module_para(const NodeConfig &c, std::vector<std::string> &problems) {
    Logger &log = default_logger();  // where a module's lines go while no node runs
    log.open(LogStream::Error, "none");
    for (const ModuleConfig &m : c.modules) {
        if (!std::filesystem::is_regular_file(m.library)) continue;  // named above
        void *lib = dlopen(m.library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char *err = dlerror();
            problems.push_back(c.file + ": module '" + m.name + "': cannot load " + m.library + ": " +
                               (err ? err : "unknown error"));
            continue;
        }
        auto check = reinterpret_cast<int (*)(void *, void *)>(dlsym(lib, (m.name + "_check").c_str()));
        if (check) {
            size_t before = log.captured(LogStream::Error).size();
            int rc = TB_EINVAL;
            std::string threw;
            try {  // as at init, a module's exception is its refusal; its text is taken while it is loaded
                rc = check(nullptr, m.para.empty() ? nullptr : const_cast<char *>(m.para.data()));
            } catch (const std::exception &e) {
                threw = m.name + "_check threw: " + e.what();
            } catch (...) {
                threw = m.name + "_check threw an exception";
            }
            std::vector<std::string> lines = log.captured(LogStream::Error);
            std::string said = threw;
            for (size_t i = std::min(before, lines.size()); i < lines.size(); i++)
                said += (said.empty() ? "" : "; ") + lines[i];
            if (rc != 0)
                problems.push_back(c.file + ": module '" + m.name + "': para refused" +
                                   (said.empty() ? " (" + m.name + "_check returned " + std::to_string(rc) + ")"
                                                 : ": " + said));
        }
        dlclose(lib);
    }
}

}  // namespace

std::optional<std::string> private_file_problem(const std::string &path, const std::string &field,
                                                const std::string &config_file) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;  // missing: the reader of the file says so
    std::string where = config_file + ": field '" + field + "': " + path;
    uid_t me = geteuid();
    if (st.st_uid != me && st.st_uid != 0)
        return where + " is owned by " + user_name(st.st_uid) + ", not by " + user_name(me) +
               ", whom the node runs as (chown " + user_name(me) + " " + path + ")";
    if (st.st_mode & 077)
        return where + " may be read by others (mode " + octal_mode(st.st_mode) +
               "): a private key or password is its owner's alone (chmod 600 " + path + ")";
    if (access(path.c_str(), R_OK) != 0)
        return where + " is owned by " + user_name(st.st_uid) + " and cannot be read by " + user_name(me) +
               ", whom the node runs as";
    return std::nullopt;
}

std::vector<std::string> peer_name_warnings(const NodeConfig &config, const NetworkConfig &network,
                                            const RouteTable &routes) {
    auto steps_name = [&routes](const std::string &word) {
        for (size_t r = 0; r < routes.size(); r++)
            for (const RouteStep &s : routes.at(int(r)).steps)
                if (s.node == word) return true;
        return false;
    };
    std::vector<std::string> warnings;
    for (size_t i = 0; i < network.peers.size(); i++) {
        const std::string &name = network.peers[i].name;
        std::vector<std::string> holders;
        for (const auto &p : network.peers)
            if (std::find(p.roles.begin(), p.roles.end(), name) != p.roles.end()) holders.push_back(p.name);
        std::string others;
        size_t other_count = 0;
        for (const std::string &h : holders)
            if (h != name) others += (other_count++ ? ", " : "") + h;
        if (holders.empty() || (other_count == 0 && !steps_name(name))) continue;
        warnings.push_back(config.file + ": field 'network.peers[" + std::to_string(i) + "].name': peer '" + name +
                           "' is named like the role '" + name + "'" +
                           (other_count ? " that " + others + (other_count == 1 ? " also holds" : " also hold") : "") +
                           ": steps on '" + name + "' go to this peer by its name, never to another of the role, "
                           "so the role does not fail over; name the peer after its host (server-a)");
    }
    return warnings;
}

CheckFindings check_node(const std::string &config_path) {
    CheckFindings found;
    std::vector<std::string> &problems = found.problems;
    NodeConfig config;
    if (!check_part(problems, [&] { config = NodeConfig::load(config_path); })) return found;

    std::unique_ptr<FormatRegistry> formats;
    check_part(problems, [&] { formats = FormatRegistry::load_dirs(config.formats_dirs); });
    std::optional<RouteTable> routes;
    check_part(problems, [&] { routes = RouteTable::load(config.routes_file); });
    std::optional<NetworkConfig> network;
    bool network_read = config.network.is_null() || check_part(problems, [&] {
        network = NetworkConfig::parse(config.network, config.file, config.base_dir);
        if (routes) found.warnings = peer_name_warnings(config, *network, *routes);
    });
    if (network) {
        if (auto why = private_file_problem(network->key_file, "network.key", config.file)) problems.push_back(*why);
        else check_part(problems, [&] { node_identity(config, *network); });
    }
    // Steps on peers are judged against the peers the network section names: where it could not
    // be read, its one problem says it, not every step on a peer.
    if (routes && network_read)
        for (const std::string &p : route_problems(config, *routes, network ? &*network : nullptr))
            problems.push_back(config.routes_file + ": " + p);
    if (formats) {
        RecordStore seeds(*formats, memory_backend(), [&problems](const std::string &line) { problems.push_back(line); });
        check_part(problems, [&] { seeds.set_retention(config.store_retention); });
        for (const std::string &seed : config.seeds)
            check_part(problems, [&] { seeds.load_seed_file(seed); });
    }
    for (const ModuleConfig &m : config.modules)
        if (!std::filesystem::is_regular_file(m.library))
            problems.push_back(config.file + ": module '" + m.name + "': no library at " +
                               m.library);
    check_module_para(config, problems);
    struct stat st;
    if (!config.control_socket.empty() && lstat(config.control_socket.c_str(), &st) == 0 &&
        !S_ISSOCK(st.st_mode))
        problems.push_back(config.file + ": field 'control': " + config.control_socket +
                           " exists and is not a socket; the node would not start");
    check_writable(config, found);
    // A node that runs already (its folder's lock is held, or its control socket answers) holds
    // its ports itself: what is checked is the configuration it would restart with.
    if (std::string running = running_node(config); running.empty())
        check_ports(config, network ? &*network : nullptr, problems);
    else
        found.warnings.push_back("node " + config.name + " runs (" + running +
                                 "): its ports are not checked; restart it to apply this configuration");
    check_database(config, problems);
    return found;
}

}  // namespace tb
