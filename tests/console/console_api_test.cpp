// The console's HTTP API on the demo's real server and client: every route the OpenAPI document
// lists answers as it says, roles and tokens decide who may do what, bad input is answered with
// a reason, each bound holds, and an approval through the API makes the node good.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "console_fixture.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// Resolves a "$ref" of the document.
const json &deref(const json &doc, const json &j) {
    // The result refers into `doc` or is `j` itself, so both must outlive its use. A value without
    // a $ref comes back as it is.
    if (!j.is_object() || !j.contains("$ref")) return j;
    std::string ref = j["$ref"];  // "#/components/..."
    const json *at = &doc;
    // Starting at 2 skips "#/". For "#/components/schemas/Node" the rounds step into "components",
    // then "schemas", then "Node", where no slash is left and the loop ends.
    for (size_t from = 2, slash; from <= ref.size(); from = slash + 1) {
        slash = ref.find('/', from);
        at = &(*at)[ref.substr(from, slash == std::string::npos ? std::string::npos : slash - from)];
        if (slash == std::string::npos) break;
    }
    // What a reference names may be a reference again, so it is resolved in turn.
    return deref(doc, *at);
}

// What of `value` does not fit `schema` (the part of JSON Schema the document uses); empty when
// it fits.
std::string misfit(const json &doc, const json &schema_ref, const json &value, const std::string &where) {
    // Only the first misfit is told, and `where` grows with the recursion: a null at the standing
    // of the first node reads "body.nodes[0].standing: null".
    const json &schema = deref(doc, schema_ref);
    // Null is settled before the type is looked at, since it would fit none of the types below;
    // only a schema marked nullable allows it.
    if (value.is_null()) return schema.value("nullable", false) ? "" : where + ": null";
    std::string type = schema.value("type", "");
    // A schema without a type takes any value here. A type other than these five fits no value, so
    // a document that begins to use another one, such as number, needs a case of its own.
    bool ok = type.empty() || (type == "object" && value.is_object()) || (type == "array" && value.is_array()) ||
              (type == "string" && value.is_string()) || (type == "integer" && value.is_number_integer()) ||
              (type == "boolean" && value.is_boolean());
    if (!ok) return where + ": " + value.dump() + " is not " + type;
    if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end())
        return where + ": " + value.dump() + " is none of " + schema["enum"].dump();
    if (type == "object") {
        const json required = schema.value("required", json::array());
        // Required members are checked for presence only; their values are judged with the
        // properties below.
        for (const json &r : required)
            if (!value.contains(r.get<std::string>())) return where + ": no " + r.get<std::string>();
        // value() returns a copy and items() only refers to what it is called on, so the copy
        // needs a name to live as long as the loop.
        const json properties = schema.value("properties", json::object());
        // A property that is absent passes unless it is required, and a member the schema does not
        // list is not reported.
        for (const auto &[k, s] : properties.items())
            if (value.contains(k))
                if (std::string m = misfit(doc, s, value[k], where + "." + k); !m.empty()) return m;
    }
    // Each element is held against the one items schema, so an empty array always fits.
    if (type == "array")
        for (size_t i = 0; i < value.size(); i++)
            if (std::string m = misfit(doc, schema["items"], value[i], where + "[" + std::to_string(i) + "]"); !m.empty())
                return m;
    return "";
}

}  // namespace

class ConsoleApiTest : public ::testing::Test {
protected:
    // Every test calls start() itself, because some pass settings to it and one must first make
    // certificates whose fingerprint goes into those settings.
    ConsoleDemo demo;
};

TEST_F(ConsoleApiTest, EveryDocumentedRouteAnswersAsTheDocumentSays) {
    demo.start();
    std::string client = demo.client_uuid();
    ASSERT_FALSE(client.empty());
    // The approval comes first so that the node is quoted: its history then holds a report whose
    // id can stand in for {report} in the paths.
    ASSERT_EQ(demo.post("/api/v1/enrollments/" + client + "/approve", demo.operator_token).status, 200);
    ASSERT_TRUE(demo.cluster.wait_node("server", "client-1", "standing", "good"));
    json history = demo.get("/api/v1/nodes/" + client + "/history", demo.viewer_token).json();
    ASSERT_FALSE(history["history"].empty()) << history.dump();
    std::string report = history["history"][0]["report_uuid"];
    std::ofstream(demo.dir.file("policy.json")) << R"({"kind": "boot", "pcrs": {"4": {"EV_SEPARATOR": "any"}}})";
    // The one the DELETE removes, so that the GET still finds fleet-boot.
    for (const char *name : {"fleet-boot", "fleet-spare"})
        ASSERT_NE(demo.cluster.ctl("server", std::string("policy add ") + name + " " + demo.dir.file("policy.json")).find("stored"),
                  std::string::npos);
    // Request bodies by operationId. An operation not listed here is sent with an empty body.
    const std::map<std::string, std::string> bodies = {
        {"addPolicy", json{{"name", "fleet-added"}, {"policy", json::parse(R"({"kind": "runtime", "allowed": {}})")}}.dump()}};

    // The document is asked for with an empty token, as it has to be readable without a role.
    HttpAnswer d = demo.get("/api/v1/openapi.json", "");
    ASSERT_EQ(d.status, 200);
    json doc = d.json();
    ASSERT_TRUE(doc.contains("paths"));
    // Counts the operations tried, so that a document with few or no paths cannot pass by leaving
    // the loop nothing to do.
    size_t checked = 0;
    for (const auto &[path, item] : doc["paths"].items()) {
        for (const auto &[method, op] : item.items()) {
            std::string target = path;
            std::string policy = op["operationId"] == "deletePolicy" ? "fleet-spare" : "fleet-boot";
            for (auto [param, value] : {std::pair<std::string, std::string>{"{node}", client}, {"{report}", report},
                                        {"{policy}", policy}})
                if (size_t at = target.find(param); at != std::string::npos) target.replace(at, param.size(), value);
            // The document writes its methods in lower case, while a request line needs them in
            // capitals.
            std::string verb = method;
            for (char &c : verb) c = char(toupper(c));
            bool stream = op["operationId"] == "streamAudit";
            // A connection for each operation, so that a stream left open or a connection closed
            // after an error does not disturb the next one.
            ConsoleConnection c(demo.port);
            HttpAnswer a = stream ? c.open_stream(target, demo.operator_token)
                                  : c.request(verb, target, op["x-role"] == "none" ? "" : demo.operator_token,
                                              bodies.count(op["operationId"]) ? bodies.at(op["operationId"]) : "");
            SCOPED_TRACE(verb + " " + target);
            // Any status the document lists will do, not just a success: the client is approved
            // already, so approving it again is answered 409.
            ASSERT_TRUE(op["responses"].contains(std::to_string(a.status))) << a.status << " " << a.body;
            const json &response = deref(doc, op["responses"][std::to_string(a.status)]);
            const json &content = response["content"];
            // Exactly one content type is expected for each response, which is why begin() below
            // is the whole of it.
            ASSERT_TRUE(content.is_object() && content.size() == 1) << response.dump();
            std::string type = content.begin().key();
            // Only the beginning is compared, so that a parameter such as a charset may follow the
            // type.
            EXPECT_EQ(a.headers["content-type"].rfind(type, 0), 0u) << a.headers["content-type"];
            // A response described without a schema has its status and content type checked, and
            // its body left alone.
            if (content.begin()->contains("schema")) {
                EXPECT_EQ(misfit(doc, (*content.begin())["schema"], a.json(), "body"), "") << a.body;
            }
            if (stream) {
                // open_stream gives the answer's status and headers; this waits for an event to
                // follow them.
                EXPECT_TRUE(c.read_until("event: audit\ndata: "));
            }
            // Without a token, only what needs no role answers.
            if (op["x-role"] != "none") {
                // The token has to be judged before the target is looked up. fleet-spare, for one,
                // is deleted by now, and the answer must still be 401 and not 404.
                EXPECT_EQ(ConsoleConnection(demo.port).request(verb, target).status, 401);
            }
            checked++;
        }
    }
    EXPECT_GE(checked, 18u);
    // What the document says is absent is not served, and what it does not list is not either:
    // no such route (404), or not that method on a route that is (405).
    for (const json &absent : doc["x-absent"]) {
        std::string p = absent["path"];
        // An entry whose path does not begin with a slash cannot be requested as a route and is
        // passed over.
        if (p[0] != '/') continue;
        bool route = doc["paths"].contains(p);
        for (const json &m : absent["methods"]) {
            std::string verb = m;
            // A path may be listed for some methods and absent for others. The two lists must not
            // contradict each other on any one method.
            EXPECT_FALSE(route && doc["paths"][p].contains(verb)) << p << " " << verb;
            for (char &c : verb) c = char(toupper(c));
            std::string target = p;
            // Puts the client's id in place of the first placeholder, whatever its name. In
            // "/x/{node}/y" the braces are at 3 and 8, so 8 - 3 + 1 = 6 characters go.
            if (size_t at = target.find('{'); at != std::string::npos)
                target.replace(at, target.find('}') - at + 1, client);
            EXPECT_EQ(ConsoleConnection(demo.port).request(verb, target, demo.operator_token).status, route ? 405 : 404)
                << target;
        }
    }
    // A segment too many after a known route makes it an unknown one, not a match by prefix.
    EXPECT_EQ(demo.get("/api/v1/nodes/" + client + "/extra", demo.operator_token).status, 404);
    HttpAnswer wrong = ConsoleConnection(demo.port).request("DELETE", "/api/v1/nodes", demo.operator_token);
    EXPECT_EQ(wrong.status, 405);
    // A 405 has to name the methods that are served, and on this route that is GET alone.
    EXPECT_EQ(wrong.headers["allow"], "GET");
}

TEST_F(ConsoleApiTest, RolesDecideAndEveryRequestIsAuditedWithItsCaller) {
    demo.start();
    std::string client = demo.client_uuid();
    ASSERT_FALSE(client.empty());
    std::string approve = "/api/v1/enrollments/" + client + "/approve";
    // Two kinds of refusal are told apart: 401 when the caller is not known, by no token or an
    // unknown one, and 403 when the caller is known but the role does not reach.
    struct Case {
        std::string method, target, token;
        int status;
        // Text the body must contain. One row points into `client`, so that string must not change
        // or go away while the table is in use.
        const char *reason;
    } cases[] = {
        {"GET", "/api/v1/nodes", "", 401, "a bearer token or a pinned client certificate is needed"},
        {"GET", "/api/v1/nodes", "not-a-token-of-this-console", 401, "a token this console does not know"},
        {"GET", "/api/v1/whoami", demo.viewer_token, 200, "\"role\":\"viewer\""},
        {"GET", "/api/v1/whoami", demo.operator_token, 200, "\"role\":\"operator\""},
        {"GET", "/api/v1/enrollments?state=pending", demo.viewer_token, 200, client.c_str()},
        {"POST", approve, demo.viewer_token, 403, "demo-viewer is a viewer"},
        {"POST", approve, "", 401, "needed"},
    };
    for (const Case &c : cases) {
        HttpAnswer a = ConsoleConnection(demo.port).request(c.method, c.target, c.token);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
        EXPECT_NE(a.body.find(c.reason), std::string::npos) << a.body;
        // HTTP asks that a 401 say how to authenticate; here the scheme offered must be Bearer.
        if (c.status == 401) {
            EXPECT_EQ(a.headers["www-authenticate"].rfind("Bearer", 0), 0u);
        }
    }
    EXPECT_EQ(demo.cluster.node_view("server", "client-1")["key"], "pending") << "the viewer's POST changed nothing";
    // Read after all requests were answered, since each of them should have left its line by then.
    std::string audit = demo.cluster.file("server", "audit.log");
    // The text stops at the colon because the caller's port after it differs with every
    // connection.
    EXPECT_NE(audit.find("console: POST " + approve + " 403 for demo-viewer (viewer, token) from 127.0.0.1:"),
              std::string::npos);
    // A token that is not known gives no name to log, so the line says nobody and the reason in
    // its place.
    EXPECT_NE(audit.find("console: GET /api/v1/nodes 401 for nobody (a token this console does not know)"),
              std::string::npos);
    EXPECT_NE(audit.find("console: GET /api/v1/whoami 200 for demo-operator (operator, token)"), std::string::npos);
}

TEST_F(ConsoleApiTest, AnApprovalThroughTheApiMakesTheNodeGood) {
    demo.start();
    std::string client = demo.client_uuid();
    ASSERT_FALSE(client.empty());
    // Opened before the approval, so that the entry has to arrive as a live event.
    ConsoleConnection stream(demo.port);
    ASSERT_EQ(stream.open_stream("/api/v1/audit/stream", demo.viewer_token).status, 200);
    HttpAnswer a = demo.post("/api/v1/enrollments/" + client + "/approve", demo.operator_token);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["outcome"], "approved");
    // The live stream tells of it, as the registry wrote it.
    EXPECT_TRUE(stream.read_until("quote key of node " + client.substr(0, 16) + "... approved"));
    // The approval's answer speaks of the key. The standing is waited for separately, as it need
    // not be good at that moment.
    ASSERT_TRUE(demo.cluster.wait_node("server", "client-1", "standing", "good"));
    json node = demo.get("/api/v1/nodes/" + client, demo.viewer_token).json();
    EXPECT_EQ(node["standing"], "good");
    EXPECT_EQ(node["key"], "approved");
    EXPECT_EQ(node["last_verdict"], 0);
    HttpAnswer again = demo.post("/api/v1/enrollments/" + client + "/approve", demo.operator_token);
    // Approving twice is a conflict and not a silent success, so a caller can tell that the second
    // request did nothing.
    EXPECT_EQ(again.status, 409);
    EXPECT_NE(again.body.find("approved already"), std::string::npos);
    json good = demo.get("/api/v1/nodes?standing=good", demo.viewer_token).json();
    ASSERT_EQ(good["nodes"].size(), 1u);
    // The filter takes several standings separated by commas. With the only node good, neither of
    // these two matches.
    EXPECT_EQ(demo.get("/api/v1/nodes?standing=failing,stale", demo.viewer_token).json()["nodes"].size(), 0u);
    // A stream that comes back after an entry it saw gets what followed, from its number on.
    json page = demo.get("/api/v1/audit?limit=5", demo.viewer_token).json();
    ASSERT_EQ(page["entries"].size(), 5u);
    // The third of five entries is chosen, so at least two follow it and the resumed stream has
    // something to send at once.
    unsigned long long seq = page["entries"][2]["seq"];
    ConsoleConnection resumed(demo.port);
    ASSERT_EQ(resumed.open_stream("/api/v1/audit/stream?after=" + std::to_string(seq), demo.viewer_token).status, 200);
    // `after` is exclusive: the first event is the entry behind the one named, with nothing
    // repeated or skipped.
    EXPECT_TRUE(resumed.read_until("id: " + std::to_string(seq + 1) + "\n"));
    // A reboot the client's TPM showed is marked beside its last start.
    std::string reboot = demo.dir.file("reboot.json");
    // The record is put straight into the server's store, since nothing in this test really
    // reboots a machine.
    std::ofstream(reboot) << json{{"kind", "13120,14"},
                                  {"record", {{"node_uuid", client}, {"slot", 0}, {"seq", 0}, {"at", 1700000000},
                                              {"kind", 1}, {"pcr_index", 8}}}}.dump();
    ASSERT_TRUE(demo.cluster.ctl_json("server", "store put " + reboot).value("ok", false));
    json restarts = demo.get("/api/v1/nodes/" + client + "/history", demo.viewer_token).json()["restarts"];
    ASSERT_EQ(restarts.size(), 2u) << restarts.dump();
    // The earlier time comes first. The record's `at` lies well before the client's own start,
    // which is told by offered_at.
    EXPECT_EQ(restarts[0], 1700000000);
    EXPECT_EQ(restarts[1], node["offered_at"]);
    json metrics = demo.get("/api/v1/metrics", demo.viewer_token).json();
    // The count itself depends on timing, so only its being above zero is checked.
    EXPECT_GT(metrics["modules"]["attest_registry"]["received"].get<int>(), 0);
    EXPECT_TRUE(metrics["modules"].contains("console"));
    // The same counters as Prometheus text, on a path outside /api/v1 that is still asked for with
    // a token.
    HttpAnswer prometheus = demo.get("/metrics", demo.viewer_token);
    EXPECT_EQ(prometheus.status, 200);
    EXPECT_NE(prometheus.body.find("trustbus_module_received_total{node=\"server\",module=\"attest_registry\"}"),
              std::string::npos)
        << prometheus.body;
}

// A node's key and what roots it read as trustbusctl shows them; an operator revokes the key
// through the API as trustbusctl does, and a viewer's revocation is refused.
TEST_F(ConsoleApiTest, TheRootOfAKeyIsShownAndAnOperatorRevokesIt) {
    demo.start();
    std::string client = demo.client_uuid();
    ASSERT_FALSE(client.empty());
    json pending = demo.get("/api/v1/nodes/" + client, demo.viewer_token).json();
    // A key that is only offered is not the node's key yet, so the node shows neither a
    // fingerprint nor a root until the approval.
    EXPECT_TRUE(pending["key_fingerprint"].is_null() && pending["root"].is_null()) << pending.dump();
    // The offer says what its evidence proves of the key, as trustbusctl nodes does.
    json offers = demo.get("/api/v1/enrollments?state=pending", demo.viewer_token).json()["enrollments"];
    ASSERT_EQ(offers.size(), 1u) << offers.dump();
    // The offer as trustbusctl reads it from the same server. The comparisons below hold the API
    // to it instead of to fixed values, as the key differs with each run.
    json offered = demo.cluster.node_view("server", "client-1")["offer"];
    EXPECT_EQ(offers[0]["key_fingerprint"], offered["fingerprint"]) << offers.dump() << offered.dump();
    EXPECT_EQ(offers[0]["key_class"], offered["class"]);
    EXPECT_EQ(offers[0]["ek"], offered["ek"]);
    std::string revoke = "/api/v1/nodes/" + client + "/revoke";
    // Even an operator gets 404 here. Revoking needs an enrolled key, and an offer alone does not
    // count as one.
    EXPECT_EQ(demo.post(revoke, demo.operator_token).status, 404) << "no key is enrolled yet";
    ASSERT_EQ(demo.post("/api/v1/enrollments/" + client + "/approve", demo.operator_token).status, 200);
    ASSERT_TRUE(demo.cluster.wait_node("server", "client-1", "standing", "good"));

    json node = demo.get("/api/v1/nodes/" + client, demo.viewer_token).json();
    json ctl = demo.cluster.node_view("server", "client-1");
    // The root tells what the trust in the key rests on, which here is the operator's approval.
    EXPECT_EQ(node["root"], "operator") << node.dump();
    EXPECT_EQ(node["root"], ctl["root"]);
    EXPECT_EQ(node["key_class"], ctl["class"]);
    EXPECT_EQ(node["key_fingerprint"], ctl["key_fingerprint"]);
    // 64 hex digits, a digest of 32 bytes.
    EXPECT_EQ(node["key_fingerprint"].get<std::string>().size(), 64u);
    EXPECT_EQ(node["ek"], ctl["ek"]);
    EXPECT_EQ(node["key_fingerprint"], offers[0]["key_fingerprint"]) << "the key enrolled is the one offered";

    // Tried while a key is enrolled, when an operator's request would succeed, so the refusal can
    // come only from the role.
    HttpAnswer refused = demo.post(revoke, demo.viewer_token);
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("demo-viewer is a viewer"), std::string::npos) << refused.body;
    EXPECT_EQ(demo.cluster.node_view("server", "client-1")["key"], "approved") << "the viewer's POST changed nothing";

    // The stream has to be open before the revocation for its entry to be seen live.
    ConsoleConnection stream(demo.port);
    ASSERT_EQ(stream.open_stream("/api/v1/audit/stream", demo.viewer_token).status, 200);
    HttpAnswer a = demo.post(revoke, demo.operator_token, "{}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["outcome"], "revoked");
    EXPECT_TRUE(stream.read_until("quote key of node " + client.substr(0, 16) + "... revoked by the operator"));
    json gone = demo.get("/api/v1/nodes/" + client, demo.viewer_token).json();
    EXPECT_EQ(gone["key"], "revoked") << gone.dump();
    EXPECT_EQ(gone["standing"], "failing");
    // The node stays known with its key marked revoked, but what described the enrolled key is
    // gone, as it was before the approval.
    EXPECT_TRUE(gone["key_fingerprint"].is_null() && gone["root"].is_null());
    EXPECT_EQ(demo.cluster.node_view("server", "client-1")["key"], "revoked");
    HttpAnswer again = demo.post(revoke, demo.operator_token);
    // Now 409 and no longer 404: the server remembers the revoked key and tells this case from a
    // node that never had one.
    EXPECT_EQ(again.status, 409);
    EXPECT_NE(again.body.find("revoked already"), std::string::npos) << again.body;
    // The enrollment is not dropped by the revocation. It moves to the revoked state and can still
    // be listed under it.
    EXPECT_EQ(demo.get("/api/v1/enrollments?state=revoked", demo.viewer_token).json()["enrollments"].size(), 1u);

    std::string audit = demo.cluster.file("server", "audit.log");
    EXPECT_NE(audit.find("console: POST " + revoke + " 403 for demo-viewer (viewer, token) from 127.0.0.1:"),
              std::string::npos);
    EXPECT_NE(audit.find("console: POST " + revoke + " 200 for demo-operator (operator, token) from 127.0.0.1:"),
              std::string::npos);
}

// The reference policies read as trustbusctl policy list and show give them.
TEST_F(ConsoleApiTest, PoliciesReadAsTrustbusctlStoresThem) {
    demo.start();
    // With nothing stored, the list is an empty array, not null and not an error.
    EXPECT_EQ(demo.get("/api/v1/policies", demo.viewer_token).json()["policies"], json::array());
    json first = {{"kind", "boot"}, {"bank", "sha256"}, {"pcrs", {{"4", {{"EV_SEPARATOR", "any"}}}}}};
    json second = first;
    // The second document adds a PCR, so the two versions differ in content and an answer with the
    // wrong one is noticed.
    second["pcrs"]["7"] = {{"EV_SEPARATOR", "any"}};
    for (const json &doc : {first, second}) {
        // Both rounds write over the same file. The versions come from adding under one name
        // twice, in this order.
        std::string file = demo.dir.file("fleet-boot.json");
        std::ofstream(file) << doc.dump(2);
        int rc = -1;
        std::string out = demo.cluster.ctl("server", "policy add fleet-boot " + file, &rc);
        ASSERT_EQ(rc, 0) << out;
    }
    json listed = demo.get("/api/v1/policies", demo.viewer_token).json()["policies"];
    json ctl = demo.cluster.ctl_json("server", "policy list --json");
    // Two versions of one name make one row, which describes the newest and gives their count in
    // `versions`.
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    ASSERT_TRUE(ctl.is_array() && ctl.size() == 1) << ctl.dump();
    for (const char *field : {"name", "version", "kind", "versions", "stored_at", "digest"})
        EXPECT_EQ(listed[0][field], ctl[0][field]) << field;
    EXPECT_EQ(listed[0]["version"], 2);

    // Without a version the current one is served, which is the one added last.
    json current = demo.get("/api/v1/policies/fleet-boot", demo.viewer_token).json();
    EXPECT_EQ(current["version"], 2);
    EXPECT_EQ(current["current"], true);
    EXPECT_EQ(current["document"], second);
    json older = demo.get("/api/v1/policies/fleet-boot?version=1", demo.viewer_token).json();
    EXPECT_EQ(older["version"], 1);
    // An older version stays readable in full and is marked as not current.
    EXPECT_EQ(older["current"], false);
    EXPECT_EQ(older["document"], first);
    // A node's chart marks each version's coming.
    std::string client = demo.client_uuid();
    ASSERT_FALSE(client.empty());
    json changes = demo.get("/api/v1/nodes/" + client + "/history", demo.viewer_token).json()["policy_changes"];
    // Both versions appear, the older first. The list's stored_at is that of version 2, so it must
    // equal the time of the second change.
    ASSERT_EQ(changes.size(), 2u) << changes.dump();
    EXPECT_EQ(changes[0]["version"], 1);
    EXPECT_EQ(changes[1]["version"], 2);
    EXPECT_EQ(changes[1]["name"], "fleet-boot");
    EXPECT_EQ(changes[1]["at"], listed[0]["stored_at"]);

    // A name or number of good form that is not stored gives 404, such as version 3 when there are
    // two. One that could never be stored gives 400, such as version 0 or a name with "!".
    struct Case {
        std::string target;
        int status;
        const char *reason;
    } cases[] = {
        {"/api/v1/policies/fleet-boot?version=3", 404, "no version 3 of policy 'fleet-boot'"},
        {"/api/v1/policies/other", 404, "no policy 'other'"},
        {"/api/v1/policies/bad!name", 400, "policy 'bad!name': a policy name holds only"},
        {"/api/v1/policies/fleet-boot?version=0", 400, "version '0': expected a number from 1"},
    };
    for (const Case &c : cases) {
        HttpAnswer a = demo.get(c.target, demo.viewer_token);
        EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
        EXPECT_NE(a.json().value("error", "").find(c.reason), std::string::npos) << c.target << ": " << a.body;
    }
}

// An operator's adds and deletes through the API are the versions trustbusctl lists and shows;
// a viewer's change nothing, and a bad name or document is refused with its reason.
TEST_F(ConsoleApiTest, PoliciesAddedAndDeletedThroughTheApiAreTrustbusctls) {
    demo.start();
    json first = {{"kind", "boot"}, {"bank", "sha256"}, {"pcrs", {{"4", {{"EV_SEPARATOR", "any"}}}}}};
    json second = first;
    second["pcrs"]["7"] = {{"EV_SEPARATOR", "any"}};
    // Builds the request body a policy is added with: its name beside the document.
    auto body = [](const std::string &name, const json &doc) { return json{{"name", name}, {"policy", doc}}.dump(); };
    auto request = [&](const std::string &method, const std::string &target, const std::string &token,
                       const std::string &text = "") { return ConsoleConnection(demo.port).request(method, target, token, text); };
    // The state is read through trustbusctl and not through the API, so that a change the API only
    // claims to have made would be noticed.
    auto listed = [&] { return demo.cluster.ctl_json("server", "policy list --json"); };

    HttpAnswer refused = request("POST", "/api/v1/policies", demo.viewer_token, body("fleet-boot", first));
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(listed(), json::array()) << "the viewer's POST stored nothing";

    for (const json &doc : {first, second}) {
        HttpAnswer added = request("POST", "/api/v1/policies", demo.operator_token, body("fleet-boot", doc));
        ASSERT_EQ(added.status, 201) << added.body;
        // json compares by content, so the first round expects version 1 and the second version 2.
        int version = doc == first ? 1 : 2;
        EXPECT_EQ(added.json()["version"], version);
        json ctl = listed();
        ASSERT_TRUE(ctl.is_array() && ctl.size() == 1) << ctl.dump();
        EXPECT_EQ(ctl[0]["name"], "fleet-boot");
        EXPECT_EQ(ctl[0]["version"], version);
        // Versions are numbered from 1 without gaps here, so the newest number is also how many
        // there are.
        EXPECT_EQ(ctl[0]["versions"], version);
        EXPECT_EQ(ctl[0]["kind"], "boot");
        EXPECT_EQ(ctl[0]["digest"], added.json()["digest"]);
        int rc = -1;
        std::string shown = demo.cluster.ctl("server", "policy show fleet-boot", &rc);
        ASSERT_EQ(rc, 0) << shown;
        // Parsing is told not to throw. Output that is not JSON becomes a discarded value, which
        // does not equal the document, and the test fails with the text shown.
        EXPECT_EQ(json::parse(shown, nullptr, false), doc) << shown;
    }
    // Adding the second version must leave the first as it was.
    EXPECT_EQ(json::parse(demo.cluster.ctl("server", "policy show fleet-boot --version 1"), nullptr, false), first);
    EXPECT_EQ(demo.get("/api/v1/policies/fleet-boot", demo.viewer_token).json()["document"], second);

    // The bodies go from a bad name through bad documents and a missing member to text that is not
    // JSON, all answered 400. The last holds a value of 20000 characters and is refused for its
    // length, with 413.
    struct Case {
        std::string body;
        int status;
        const char *reason;
    } cases[] = {
        {body("bad!name", first), 400, "policy 'bad!name': a policy name holds only"},
        {body("fleet-boot", {{"kind", "other"}}), 400, "policy 'fleet-boot': not a policy"},
        {body("fleet-boot", {{"kind", "boot"}, {"pcrs", "none"}}), 400, "policy 'fleet-boot': "},
        {"{\"name\": \"fleet-boot\"}", 400, "the body is {\"name\": NAME, \"policy\": the policy document}"},
        {"not json", 400, "the body is {\"name\""},
        {body("fleet-boot", {{"kind", "boot"}, {"pcrs", {{"4", {{"EV_SEPARATOR", std::string(20000, 'a')}}}}}}), 413, ""},
    };
    for (const Case &c : cases) {
        HttpAnswer a = request("POST", "/api/v1/policies", demo.operator_token, c.body);
        // The message is cut to 80 characters, or the oversized body would fill the output.
        EXPECT_EQ(a.status, c.status) << c.body.substr(0, 80) << ": " << a.body;
        EXPECT_NE(a.json().value("error", "").find(c.reason), std::string::npos) << c.body.substr(0, 80) << ": " << a.body;
    }
    EXPECT_EQ(listed()[0]["version"], 2) << "no refused add stored a version";

    // Tried while the policy exists, so that the answer is about the role and the listing below
    // can show that nothing was removed.
    EXPECT_EQ(request("DELETE", "/api/v1/policies/fleet-boot", demo.viewer_token).status, 403);
    EXPECT_EQ(listed().size(), 1u) << "the viewer's DELETE removed nothing";
    HttpAnswer unknown = request("DELETE", "/api/v1/policies/other", demo.operator_token);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json()["error"], "no policy 'other'");
    HttpAnswer deleted = request("DELETE", "/api/v1/policies/fleet-boot", demo.operator_token);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    // A delete by name takes every version at once; both that were added are counted.
    EXPECT_EQ(deleted.json()["deleted_versions"], 2);
    EXPECT_EQ(listed(), json::array());
    int rc = -1;
    // Asked for by number, so that a version left behind without being current would be found too.
    demo.cluster.ctl("server", "policy show fleet-boot --version 1", &rc);
    EXPECT_NE(rc, 0) << "no version is left";
    EXPECT_EQ(demo.get("/api/v1/policies/fleet-boot", demo.viewer_token).status, 404);
    // A name deleted starts again from version 1.
    HttpAnswer again = request("POST", "/api/v1/policies", demo.operator_token, body("fleet-boot", first));
    // The same document as at first is stored anew; neither its name nor its content is held
    // against it.
    ASSERT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(again.json()["version"], 1);

    std::string audit = demo.cluster.file("server", "audit.log");
    for (const char *line : {"console: POST /api/v1/policies 403 for demo-viewer (viewer, token) from 127.0.0.1:",
                             "console: POST /api/v1/policies 201 for demo-operator (operator, token) from 127.0.0.1:",
                             "console: DELETE /api/v1/policies/fleet-boot 403 for demo-viewer (viewer, token)",
                             "console: DELETE /api/v1/policies/fleet-boot 200 for demo-operator (operator, token)"})
        EXPECT_NE(audit.find(line), std::string::npos) << line;
}

TEST_F(ConsoleApiTest, BadInputIsAnsweredWithAReason) {
    demo.start();
    std::string client = demo.client_uuid();
    ASSERT_FALSE(client.empty());
    // This id has the right length, so it passes the check of its form and reaches the lookup,
    // which gives 404. "xyz" fails the check itself with 400.
    std::string zeros(64, '0');
    // The limit rows stand right outside the range, 0 and 501 for 1 to 500. Bodies are refused
    // where none belongs, on a GET, and where only an empty object may come, on approve and
    // revoke.
    struct Case {
        std::string method, target, body;
        int status;
        const char *reason;
    } cases[] = {
        {"GET", "/api/v1/nodes/xyz", "", 400, "node 'xyz': expected 64 hex digits"},
        {"GET", "/api/v1/nodes/" + zeros, "", 404, "is known to this server"},
        {"GET", "/api/v1/nodes/" + zeros + "/history", "", 404, "is known to this server"},
        {"GET", "/api/v1/reports/" + zeros, "", 404, "no quote report"},
        {"GET", "/api/v1/nodes?standing=bad", "", 400, "standing 'bad': expected good, failing, stale or unknown"},
        {"GET", "/api/v1/nodes?color=red", "", 400, "unknown query parameter 'color'"},
        {"GET", "/api/v1/enrollments?state=gone", "", 400, "state 'gone'"},
        {"GET", "/api/v1/audit?limit=0", "", 400, "limit '0': expected 1 to 500"},
        {"GET", "/api/v1/audit?limit=501", "", 400, "limit '501'"},
        {"GET", "/api/v1/audit?after=-3", "", 400, "after '-3': expected an entry number"},
        {"GET", "/api/v1/audit/stream?after=x", "", 400, "after 'x'"},
        {"GET", "/api/v1/nodes", "{}", 400, "a GET takes no body"},
        {"POST", "/api/v1/enrollments/" + client + "/approve", "[1]", 400, "the body is empty or {}"},
        {"POST", "/api/v1/enrollments/" + zeros + "/approve", "", 404, "has offered a key"},
        {"POST", "/api/v1/nodes/xyz/revoke", "", 400, "node 'xyz': expected 64 hex digits"},
        {"POST", "/api/v1/nodes/" + client + "/revoke", "[1]", 400, "the body is empty or {}"},
        {"POST", "/api/v1/nodes/" + zeros + "/revoke", "", 404, "is enrolled on this server"},
        {"GET", "/nowhere", "", 404, "no such route: /nowhere"},
        {"PUT", "/api/v1/audit", "", 405, "PUT is not served at /api/v1/audit (only GET)"},
    };
    for (const Case &c : cases) {
        // All rows carry the operator's token, so none can be refused for its role, and each has a
        // fresh connection, so an error in one does not touch the next.
        HttpAnswer a = ConsoleConnection(demo.port).request(c.method, c.target, demo.operator_token, c.body);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
        // The reason must be in the `error` member of a JSON object, the form in which every one
        // of these refusals comes.
        EXPECT_NE(a.json().value("error", "").find(c.reason), std::string::npos) << c.target << ": " << a.body;
    }
}

// Each bound set small: the body, the headers, the connections, the stream clients, the time a
// silent connection keeps its place.
TEST_F(ConsoleApiTest, EachBoundHolds) {
    // The settings are small enough to be reached in a few requests, but they act together:
    // whatever a later step opens has to stay within the other bounds as well.
    demo.start({{"max_body_bytes", 100}, {"max_header_bytes", 2048}, {"max_connections", 4},
                {"max_stream_clients", 2}, {"request_timeout_ms", 1500}});
    std::string client = demo.client_uuid();
    ASSERT_FALSE(client.empty());
    std::string approve = "/api/v1/enrollments/" + client + "/approve";
    // 9 bytes before the padding, 200 of it and 2 after make 211, past the bound of 100.
    HttpAnswer big = demo.post(approve, demo.operator_token, "{\"pad\": \"" + std::string(200, 'x') + "\"}");
    EXPECT_EQ(big.status, 413);
    EXPECT_NE(big.body.find("the body is longer than 100 bytes"), std::string::npos) << big.body;
    // This approval succeeding also shows that the oversized request did not approve the key, as a
    // second approval would be answered 409.
    EXPECT_EQ(demo.post(approve, demo.operator_token, "{}").status, 200) << "a body within the bound passes";
    // The one padded header is over 3000 bytes and passes the 2048 allowed by itself.
    HttpAnswer header = ConsoleConnection(demo.port).request("GET", "/api/v1/nodes", demo.viewer_token, "",
                                                             {"X-Pad: " + std::string(3000, 'y')});
    EXPECT_EQ(header.status, 431);
    EXPECT_NE(header.body.find("the headers are longer than 2048 bytes"), std::string::npos);

    {   // Two streams are the most; the third is refused, and a place comes free when one leaves.
        // Held by pointer so that this one connection can be closed in the middle of the block
        // while the other two stay open.
        auto first = std::make_unique<ConsoleConnection>(demo.port);
        ConsoleConnection second(demo.port), third(demo.port);
        ASSERT_EQ(first->open_stream("/api/v1/audit/stream", demo.viewer_token).status, 200);
        ASSERT_EQ(second.open_stream("/api/v1/audit/stream", demo.viewer_token).status, 200);
        // The three connections of this block are within max_connections, so what refuses this one
        // is the bound on streams.
        HttpAnswer refused = third.open_stream("/api/v1/audit/stream", demo.viewer_token);
        EXPECT_EQ(refused.status, 503);
        EXPECT_NE(refused.body.find("already 2 event-stream clients"), std::string::npos) << refused.body;
        first.reset();
        // The server notices the closed stream in its own time, hence the retries. Each try is a
        // temporary that closes again, so a stream that gets in does not keep the place.
        bool again = wait_until([&] {
            return ConsoleConnection(demo.port).open_stream("/api/v1/audit/stream", demo.viewer_token).status == 200;
        });
        EXPECT_TRUE(again);
    }
    // Four connections are the most: a fifth is closed at once, and one that says nothing is
    // closed after the request time-out, making room.
    std::vector<std::unique_ptr<ConsoleConnection>> open;
    ASSERT_TRUE(wait_until([&] {  // the streams above have let go of their places
        // Every try drops its connections and opens four new ones, because some of the earlier
        // four may have been turned away while old places were still taken.
        open.clear();
        for (int i = 0; i < 4; i++) open.push_back(std::make_unique<ConsoleConnection>(demo.port));
        // A status of 0 stands for a connection that got no HTTP answer, which is how the fifth is
        // expected to end.
        return ConsoleConnection(demo.port).request("GET", "/api/v1/whoami", demo.viewer_token).status == 0;
    }));
    // The four must have got in themselves; otherwise the refusal above could be owed to places
    // still held by others.
    for (auto &c : open) EXPECT_TRUE(c->connected());
    // Nothing was sent on this connection, so the server has to close it by itself once the 1500
    // ms are over.
    EXPECT_TRUE(open[0]->closed_by_server()) << "a silent connection is let go after request_timeout_ms";
    open.clear();
    // Places come free only when the server has seen the connections go, so the request is
    // repeated until it is served.
    EXPECT_TRUE(wait_until([&] {
        return ConsoleConnection(demo.port).request("GET", "/api/v1/whoami", demo.viewer_token).status == 200;
    }));
    EXPECT_NE(demo.cluster.file("server", "audit.log").find("console: connection refused: 4 connections open"),
              std::string::npos);
}

// A client certificate whose key is pinned names its caller, with the role pinned for it; one
// whose key is not pinned is refused, naming its fingerprint.
TEST_F(ConsoleApiTest, APinnedClientCertificateNamesItsCaller) {
    // The certificates are made before the server starts, because the fingerprint of one has to be
    // in the console's settings.
    std::string key = demo.dir.file("bot.key"), cert = demo.dir.file("bot.crt");
    std::string other_key = demo.dir.file("other.key"), other_cert = demo.dir.file("other.crt");
    int rc = 0;
    // Both certificates carry the same subject, CN=bot, so only the key can tell the pinned one
    // from the other.
    for (auto [k, c] : {std::pair{key, cert}, std::pair{other_key, other_cert}}) {
        run_capture("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=bot "
                    "-keyout " + k + " -out " + c + " 2>&1", &rc);
        ASSERT_EQ(rc, 0);
    }
    // The fingerprint is the SM3 digest of the public key in DER form, not of the certificate, so
    // a new certificate for the same key would have the same one.
    std::string fingerprint = run_capture("openssl pkey -in " + key + " -pubout -outform DER | openssl dgst -sm3 -r", &rc);
    ASSERT_EQ(rc, 0);
    // With -r openssl prints the digest first and the input's name after it; the first 64
    // characters are the digest.
    fingerprint = fingerprint.substr(0, 64);
    // json::array makes sure that the single entry is read as a list holding one object.
    demo.start({{"clients", json::array({{{"name", "inventory-bot"}, {"role", "operator"}, {"fingerprint", fingerprint}}})}});

    HttpAnswer pinned = ConsoleConnection(demo.port, cert, key).request("GET", "/api/v1/whoami");
    ASSERT_EQ(pinned.status, 200) << pinned.body;
    // The whole answer is compared, so `via` has to say that the certificate, and no token, named
    // the caller.
    EXPECT_EQ(pinned.json(), (json{{"name", "inventory-bot"}, {"role", "operator"}, {"via", "certificate"}}));
    // The certificate decides over a token that comes with it.
    EXPECT_EQ(ConsoleConnection(demo.port, cert, key).request("GET", "/api/v1/whoami", demo.viewer_token).json()["name"],
              "inventory-bot");
    HttpAnswer unpinned = ConsoleConnection(demo.port, other_cert, other_key).request("GET", "/api/v1/whoami");
    // The connection is accepted and the refusal comes as an HTTP answer, so the caller is told
    // why.
    EXPECT_EQ(unpinned.status, 401);
    EXPECT_NE(unpinned.body.find("a client certificate whose key is not pinned"), std::string::npos) << unpinned.body;
    // Without a certificate, tokens still serve.
    EXPECT_EQ(demo.get("/api/v1/whoami", demo.viewer_token).json()["name"], "demo-viewer");
    // The audit line names the pinned caller and says certificate where a token's caller would
    // have token.
    EXPECT_NE(demo.cluster.file("server", "audit.log").find("GET /api/v1/whoami 200 for inventory-bot (operator, certificate)"),
              std::string::npos);
}

// A stream client that asks for more of the past than a stream gives starts at the 1000 latest
// entries and gets every entry from there on, without a gap.
TEST_F(ConsoleApiTest, AStreamCatchesUpFromTheLatestThousandEntriesWithoutAGap) {
    demo.start();
    ConsoleConnection c(demo.port);
    // Each request leaves an audit entry, so this makes more than the 1000 a stream looks back
    // over. All go through one connection, which the server keeps open between them.
    for (int i = 0; i < 1100; i++) ASSERT_EQ(c.request("GET", "/api/v1/whoami", demo.viewer_token).status, 200);
    // `last` is the highest entry number when the page was made, before the page's own request was
    // logged.
    unsigned long long last = demo.get("/api/v1/audit?limit=1", demo.viewer_token).json()["last"];
    ASSERT_GT(last, 1100u);
    ConsoleConnection stream(demo.port);
    ASSERT_EQ(stream.open_stream("/api/v1/audit/stream?after=0", demo.viewer_token).status, 200);
    // The newest entry when the stream began: the line of the page's request, then the stream's.
    unsigned long long newest = last + 2;
    std::string head;
    // What comes before the first id is read only to get past it; the number itself follows up to
    // the end of the line.
    ASSERT_TRUE(stream.read_until("id: ", &head));
    std::string first;
    ASSERT_TRUE(stream.read_until("\n", &first));
    // With last at 1105, newest is 1107 and the first id must be 108: the entries 108 to 1107 are
    // exactly 1000. after=0 asked for more and is moved up to there.
    EXPECT_EQ(std::stoull(first), newest - 999);
    // Goes on from the second id, 109 in that example, up to the newest. Reading each number in
    // turn is what shows that none is left out between the stored entries and the live ones.
    for (unsigned long long seq = newest - 998; seq <= newest; seq++)
        ASSERT_TRUE(stream.read_until("id: " + std::to_string(seq) + "\n")) << seq;
}
