// trustbusctl: talks to a running node over its control socket (docs/control.md).
// Every argument and every file is answered with a result or a line saying what is wrong.
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <password_hash.h>

#include "evidence.h"
#include "nodes.h"
#include "policy.h"
#include <trustbus/version.h>

using nlohmann::json;

namespace {

// Exit codes say the outcome (kExitCodes below, for --help and the man page).
constexpr int kRefused = 1, kUsage = 2, kTimeout = 3, kAccessRefused = 4, kNotVerified = 5,
              kNotSignedOn = 6, kDropped = 7, kStopped = 8;

// Shown in the program's --help through the description given to CLI::App. The numbers are written
// out by hand, so a change to the constants above or to outcome_of must be made here too.
const char *const kExitCodes =
    "Exit codes: 0 done (granted, verified, signed on); 1 the node or a file refused the\n"
    "request; 2 wrong usage; 3 a wait timed out; 4 a file read was refused (notice 769,5);\n"
    "5 a quote failed verification (a PCR verdict other than 0 registered or 1 same, or a\n"
    "verifier result other than 0); 6 not signed on (a sign-on result other than SUCCEED);\n"
    "7 the message was dropped on its route (\"dropped: REASON\"); 8 the node stopped before\n"
    "the route ended (\"stopped: REASON\").";

// Thrown by fail() and caught at the end of main, which prints `why` on standard error and returns
// `code`. Unwinding closes an open Connection on the way.
struct Failure {
    std::string why;
    int code;
};

// Being noreturn lets functions such as socket_of and read_json_file end in a call to it without a
// return value.
[[noreturn]] void fail(const std::string &why, int code = kRefused) { throw Failure{why, code}; }

// Gives a connected descriptor that the caller must close; on failure it closes its own before
// throwing.
int connect_to(const std::string &path) {
    sockaddr_un addr{};
    // A path as long as sun_path is refused too, because the last byte must stay zero: the copy
    // below brings no terminator and relies on the zeroed struct for it.
    if (path.size() >= sizeof addr.sun_path) fail(path + ": socket path too long", kUsage);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("cannot make a socket: ") + strerror(errno));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // Saved first, since close may change errno and the message would then name the wrong
        // error.
        int err = errno;
        close(fd);
        fail(path + ": cannot connect (is the node running?): " + strerror(err));
    }
    return fd;
}

// Text that is not valid UTF-8 gets replacement characters instead of making dump throw, so an odd
// byte in an argument or an answer does not end the program. The default indent of -1 keeps the
// object on one line, which Connection::send depends on.
std::string dump(const json &j, int indent = -1) {
    return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

// One JSON object a line each way.
class Connection {
  public:
    // If connect_to throws, the destructor does not run, which is right as no descriptor is held
    // yet. Copying is deleted because two copies would close the same descriptor.
    explicit Connection(const std::string &socket) : fd_(connect_to(socket)) {}
    ~Connection() { close(fd_); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The loop is needed because a stream socket may accept only part of the text at a time.
    // MSG_NOSIGNAL turns a write to a node that has gone into an error reported here, where
    // SIGPIPE would kill the program silently.
    void send(const json &j) {
        std::string s = dump(j) + "\n";
        for (size_t at = 0; at < s.size();) {
            ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
            if (n <= 0) fail("control socket write failed");
            at += size_t(n);
        }
    }
    // False when the node closed the connection.
    bool next(json &out) {
        // Reads do not follow line borders. If one read brings a full line and half of the next,
        // the full line is returned and the half stays in buf_ for the next call; a second full
        // line would be served from buf_ without reading at all.
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                try {
                    out = json::parse(line);
                } catch (const json::exception &e) {
                    fail(std::string("the node answered with something that is not JSON: ") +
                         e.what());
                }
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

// Opens a connection for this one exchange and takes the first line as the answer. It sets no time
// limit of its own: a --wait travels inside the request as wait_ms, and this side blocks until a
// line comes or the connection ends.
json request(const std::string &socket, const json &req) {
    Connection c(socket);
    c.send(req);
    json resp;
    if (!c.next(resp)) fail("the node closed the connection");
    return resp;
}

json read_json_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) fail(path + ": cannot be read");
    try {
        return json::parse(in);
    } catch (const json::exception &e) {
        fail(path + ": not valid JSON: " + e.what());
    }
}

// For callers that go on to set members on the value: assigning by key to an array or a number
// would throw a less helpful error than this one, which names the file.
json read_object_file(const std::string &path, const char *expected) {
    json j = read_json_file(path);
    if (!j.is_object())
        fail(path + ": expected " + std::string(expected) + ", got " + j.type_name());
    return j;
}

bool is_kind(const json &m, int type, int subtype) {
    return m.value("type", 0) == type && m.value("subtype", 0) == subtype;
}

// The exit code of the message a route ended with: what the road decided.
int outcome_of(const json &ended) {
    if (is_kind(ended, 769, 5)) return kAccessRefused;
    // The conditional makes a temporary copy whichever side is chosen, and binding it to a const
    // reference keeps it alive to the end of the function.
    const json &records = ended.contains("records") ? ended["records"] : json::array();
    if (is_kind(ended, 4112, 4) && !records.empty() && records[0].value("return_code", 0) != 1)
        return kNotSignedOn;
    // The first expansion that reports a failure decides. The two kinds have different scales: for
    // 25344,6 both 0 and 1 pass, so 2 gives exit code 5, while for 13056,3 only 0 passes and 1
    // already gives 5.
    for (const json &e : ended.value("expansions", json::array())) {
        const json &r = e.contains("record") ? e["record"] : json::object();
        if (is_kind(e, 25344, 6) && r.value("verify_result", 0) != 0 && r.value("verify_result", 0) != 1)
            return kNotVerified;
        if (is_kind(e, 13056, 3) && r.value("result", 0) != 0) return kNotVerified;
    }
    return 0;
}

// Turns an answer into output and exit code. An accepted answer goes to standard output in full
// even when the route then failed, and the reason goes to standard error, so a script can parse
// the one and show the other.
int print_response(const json &resp) {
    if (!resp.is_object() || !resp.value("ok", false)) {
        std::string why = resp.is_object() && resp.contains("error") && resp["error"].is_string()
                              ? resp["error"].get<std::string>()
                              : "the node refused: " + dump(resp);
        fprintf(stderr, "trustbusctl: %s\n", why.c_str());
        return kRefused;
    }
    printf("%s\n", dump(resp, 2).c_str());
    // Reached only when the node accepted the request, so these codes speak of the message's
    // route. Without a wait none of these members need be present, and the result is then 0:
    // accepted, with the outcome unknown.
    if (resp.contains("dropped")) {
        fprintf(stderr, "trustbusctl: dropped: %s\n", resp["dropped"].get<std::string>().c_str());
        return kDropped;
    }
    if (resp.contains("stopped")) {
        fprintf(stderr, "trustbusctl: stopped: %s\n", resp["stopped"].get<std::string>().c_str());
        return kStopped;
    }
    if (resp.value("timeout", false)) return kTimeout;
    return resp.contains("ended") ? outcome_of(resp["ended"]) : 0;
}

// "KIND UUID" or "KIND FIELD=VALUE" as a store_get (or store_delete) request.
json store_get_request(const std::string &kind, const std::string &key, const char *op = "store_get") {
    json req{{"op", op}, {"kind", kind}};
    // Only the first '=' splits, so a value may contain more of them: "name=a=b" asks for field
    // "name" with value "a=b". A key without '=' is sent as the uuid unchecked, and "=x" is
    // refused because its field name is empty.
    auto eq = key.find('=');
    if (eq == std::string::npos) {
        req["uuid"] = key;
    } else {
        if (eq == 0) fail("'" + key + "': expected FIELD=VALUE", kUsage);
        req["field"] = key.substr(0, eq);
        req["value"] = key.substr(eq + 1);
    }
    return req;
}

// A password from `file` ("-": standard input), else from a prompt without echo when standard
// input is a terminal, else from standard input's first line. Never from the command line.
// One line of `fd`, read a byte at a time so that what follows stays for the next reader (a
// script's later commands, as the shell's `read` leaves it). False at end of input.
bool read_first_line(int fd, std::string &line) {
    constexpr size_t kMaxLine = 4096;
    line.clear();
    char c;
    ssize_t n;
    // A read interrupted by a signal is tried again; end of input or another error leaves the
    // loop. errno is looked at only when n is negative, as it means nothing otherwise.
    while ((n = read(fd, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
        if (n < 0) continue;
        if (c == '\n') return true;
        if (line.size() >= kMaxLine) fail("the password's line is longer than 4096 bytes");
        line += c;
    }
    // A last line without its newline still counts if it holds anything. An empty line that does
    // end in a newline was already accepted above, as an empty password.
    return !line.empty();
}

std::string read_password(const std::string &file, const std::string &prompt) {
    std::string pw;
    if (!file.empty() && file != "-") {
        std::ifstream in(file);
        if (!in) fail(file + ": cannot be read");
        if (!std::getline(in, pw)) fail(file + ": holds no password line");
        return pw;
    }
    termios saved{};
    // "-" is not an empty name, so it suppresses the prompt even on a terminal. tcgetattr must
    // succeed as well, because without the saved settings the echo could not be put back
    // afterwards.
    bool terminal = file.empty() && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        // The prompt goes to standard error because standard output carries the result, for
        // example the hash that a script captures.
        fprintf(stderr, "%s", prompt.c_str());
        termios quiet = saved;
        quiet.c_lflag &= tcflag_t(~ECHO);
        // TCSAFLUSH also throws away what was typed before the prompt, so stray earlier keys do
        // not become part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    bool got = read_first_line(STDIN_FILENO, pw);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed either, so the cursor has to be moved to a new line
        // here.
        fprintf(stderr, "\n");
    }
    if (!got) fail("no password given");
    return pw;
}

// from_argument says whether PASSWORD was given at all, which an empty string could not tell: an
// empty argument is hashed as it is, without a prompt.
std::string hash_password(const std::string &given, bool from_argument,
                          const tb_password::Argon2Cost &cost) {
    std::string pw = from_argument ? given : read_password("", "password: ");
    BYTE digest[32];
    tb_password::password_digest(pw.c_str(), digest);
    std::string stored = tb_password::hash_digest(digest, cost);
    // Both buffers are wiped before the check below, which may throw and would skip them.
    // OPENSSL_cleanse is used since a compiler may drop a plain memset on memory that is not read
    // again.
    OPENSSL_cleanse(pw.data(), pw.size());
    OPENSSL_cleanse(digest, sizeof digest);
    if (stored.empty()) fail("the random source or the hash failed");
    return stored;
}

// CLI11 writes parsed values straight into these members, so the object must outlive the parse.
// Several verbs share a member, such as kind or file; that works because one run accepts a single
// verb.
struct Options {
    std::string node_dir, socket;
    std::string name, value, file, kind, key, password, password_file, user, target;
    tb_password::Argon2Cost cost;
    double wait = -1;  // seconds; negative: do not wait
};

// --socket wins when both are given. Otherwise the socket is looked for in the node's folder:
// /run/n1 becomes /run/n1/control.sock.
std::string socket_of(const Options &o) {
    if (!o.socket.empty()) return o.socket;
    if (!o.node_dir.empty()) return o.node_dir + "/control.sock";
    fail("give the node: --node DIR or --socket PATH", kUsage);
}

// A negative wait leaves wait_ms out altogether, which differs from sending 0. Seconds become
// whole milliseconds, 1.5 giving 1500, and the option's limit of 3600 gives 3600000, which fits an
// int.
void add_wait(json &req, const Options &o) {
    if (o.wait >= 0) req["wait_ms"] = int(o.wait * 1000);
}

// The range refuses negative numbers, so "do not wait" can be had only by leaving the option out.
void add_wait_option(CLI::App *cmd, Options &o) {
    cmd->add_option("--wait", o.wait,
                    "wait that long for the message the route ends with; the exit code says its "
                    "outcome (3 on a time-out, 7 when dropped, 8 when the node stopped first)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 3600.0));
}

}  // namespace

// Works in two stages, each with its own handlers: CLI11 parses the arguments into `o`, then the
// verb that was found is carried out. The verbs return the exit code or throw.
int main(int argc, char **argv) {
    CLI::App app{
        "Talks to a running trustbusd through its control socket (DIR/control.sock).\n"
        "KIND is TYPE,SUBTYPE (4112,3) or a record name (USER_DEFINE_SERVER_STATE).\n"
        + std::string(kExitCodes),
        "trustbusctl"};
    app.set_version_flag("--version", std::string("trustbusctl ") + TRUSTBUS_VERSION, "the release");
    Options o;
    app.add_option("--node", o.node_dir, "the node's folder, which holds control.sock")
        ->type_name("DIR");
    app.add_option("--socket", o.socket, "the control socket itself")->type_name("PATH");
    app.require_subcommand(0, 1);  // none is refused below, after unknown words are named
    app.fallthrough();             // --node and --socket may also follow the verb

    CLI::App *cmd = app.add_subcommand(
        "cmd",
        "issue a command record (576, 4) on the route that takes it from the control socket");
    cmd->add_option("NAME", o.name, "the command's name")->required();
    cmd->add_option("VALUE", o.value,
                    "the command's text; for login, USER:PASSWORD (discouraged: argv is visible in "
                    "ps and shell history) or USER alone with the password read as `login` reads it");
    cmd->add_option("--password-file", o.password_file,
                    "for login USER: the password's file (- for standard input)")
        ->type_name("FILE");
    // Inside this verb --node means the target, and it hides the program's own --node. The folder
    // must therefore come before the verb: trustbusctl --node DIR cmd pcrquote 8 --node client-1.
    cmd->add_option("--node", o.target,
                    "the node the command is for, on routes that take their target from it "
                    "(pcrquote 8 --node client-1)")
        ->type_name("NAME");
    add_wait_option(cmd, o);

    CLI::App *login = app.add_subcommand(
        "login",
        "sign USER on through the node's sign-on route and wait for the result: the password is "
        "read from --password-file, else from a prompt without echo on a terminal, else from "
        "standard input's first line");
    login->add_option("USER", o.user, "the user")->required();
    login->add_option("--password-file", o.password_file, "the password's file (- for standard input)")
        ->type_name("FILE");
    add_wait_option(login, o);

    // Subcommands inherit fallthrough from the program, so it is switched off for this one, and
    // the words after the verb are kept as they are for run_nodes. --node DIR and --socket must
    // stand before the verb.
    CLI::App *nodes = app.add_subcommand("nodes", "the server's attested nodes")->footer(trustbusctl::kNodesHelp);
    // [approve NODE | history NODE] [--json], read by run_nodes.
    nodes->fallthrough(false)->allow_extras()->prefix_command();

    CLI::App *policy =
        app.add_subcommand("policy", "the server's reference policies, and their dry run")->footer(trustbusctl::kPolicyHelp);
    // add|list|show|delete|check|learn ..., read by run_policy.
    policy->fallthrough(false)->allow_extras()->prefix_command();

    // Left unparsed like nodes and policy, which matters here because the --node of `evidence
    // verify` is a uuid prefix and must not be taken for the node's folder.
    CLI::App *evidence =
        app.add_subcommand("evidence", "the evidence log, offline")->footer(trustbusctl::kEvidenceHelp);
    // export DIR | verify FILE [--node N] [--since T], read by run_evidence.
    evidence->fallthrough(false)->allow_extras()->prefix_command();

    CLI::App *send = app.add_subcommand("send",
                                        "issue the message FILE describes: {\"kind\": \"769,3\", "
                                        "\"record\": {...}, \"expansions\": [...]}");
    send->add_option("FILE", o.file, "the message as JSON")->required();
    add_wait_option(send, o);

    CLI::App *watch = app.add_subcommand(
        "watch", "print every message that ends its route, one JSON object a line");

    CLI::App *store = app.add_subcommand("store", "read and write the node's record store");
    store->require_subcommand(1, 1);
    CLI::App *store_list = store->add_subcommand("list", "every stored record of a kind");
    store_list->add_option("KIND", o.kind, "the kind")->required();
    CLI::App *store_get = store->add_subcommand(
        "get", "one record by identifier, or the first whose field holds a value");
    store_get->add_option("KIND", o.kind, "the kind")->required();
    store_get->add_option("KEY", o.key, "UUID (64 hex digits) or FIELD=VALUE")->required();
    CLI::App *store_delete = store->add_subcommand(
        "delete", "remove one record, by identifier or the first whose field holds a value");
    store_delete->add_option("KIND", o.kind, "the kind")->required();
    store_delete->add_option("KEY", o.key, "UUID (64 hex digits) or FIELD=VALUE")->required();
    CLI::App *store_put = store->add_subcommand(
        "put",
        "store the record(s) FILE holds: {\"kind\": KIND, \"record\": {...}} or an array of them");
    store_put->add_option("FILE", o.file, "the record(s) as JSON")->required();

    CLI::App *status = app.add_subcommand(
        "status", "the node's name, identity, address and connected peers, and the peer each role goes to");
    CLI::App *logs = app.add_subcommand("logs", "the node's latest audit and error lines");
    CLI::App *metrics = app.add_subcommand(
        "metrics",
        "the node's counters: per module received, sent, dropped, handler errors and queue depth; "
        "peer links; drops; audit events by outcome");
    CLI::App *hash = app.add_subcommand(
        "hash-password",
        "print the stored form of a password for seed data (Argon2id of its SM3 digest; the "
        "cost defaults to OWASP's minimum and should match the verifier's para)");
    hash->add_option("PASSWORD", o.password, "read from standard input when not given");
    hash->add_option("--memory-kib", o.cost.memory_kib, "Argon2id memory in KiB")
        ->default_val(o.cost.memory_kib)
        ->check(CLI::Range(tb_password::min_memory_kib(1),
                           tb_password::kMaxMemoryKib));
    hash->add_option("--time-cost", o.cost.time_cost, "Argon2id passes over the memory")
        ->default_val(o.cost.time_cost)
        ->check(CLI::Range(1u, tb_password::kMaxTimeCost));
    hash->add_option("--parallelism", o.cost.parallelism, "Argon2id lanes")
        ->default_val(o.cost.parallelism)
        ->check(CLI::Range(1u, tb_password::kMaxParallelism));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help, the version or the error and gives CLI11's own code. Help and
        // version give 0; any other code is replaced by 2, to keep to the list in --help.
        int code = app.exit(e);
        return code == 0 ? 0 : kUsage;
    }
    try {
        if (app.get_subcommands().empty())
            fail("give a verb (trustbusctl --help lists them)", kUsage);
        // hash-password and evidence need no node, so they are handled before socket_of, which
        // fails when neither --node nor --socket was given.
        if (*hash) {
            printf("%s\n", hash_password(o.password, hash->count("PASSWORD") > 0, o.cost).c_str());
            return 0;
        }
        if (*evidence) return trustbusctl::run_evidence(evidence->remaining());
        if (*policy)  // the dry run and learning from a file need no node
            return trustbusctl::run_policy(policy->remaining(), [&](const json &r) { return request(socket_of(o), r); });
        std::string socket = socket_of(o);
        if (*nodes) {
            std::vector<std::string> args = nodes->remaining();
            return trustbusctl::run_nodes(args, [&](const json &r) { return request(socket, r); });
        }
        // `login USER` is carried out as the command "login", so both verbs share this path. For
        // user alice with password pw the value becomes "alice:pw"; a value that already holds a
        // ':' is sent without asking for a password.
        if (*cmd || *login) {
            std::string name = *login ? "login" : o.name, value = *login ? o.user : o.value;
            bool asks_password = name == "login" && value.find(':') == std::string::npos;
            if (asks_password) value += ":" + read_password(o.password_file, "password for " + value + ": ");
            else if (!o.password_file.empty()) fail("--password-file is for login USER", kUsage);
            // Must come before add_wait, which reads o.wait. It holds for the login verb only:
            // `cmd login` without --wait returns once the node has accepted the command.
            if (*login && o.wait < 0) o.wait = 10;  // the outcome is the point of a login
            // The target rides as the command text's "@NAME" suffix (docs/routes.md).
            if (!o.target.empty()) value += "@" + o.target;
            json req{{"op", "cmd"}, {"name", name}, {"value", value}};
            add_wait(req, o);
            return print_response(request(socket, req));
        }
        if (*send) {
            json req = read_object_file(o.file, "a JSON object {\"kind\": ..., \"record\": {...}}");
            // Replaces any "op" the file brings. A wait_ms in the file survives unless --wait is
            // given, since add_wait then writes nothing.
            req["op"] = "send";
            add_wait(req, o);
            return print_response(request(socket, req));
        }
        // Keeps one connection open and prints lines until it ends, which counts as success. The
        // lines go out as they are, without print_response, so their content does not affect the
        // exit code.
        if (*watch) {
            Connection c(socket);
            c.send(json{{"op", "watch"}});
            json j;
            while (c.next(j)) {
                printf("%s\n", dump(j).c_str());
                // Without the flush, output to a pipe or file would sit in the buffer, and a
                // reader would see messages late and in batches.
                fflush(stdout);
            }
            return 0;
        }
        if (*status || *logs || *metrics)
            return print_response(
                request(socket, json{{"op", *status ? "status" : *logs ? "logs" : "metrics"}}));
        if (*store_list)
            return print_response(request(socket, json{{"op", "store_list"}, {"kind", o.kind}}));
        if (*store_get) return print_response(request(socket, store_get_request(o.kind, o.key)));
        if (*store_delete)
            return print_response(request(socket, store_get_request(o.kind, o.key, "store_delete")));
        if (*store_put) {
            json body = read_json_file(o.file);
            // A single record is wrapped into an array of one, so the loop below serves both
            // forms.
            if (!body.is_array()) body = json::array({body});
            int rc = 0;
            for (size_t i = 0; i < body.size(); i++) {
                json item = body[i];
                if (!item.is_object())
                    fail(o.file + ": item " + std::to_string(i) +
                         ": expected {\"kind\": KIND, \"record\": {...}}");
                item["op"] = "store_put";
                // Each item is a request of its own, so there is no all-or-nothing: the items
                // before a failure stay stored. A refused item only raises the exit code and the
                // loop goes on, results 0, 1, 0 giving 1, whereas an item that is not an object
                // stops it.
                rc = std::max(rc, print_response(request(socket, item)));
            }
            return rc;
        }
        fail("give a verb (trustbusctl --help lists them)", kUsage);
    } catch (const Failure &f) {
        // Failure does not derive from std::exception, so it needs this handler. Handlers are
        // tried in order, and the general one stays last: it takes what remains, such as a JSON
        // type error from an answer of unexpected shape, and gives 1.
        fprintf(stderr, "trustbusctl: %s\n", f.why.c_str());
        return f.code;
    } catch (const trustbusctl::UsageError &e) {
        fprintf(stderr, "trustbusctl: %s\n", e.what());
        return kUsage;
    } catch (const std::exception &e) {
        fprintf(stderr, "trustbusctl: %s\n", e.what());
        return kRefused;
    }
}
