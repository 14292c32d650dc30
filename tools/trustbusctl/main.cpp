// trustbusctl: talks to a running node over its control socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <password_hash.h>

#include "nodes.h"

using nlohmann::json;

namespace {

const char *kUsage =
    "usage: trustbusctl [--node DIR | --socket PATH] VERB ...\n"
    "\n"
    "Talks to a running trustbusd through its control socket (DIR/control.sock).\n"
    "\n"
    "verbs:\n"
    "  cmd NAME [VALUE] [--wait SECONDS] [--node NAME]\n"
    "                                      issue a command record (576, 4); with --wait,\n"
    "                                      print the message its route ends with; --node\n"
    "                                      names the node a targeted route runs on\n"
    "  nodes [approve|history NODE] [--json]  the server's attested nodes\n"
    "  send FILE [--wait SECONDS]          issue the message a JSON file describes\n"
    "  watch                               print every message that ends its route, one\n"
    "                                      JSON object a line, until interrupted\n"
    "  store list KIND                     every stored record of a kind\n"
    "  store get KIND UUID                 one record by identifier\n"
    "  store get KIND FIELD=VALUE          the first record whose field holds the value\n"
    "  store put FILE                      store the record(s) a JSON file holds\n"
    "  status                              the node's name and identity\n"
    "  logs                                the node's latest audit and error lines\n"
    "  hash-password [PASSWORD]            the stored form of a password for seed data\n"
    "                                      (read from standard input when not given)\n"
    "\n"
    "KIND is TYPE,SUBTYPE (4112,3) or a record name (USER_DEFINE_SERVER_STATE).\n"
    "VERB --help explains one verb.\n";

struct VerbHelp {
    const char *verb, *text;
};
const VerbHelp kVerbHelp[] = {
    {"cmd", "usage: trustbusctl --node DIR cmd NAME [VALUE] [--wait SECONDS] [--node NAME]\n"
            "Issues a command record whose name is NAME and whose text is VALUE, on the route\n"
            "whose start takes it from the control socket. With --wait, waits that long for the\n"
            "message its route ends with and prints it as JSON; exits 3 on a time-out. --node NAME\n"
            "names the node a route whose start takes its target from the command runs on (the\n"
            "text gets \"@NAME\"), e.g. cmd pcrquote 8 --node client-1.\n"},
    {"send", "usage: trustbusctl --node DIR send FILE [--wait SECONDS]\n"
             "FILE holds {\"kind\": \"769,3\", \"record\": {...}, \"expansions\": [{\"kind\": ..., "
             "\"record\": {...}}]}.\n"},
    {"watch", "usage: trustbusctl --node DIR watch\n"
              "Prints every message that reaches the end of its route, one JSON object a line.\n"},
    {"store", "usage: trustbusctl --node DIR store list KIND\n"
              "       trustbusctl --node DIR store get KIND UUID|FIELD=VALUE\n"
              "       trustbusctl --node DIR store put FILE\n"
              "FILE holds {\"kind\": KIND, \"record\": {...}} or an array of them.\n"},
    {"status", "usage: trustbusctl --node DIR status\n"},
    {"logs", "usage: trustbusctl --node DIR logs\n"},
    {"nodes", trustbusctl::kNodesHelp},
    {"hash-password", "usage: trustbusctl hash-password [PASSWORD]\n"
                      "Prints the salted hash (PBKDF2-HMAC-SHA256 of the password's SM3 digest) to\n"
                      "put in an account's passwd field instead of the password.\n"},
};

[[noreturn]] void die(const std::string &msg, int code = 1) {
    fprintf(stderr, "trustbusctl: %s\n", msg.c_str());
    exit(code);
}

int connect_to(const std::string &path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) die(path + ": socket path too long");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        die(path + ": cannot connect (is the node running?): " + strerror(errno));
    return fd;
}

class Line {
public:
    explicit Line(int fd) : fd_(fd) {}
    void send(const json &j) {
        std::string s = j.dump() + "\n";
        if (write(fd_, s.data(), s.size()) != ssize_t(s.size())) die("control socket write failed");
    }
    bool next(json &out) {
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                out = json::parse(buf_.substr(0, nl));
                buf_.erase(0, nl + 1);
                return true;
            }
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buf_.append(chunk, size_t(n));
        }
    }

private:
    int fd_;
    std::string buf_;
};

json request(const std::string &socket, const json &req) {
    int fd = connect_to(socket);
    Line line(fd);
    line.send(req);
    json resp;
    if (!line.next(resp)) die("the node closed the connection");
    close(fd);
    return resp;
}

json read_json_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) die(path + ": cannot be read");
    try {
        return json::parse(in);
    } catch (const json::exception &e) {
        die(path + ": not valid JSON: " + e.what());
    }
}

int print_response(const json &resp) {
    if (!resp.value("ok", false)) {
        fprintf(stderr, "trustbusctl: %s\n", resp.value("error", std::string("failed")).c_str());
        return 1;
    }
    printf("%s\n", resp.dump(2).c_str());
    if (resp.value("timeout", false)) return 3;
    return 0;
}

void add_wait(json &req, std::vector<std::string> &args) {
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--wait") {
            if (i + 1 >= args.size()) die("--wait needs a number of seconds");
            req["wait_ms"] = int(std::stod(args[i + 1]) * 1000);
            args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
            return;
        }
    }
}

void put_kind(json &req, const std::string &kind) { req["kind"] = kind; }

}  // namespace

int main(int argc, char **argv) {
    std::string socket;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // After the verb, --node belongs to the verb (cmd ... --node NAME).
        if (a == "--node" && i + 1 < argc && args.empty()) socket = std::string(argv[++i]) + "/control.sock";
        else if (a == "--socket" && i + 1 < argc) socket = argv[++i];
        else args.push_back(a);
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        printf("%s", kUsage);
        return args.empty() ? 2 : 0;
    }
    std::string verb = args[0];
    args.erase(args.begin());
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        for (const auto &h : kVerbHelp)
            if (verb == h.verb) {
                printf("%s", h.text);
                return 0;
            }
        die("unknown verb '" + verb + "'", 2);
    }
    if (verb == "hash-password") {
        std::string pw;
        if (!args.empty()) pw = args[0];
        else if (!std::getline(std::cin, pw)) die("no password given");
        BYTE digest[32];
        tb_password::password_digest(pw.c_str(), digest);
        std::string stored = tb_password::hash_digest(digest);
        if (stored.empty()) die("the random source failed");
        printf("%s\n", stored.c_str());
        return 0;
    }
    if (socket.empty()) die("give the node: --node DIR or --socket PATH", 2);

    json req;
    if (verb == "cmd") {
        add_wait(req, args);
        std::string target;
        try {
            target = trustbusctl::take_target(args);
        } catch (const trustbusctl::UsageError &e) {
            die(e.what(), 2);
        }
        if (args.empty() || args.size() > 2) die("usage: cmd NAME [VALUE] [--wait SECONDS] [--node NAME]", 2);
        req["op"] = "cmd";
        req["name"] = args[0];
        req["value"] = (args.size() > 1 ? args[1] : "") + target;
        return print_response(request(socket, req));
    }
    if (verb == "send") {
        add_wait(req, args);
        if (args.size() != 1) die("usage: send FILE [--wait SECONDS]", 2);
        json body = read_json_file(args[0]);
        int wait = req.value("wait_ms", 0);
        req = body;
        req["op"] = "send";
        if (wait) req["wait_ms"] = wait;
        return print_response(request(socket, req));
    }
    if (verb == "watch") {
        int fd = connect_to(socket);
        Line line(fd);
        line.send(json{{"op", "watch"}});
        json j;
        while (line.next(j)) {
            printf("%s\n", j.dump().c_str());
            fflush(stdout);
        }
        return 0;
    }
    if (verb == "nodes") {
        try {
            return trustbusctl::run_nodes(args, [&](const json &r) { return request(socket, r); });
        } catch (const trustbusctl::UsageError &e) {
            die(e.what(), 2);
        }
    }
    if (verb == "status" || verb == "logs") return print_response(request(socket, json{{"op", verb}}));
    if (verb == "store") {
        if (args.empty()) die("usage: store list|get|put ...", 2);
        std::string sub = args[0];
        if (sub == "list" && args.size() == 2) {
            req = json{{"op", "store_list"}};
            put_kind(req, args[1]);
            return print_response(request(socket, req));
        }
        if (sub == "get" && args.size() == 3) {
            req = json{{"op", "store_get"}};
            put_kind(req, args[1]);
            auto eq = args[2].find('=');
            if (eq == std::string::npos) req["uuid"] = args[2];
            else {
                req["field"] = args[2].substr(0, eq);
                req["value"] = args[2].substr(eq + 1);
            }
            return print_response(request(socket, req));
        }
        if (sub == "put" && args.size() == 2) {
            json body = read_json_file(args[1]);
            if (!body.is_array()) body = json::array({body});
            int rc = 0;
            for (auto item : body) {
                item["op"] = "store_put";
                rc |= print_response(request(socket, item));
            }
            return rc;
        }
        die("usage: store list KIND | store get KIND UUID|FIELD=VALUE | store put FILE", 2);
    }
    die("unknown verb '" + verb + "' (trustbusctl --help lists them)", 2);
}
