/*
 * Helpers for tests that run a node inside the test process. A NodePlan is turned into JSON text
 * plus route and seed files in a temporary folder, and the embedded node is built from that. Other
 * functions build the messages a test pushes in, take apart those the node sends, and drive a
 * nonce through a verifier. The rest covers loopback ports, audit events, hex and captured
 * standard output.
 */
#include "test_node.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>

#ifndef TB_MODULE_DIR
#error TB_MODULE_DIR must name the folder of the built modules
#endif

namespace tbtest {

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/trustbus-test-XXXXXX";
    char *p = mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// Empty lines are dropped, and an empty `with` matches each of the others.
std::vector<std::string> lines_of(const std::string &text, const std::string &with) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find(with) != std::string::npos) out.push_back(line);
    return out;
}

std::string read_file(const std::string &path) {
    // A file that can't be opened reads as an empty string, so a test can't tell it from an empty
    // file.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void TempDir::write(const std::string &name, const std::string &text) const {
    std::ofstream out(file(name));
    out << text;
}

namespace {
// Nothing is escaped: a name or path holding a quote or a backslash would give broken JSON.
std::string quoted(const std::string &s) { return "\"" + s + "\""; }

}  // namespace

std::vector<nlohmann::json> audit_events() {
    std::vector<nlohmann::json> out;
    char *text = tb_audit_read(0, TB_AUDIT_KEPT, nullptr);
    if (!text) return out;
    for (const nlohmann::json &e : nlohmann::json::parse(text))
        if (e.contains("event")) out.push_back(e);
    return out;
}

std::string library_of(const std::string &name) {
    auto found = [](const std::string &lib_name) -> std::string {
        for (const char *dir : {TB_MODULE_DIR, TB_TEST_MODULE_DIR, TB_PEER_MODULE_DIR}) {
            std::string p = std::string(dir) + "/lib" + lib_name + ".so";
            if (std::filesystem::exists(p)) return p;
        }
        return {};
    };
    // The full name is tried before the digits are cut, so a library whose own name ends in a
    // digit is found as itself. "forwarder2" falls back to libforwarder.so when no
    // libforwarder2.so exists.
    if (std::string p = found(name); !p.empty()) return p;
    // One fixture library loaded under several names: forwarder1, forwarder2, ... -> forwarder.
    std::string stem = name.substr(0, name.find_last_not_of("0123456789") + 1);
    if (std::string p = found(stem); stem != name && !p.empty()) return p;
    // Nothing was found, so this returns the path in the main module folder, although no file is
    // there.
    return std::string(TB_MODULE_DIR) + "/lib" + name + ".so";
}

// Besides returning the configuration, this writes routes.json and the seed files it names into
// `dir`, so `dir` has to last as long as the node needs them.
std::string node_config(const NodePlan &plan, const TempDir &dir) {
    dir.write("routes.json", plan.routes);
    std::ostringstream c;
    c << "{\"name\": " << quoted(plan.name) << ", \"roles\": [\"client\", \"server\"]"
      << ", \"formats\": " << quoted(TB_FORMATS_DIR) << ", \"routes\": "
      << quoted(dir.file("routes.json")) << ", \"time_val_usec\": " << plan.time_val_usec
      << ", \"audit_log\": \"none\", \"error_log\": " << quoted(dir.file("error.log"));
    if (plan.persistent) c << ", \"store\": " << quoted(dir.file("store.db"));
    c << ", \"seed\": [";
    for (size_t i = 0; i < plan.seeds.size(); i++) {
        std::string name = "seed" + std::to_string(i) + ".json";
        // Seeds are numbered by position, seed0.json, seed1.json and so on, and listed in that
        // order. A second plan written to the same folder replaces them.
        dir.write(name, plan.seeds[i]);
        c << (i ? ", " : "") << quoted(dir.file(name));
    }
    c << "], \"modules\": [";
    for (size_t i = 0; i < plan.modules.size(); i++)
    {
        c << (i ? ", " : "") << "{\"name\": " << quoted(plan.modules[i])
          << ", \"library\": " << quoted(library_of(plan.modules[i]));
        // `para` and `parallel` are inserted unquoted, so they must already be valid JSON values.
        // A module without an entry gets no such key.
        if (auto p = plan.para.find(plan.modules[i]); p != plan.para.end()) c << ", \"para\": " << p->second;
        if (auto p = plan.parallel.find(plan.modules[i]); p != plan.parallel.end())
            c << ", \"parallel\": " << p->second;
        c << "}";
    }
    // `extra` lands between the modules array and the closing brace, so unless empty it must start
    // with a comma, as in `, "key": 1`.
    c << "]" << plan.extra << "}";
    return c.str();
}

std::unique_ptr<trustbus::EmbeddedNode> make_node(const NodePlan &plan, const TempDir &dir,
                                                  bool start) {
    auto node = trustbus::EmbeddedNode::from_json(node_config(plan, dir), dir.path());
    if (start) node->start();
    return node;
}

// A login command goes from the client through three server steps and back to the client.
// subject_binder stands both before and after signon_verifier, so the order of the steps is part
// of the route's meaning.
const char *const kSignOnRoute = R"({"name": "signon", "start": {"from": "ctl", "kind": [576, 4], "cmd": "login"},
   "steps": [{"module": "signon_client", "node": "client"},
             {"module": "subject_binder", "node": "server"},
             {"module": "signon_verifier", "node": "server"},
             {"module": "subject_binder", "node": "server"},
             {"module": "signon_client", "node": "client"}]})";

std::string routes_file(const std::vector<std::string> &routes) {
    std::string out = "{\"routes\": [";
    // The comma goes in front of each route but the first, so one route or none also gives valid
    // JSON.
    for (size_t i = 0; i < routes.size(); i++) out += (i ? ",\n  " : "\n  ") + routes[i];
    return out + "\n]}";
}

// A port below the kernel's range for outgoing connections, which tests that open thousands
// of them fill: a port from there could be taken before the node listens on it.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int free_port() {
    static std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; attempt++) {
        // The range is 10000 to 31999, below Linux's usual start for outgoing ports at 32768.
        int port = 10000 + int(pick() % 22000);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        // The probe socket is closed again, so the port is known to be free but not reserved: use
        // it soon. After 200 failed tries the result is 0.
        close(fd);
        if (free) return port;
    }
    return 0;
}

// The caller owns the returned descriptor and must close it; -1 means that the socket or the
// connection failed.
int dial_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void *module_symbol(const std::string &module, const char *symbol) {
    // RTLD_NOLOAD finds the module only if it is already loaded, so the symbol belongs to the copy
    // in use and not to a fresh one with its own state.
    void *handle = dlopen(library_of(module).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!handle) return nullptr;
    void *sym = dlsym(handle, symbol);
    // This gives back just the reference taken above. The symbol stays valid as long as whoever
    // loaded the module keeps it loaded.
    dlclose(handle);
    return sym;
}

void *command(const char *name, const char *value) {
    record_GENERAL_RETURN_STRING cmd{const_cast<char *>(name), const_cast<char *>(value)};
    return message_with(DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, &cmd);
}

// A null `record` leaves the message without one, and a failed creation comes back as null.
void *message_with(int type, int subtype, const void *record) {
    void *m = message_create(type, subtype, nullptr);
    if (m && record) message_add_record(m, const_cast<void *>(record));
    return m;
}

void *pcr_verdict_message(uint8_t node_byte, int verify_result) {
    void *m = command("pcrquote", "8");
    record_SYSTEM_ENTITY_PCR verdict{};
    // The node id is one byte repeated 32 times, so it matches filled() called with the same byte.
    std::memset(verdict.node_uuid, node_byte, 32);
    verdict.pcr_index = 8;
    verdict.verify_result = verify_result;
    if (m) message_add_expand_data(m, DTYPE_SYSTEM_ENTITY, SUBTYPE_SYSTEM_ENTITY_PCR, &verdict);
    return m;
}

int expansion_count(const trustbus::OwnedMessage &m, int type, int subtype) {
    // Count by detaching from a copy would change the message; walk by removing from a
    // clone is not offered, so detach and re-attach.
    int n = 0;
    std::vector<MSG_EXPAND *> seen;
    MSG_EXPAND *e = nullptr;
    // Each match is detached until none is left, then all are attached again from their records.
    // The message is changed meanwhile despite the const reference, so nothing else may use it
    // during the count.
    while (message_remove_expand(m.get(), type, subtype, &e) == 0 && e) {
        seen.push_back(e);
        n++;
    }
    for (MSG_EXPAND *x : seen) message_add_expand_data(m.get(), type, subtype, x->expand);
    return n;
}

// Two passes through the verifier. First the command goes in under `issuer` with the nonce
// attached, and the message the node sends is collected. Then a reply built on that message goes
// in, stamped with `bound_to`. Both `nonce` and the ids must point to 32 bytes. An empty message
// is returned when a push is refused, when nothing is sent, or when the stamp is still there.
trustbus::OwnedMessage issue_quote_nonce(trustbus::EmbeddedNode &node, const std::string &verifier,
                                         const uint8_t *nonce, const uint8_t *bound_to, const uint8_t *issuer,
                                         const char *pcrs) {
    record_GENERAL_RETURN_UUID n{const_cast<char *>("pcrquote"), {}};
    std::memcpy(n.return_value, nonce, 32);
    void *out = command("pcrquote", pcrs);
    message_add_expand_data(out, 576, 2, &n);
    if (!node.push(verifier, out, issuer)) return {};
    auto issued = node.next_sent();
    if (!issued) return {};
    // Passing the issued message here ties the reply to it, where command() starts from none.
    void *back = message_create(576, 4, issued->msg.get());
    record_GENERAL_RETURN_STRING cmd{const_cast<char *>("pcrquote"), const_cast<char *>(pcrs)};
    message_add_record(back, &cmd);
    record_MESSAGE_INSTANCE_INFO stamp{};
    std::memcpy(stamp.node_uuid, bound_to, 32);
    message_add_expand_data(back, 512, 13, &stamp);
    if (!node.push(verifier, back, bound_to)) return {};
    auto stamped = node.next_sent();
    // The verifier takes the stamp off once it has bound the request.
    if (!stamped || expansion_count(stamped->msg, 512, 13) != 0) return {};
    return std::move(stamped->msg);
}

void *command_on(const trustbus::OwnedMessage &road, const char *name, const char *value) {
    void *m = message_create(576, 4, road.get());
    record_GENERAL_RETURN_STRING cmd{const_cast<char *>(name), const_cast<char *>(value)};
    message_add_record(m, &cmd);
    return m;
}

std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Digits are read in pairs and an odd last one is ignored: "0aff7" gives 0a and ff. A pair that
// doesn't start with a hex digit makes stoi throw.
std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> sm3(const void *p, size_t n) {
    // SM3 digests are 32 bytes long, so the buffer fits exactly and `len` needs no check.
    std::vector<uint8_t> d(32);
    unsigned int len = 0;
    EVP_Digest(p, n, d.data(), &len, EVP_sm3(), nullptr);
    return d;
}

std::vector<uint8_t> filled(uint8_t c) { return std::vector<uint8_t>(32, c); }

StdoutCapture::StdoutCapture() {
    // Text still buffered from before is flushed first, or it would end up in the capture.
    fflush(stdout);
    testing::internal::CaptureStdout();
}

StdoutCapture::~StdoutCapture() {
    // Standard output is restored even if the test leaves early. GoogleTest allows one capture at
    // a time, so a forgotten one would break the next.
    if (!taken_) take();
}

std::string StdoutCapture::take() {
    // Without this flush, text still in the stdio buffer would be missing from the result. Call
    // take() once per object, since it ends the capture.
    fflush(stdout);
    taken_ = true;
    return testing::internal::GetCapturedStdout();
}

// Unlike lines_of, this keeps empty lines. A final newline adds no extra entry: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> StdoutCapture::lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace tbtest
