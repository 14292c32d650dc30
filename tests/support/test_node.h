// Helpers for tests: a temporary folder, a node built from a few lines, and messages.
#pragma once

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <trustbus/embed.h>
#include <trustbus/host.h>

#include "record_kinds.h"

namespace tbtest {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &text) const;

private:
    std::string path_;
};

// Asks `holds` every 10 ms until it is true; false once `tries` asks have failed (the
// default, a minute, is generous: sanitizer builds are slow).
template <typename Check>
bool eventually(Check holds, int tries = 6000) {
    for (int i = 0; i < tries; i++) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The whole of a file; empty when it cannot be read.
std::string read_file(const std::string &path);
// The lines of `text` that hold `with` (every non-empty line when `with` is empty).
std::vector<std::string> lines_of(const std::string &text, const std::string &with = "");

struct NodePlan {
    std::vector<std::string> modules;           // names; libraries from the build's folders
    std::map<std::string, std::string> para;    // module name -> its para (JSON object text)
    std::map<std::string, std::string> parallel;  // module name -> its "parallel" (JSON text)
    std::string routes = R"({"routes": []})";   // routes file text
    std::vector<std::string> seeds;             // seed file texts
    bool persistent = false;                    // store file in the temp folder
    long time_val_usec = 0;
    std::string name = "testnode";
    std::string extra;                          // more top-level JSON members, with a leading ','
};

// The configuration JSON for `plan`, with files written into `dir`.
// The audit events (journal entries with an "event") the calling thread's node has written.
std::vector<nlohmann::json> audit_events();

// The library a module of this name is loaded from: lib<name>.so in the build's module folders,
// or for a name ending in digits whose own is missing, its stem's (libforwarder.so serves
// forwarder1, forwarder2, ...).
std::string library_of(const std::string &name);
std::string node_config(const NodePlan &plan, const TempDir &dir);
std::unique_ptr<trustbus::EmbeddedNode> make_node(const NodePlan &plan, const TempDir &dir,
                                                  bool start = true);

// The sign-on road as one route: the client's command, the binder, the verifier, the binder
// again and the client. And a routes file of the routes given.
extern const char *const kSignOnRoute;
std::string routes_file(const std::vector<std::string> &routes);

// A loopback TCP port free at the moment of asking.
int free_port();
// 127.0.0.1:`port`.
sockaddr_in loopback(int port);
// A blocking TCP connection to 127.0.0.1:`port`, or -1 when refused.
int dial_loopback(int port);

// A symbol of a module library that a running node has loaded (null if none).
void *module_symbol(const std::string &module, const char *symbol);

// Messages made on the test thread with the host API.
void *command(const char *name, const char *value);
void *message_with(int type, int subtype, const void *record);
// A "pcrquote 8" at the end of the quote road, with attest_server's PCR verdict `verify_result`
// about the node whose uuid is 32 bytes of `node_byte`.
void *pcr_verdict_message(uint8_t node_byte, int verify_result);
// What a quote's nonce goes through on the server before a report comes back: the nonce step's
// message passes `verifier` (sent by `issuer`, default the node itself), then the quoted node's
// stamp comes back on the same road naming `bound_to`. Gives the road's message as the verifier
// passed it on, once it took the stamp off (null otherwise): a report answers the request only on
// that road (command_on).
trustbus::OwnedMessage issue_quote_nonce(trustbus::EmbeddedNode &node, const std::string &verifier,
                                         const uint8_t *nonce, const uint8_t *bound_to,
                                         const uint8_t *issuer = nullptr, const char *pcrs = "8");
// A command message on the road of `road` (made with it as reference, so it carries its
// expansions too).
void *command_on(const trustbus::OwnedMessage &road, const char *name, const char *value);

// Record 0 of a message, typed.
template <typename T>
T *record0(const trustbus::OwnedMessage &m) {
    void *rec = nullptr;
    message_get_record(m.get(), &rec, 0);
    return static_cast<T *>(rec);
}
template <typename T>
T *expansion(const trustbus::OwnedMessage &m, int type, int subtype) {
    MSG_EXPAND *e = nullptr;
    message_get_define_expand(m.get(), &e, type, subtype);
    return e ? static_cast<T *>(e->expand) : nullptr;
}
int expansion_count(const trustbus::OwnedMessage &m, int type, int subtype);

std::string hex(const uint8_t *p, size_t n);
std::vector<uint8_t> unhex(const std::string &h);
std::vector<uint8_t> sm3(const void *p, size_t n);
// 32 bytes of `c`.
std::vector<uint8_t> filled(uint8_t c);

// Captures what the process prints on standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    // Everything printed so far (flushes stdout first); ends the capture.
    std::string take();
    static std::vector<std::string> lines(const std::string &text);

private:
    bool taken_ = false;
};

}  // namespace tbtest
