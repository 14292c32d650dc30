// The console's routes: what the OpenAPI document (openapi.json) lists, each served by the
// handler its operationId names, with the role it asks for. Reads come from the server's
// attestation records (docs/attestation.md) through the host's store; an approval or a
// revocation is the registry's own command ("node_approve", "node_revoke") on a route that
// starts from this module; a policy is added or deleted here, through the store, in the order
// policy_write.h keeps.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_server.h"

namespace console {

using HttpRequest = tb::http::Request;
using HttpResponse = tb::http::Response;
using tb::http::Reply;

// Sends the registry `command` ("node_approve", "node_revoke") about a node; `done` gets the
// registry's outcome text, or empty when none came in time.
using Commander = std::function<void(const char *command, const std::string &node_uuid_hex,
                                     std::function<void(std::string)> done)>;

class FleetApi {
public:
    // Builds the route table from the OpenAPI document. False with `error` when an operation
    // names no handler or a handler no operation.
    bool load(std::string &error);
    void set_commander(Commander c) { commander_ = std::move(c); }

    // Answers `r` (any thread attached to the node).
    void handle(const HttpRequest &r, Reply reply) const;

    static constexpr int kMaxAuditPage = 500;

private:
    enum class Need { Nobody, Viewer, Operator };
    struct Op;
    using Params = std::map<std::string, std::string>;  // path parameters and query values
    using Fn = HttpResponse (FleetApi::*)(const HttpRequest &, const Params &, Reply &) const;
    struct Op {
        std::string method, path, id;
        std::vector<std::string> segments;  // "{name}" for a parameter
        std::vector<std::string> query;     // the query parameters it takes
        Need need = Need::Viewer;
        Fn fn = nullptr;
    };
    const Op *match(const HttpRequest &r, Params &params, std::vector<std::string> &allowed) const;

    HttpResponse asset(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse whoami(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse list_nodes(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse get_node(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse node_history(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse get_report(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse list_enrollments(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse approve(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse revoke(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse list_policies(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse get_policy(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse add_policy(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse delete_policy(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse list_audit(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse stream_audit(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse metrics(const HttpRequest &, const Params &, Reply &) const;
    HttpResponse prometheus(const HttpRequest &, const Params &, Reply &) const;

    std::vector<Op> ops_;
    Commander commander_;
    mutable std::mutex policy_writes_;  // the console's own adds and deletes, one at a time
};

// {"error": why} with `status`.
HttpResponse error_response(int status, const std::string &why);

}  // namespace console
