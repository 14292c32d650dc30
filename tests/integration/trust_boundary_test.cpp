// The trust boundary between nodes, attacked by a compromised node that speaks the wire
// format itself: every attack ends refused, with the server's accounts, bindings and
// registered PCR values unchanged, and with the server's line that says why.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <record_kinds.h>

#include "cluster.h"
#include "formats/walker.h"
#include "peer_support.h"
#include "rogue_peer.h"

using namespace tbtest;
using nlohmann::json;

namespace {

tb::Uuid uuid_of(const std::string &hexed) {
    tb::Uuid u{};
    std::vector<uint8_t> raw = unhex(hexed);
    std::copy_n(raw.begin(), std::min(raw.size(), u.size()), u.begin());
    return u;
}

}  // namespace

class TrustBoundaryTest : public ::testing::Test {
protected:
    static constexpr int kRequestLifetime = 4;
    void SetUp() override {
        ASSERT_TRUE(cluster.lay_out_demo());
        std::string routes = dir.file("demo/routes.json");
        // A road on which the server hands every request back to the client that began it and
        // waits for it to come back: each one a note at the server's ingress.
        json table = json::parse(read_file(routes));
        table["routes"].push_back(json::parse(R"({"name": "bounce", "start": {"from": "ctl", "kind": [576, 4], "cmd": "bounce"},
          "steps": [{"module": "relay", "node": "server"}, {"module": "relay", "node": "client"},
                    {"module": "relay", "node": "server"}]})"));
        // The quote road as a route that names its node rather than a target takes it: the
        // verifier learns the quoted node from the stamp that comes back with the nonce.
        table["routes"].push_back(json::parse(R"({"name": "pcrquote-stamped",
          "start": {"from": "stamped", "kind": [576, 4], "cmd": "pcrquote", "node": "server"},
          "steps": [{"module": "attest_server", "node": "server"}, {"module": "quote_verifier", "node": "server"},
            {"module": "origin_stamp", "node": "client-1", "expansions_from_peer": [[576, 2]]},
            {"module": "quote_verifier", "node": "server", "expansions_from_peer": [[576, 2], [512, 13]]},
            {"module": "origin_stamp", "node": "client-1", "expansions_from_peer": [[576, 2], [13120, 15]]},
            {"module": "attest_client", "node": "client-1"}, {"module": "tcm_quote", "node": "client-1"},
            {"module": "attest_client", "node": "client-1"},
            {"module": "attest_server", "node": "server", "expansions_from_peer": [[13088, 5], [13120, 16], [13120, 17]]},
            {"module": "quote_verifier", "node": "server"}, {"module": "attest_server", "node": "server"},
            {"module": "attest_registry", "node": "server"}]})"));
        std::ofstream(routes) << table.dump(1);
        outsider = std::make_unique<RoguePeer>(dir.file("client-2.key"), TB_FORMATS_DIR, routes);
        // The server pins one more client, whose node is compromised.
        json server = json::parse(read_file(dir.file("demo/server.json")));
        server["network"]["peers"].push_back(
            {{"name", "client-2"}, {"roles", {"client-2"}}, {"fingerprint", outsider->fingerprint_hex()}});
        // A request's deadline short enough to pass within a test.
        for (auto &m : server["modules"])
            if (m.is_object() && m["name"] == "quote_verifier") m["para"]["nonce_lifetime_s"] = kRequestLifetime;
        server["network"]["handovers_per_peer"] = kNotesPerPeer;
        std::ofstream(dir.file("demo/server.json")) << server.dump(2);
        port = cluster.demo_port();

        ASSERT_TRUE(cluster.start_demo());
        // Enrolled over the network; the first quote registers the honest client's PCR 8.
        cluster.enroll("server", "client-1");
        registered_at_start = registered_pcrs();
        ASSERT_EQ(registered_at_start.size(), 1u);
        client_address = cluster.ctl_json("client", "status")["address"];
    }
    std::string bound_to(const std::string &user) {
        return cluster.ctl_json("server", "store get 4112,3 user_name=" + user)["record"]["proc_uuid"];
    }
    json registered_pcrs() { return cluster.ctl_json("server", "store list 25360,6")["records"]; }
    // The notes the server keeps of what it handed to `peer`.
    int notes_of(const std::string &peer) {
        return cluster.ctl_json("server", "metrics")["metrics"]["peers"][peer].value("handovers", -1);
    }
    static constexpr int kNotesPerPeer = 200;
    bool server_logged(const std::string &text) {
        return cluster.wait_for_text("server", "error.log", text, 5000);
    }

    TempDir dir;
    Cluster cluster{dir};
    std::unique_ptr<RoguePeer> outsider;  // client-2
    int port = 0;
    std::string client_address;
    json registered_at_start;
};

TEST_F(TrustBoundaryTest, AClientCannotSignOnBindOrReadForAnother) {
    ASSERT_EQ(cluster.command("client", "login", "alice:alice-pass")["ended"]["records"][0]["return_code"], 1);
    ASSERT_EQ(bound_to("alice"), client_address);
    ASSERT_TRUE(outsider->connect(port));
    std::string me = outsider->fingerprint_hex();
    tb::Uuid my_origin = outsider->fingerprint();
    json alice_label = {{"name", "alice"}, {"return_value", me}};
    json high_label = {{"user_name", "alice"}, {"user_id", 1001},
                       {"label", {{"sec_class", 9}, {"sec_label", 9}, {"inte_label", 9}}}};
    json secret = {{"filename", "secret.txt"}, {"requestor", "alice"}};

    struct Attack {
        const char *name;
        RogueMessage message;
        const char *line;         // what the server says
        int answer_subtype;       // what comes back to the rogue (0: nothing)
    };
    Attack attacks[] = {
        {"sign-on step skipped",
         {4112, 4, {{{"return_code", 1}, {"return_info", "forged"}}}, {{{576, 2}, alice_label}}, "signon", 4, my_origin},
         "on route signon step 4 (subject_binder): does not follow a step that ran on the peer: dropped", 0},
        {"rebinding another client's session",
         {4112, 4, {{{"return_code", 1}}}, {{{576, 2}, alice_label}}, "signon", 3, uuid_of(client_address)},
         "on route signon step 3 (keystate_source): does not follow a step that ran on the peer: dropped", 0},
        {"file read without sign-on",
         {769, 3, {secret}, {{{4368, 2}, high_label}}, "file", 1, my_origin},
         "on route file step 1 (object_gate): does not follow a step that ran on the peer: dropped", 0},
        {"forged address label on the login command",
         {4112, 1, {{{"user_name", "bob"}, {"passwd", password_digest("bob-pass")}, {"machine_uuid", me}}},
          {{{576, 2}, alice_label}}, "signon", 1, my_origin},
         "expansions (576 2) from peer client-2 removed before step 1 (subject_binder) of route signon", 4},
        // Signed on as bob now, whose label does not reach secret.txt, with alice's level forged.
        {"forged subject label",
         {769, 3, {secret}, {{{4368, 2}, high_label}}, "file", 0, my_origin},
         "expansions (4368 2) from peer client-2 removed before step 0 (subject_binder) of route file", 5},
        {"a route begun in another node's name",
         {769, 3, {secret}, {}, "file", 0, uuid_of(client_address)},
         "on route file step 0 (subject_binder): claims a route begun on another node: dropped", 0},
        {"another node's node_uuid in a stamp",
         {576, 4, {{{"name", "pik_gen"}, {"return_value", ""}}},
          {{{13088, 1}, {{"username", "alice"}, {"node_uuid", client_address}}}}, "pik", 2, my_origin},
         "expansion (13088 1) field 'node_uuid' names another node than the peer: dropped", 0},
        {"another route's command on the steps of the PIK request",
         {576, 4, {{{"name", "pcrquote"}, {"return_value", ""}}},
          {{{13088, 1}, {{"username", "bob"}, {"node_uuid", me}}}}, "pik", 2, my_origin},
         "on route pik step 2 (role_probe): does not match the route's start: dropped", 0},
        {"hop count at the limit",
         {769, 3, {secret}, {}, "file", 0, my_origin, 64},
         "hop count 64 at or past the limit of 64: dropped", 0},
        {"hop count at the largest integer",
         {769, 3, {secret}, {}, "file", 0, my_origin, INT_MAX},
         "hop count 2147483647 at or past the limit of 64: dropped", 0},
    };
    json accounts_before = cluster.ctl_json("server", "store list 4112,3")["records"];
    for (Attack &a : attacks) {
        SCOPED_TRACE(a.name);
        a.message.trace = uint64_t(&a - attacks) + 1;
        outsider->send(a.message);
        EXPECT_TRUE(server_logged(a.line)) << a.line;
        auto answer = outsider->receive(a.answer_subtype ? 5000 : 300);
        if (a.answer_subtype == 0) {
            EXPECT_EQ(answer, nullptr);
        } else {
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(answer->subtype, a.answer_subtype);
        }
        if (a.answer_subtype == 5) {
            EXPECT_EQ(outsider->record_json(*answer, 0)["result"], -2) << "bob's own label decides";
        }
        if (a.answer_subtype == 4) {
            EXPECT_EQ(outsider->record_json(*answer, 0)["return_code"], 1) << "bob's own sign-on";
        }
        EXPECT_EQ(bound_to("alice"), client_address);
    }
    EXPECT_EQ(bound_to("bob"), me) << "an honest sign-on of the rogue's own account still binds";
    json accounts_after = cluster.ctl_json("server", "store list 4112,3")["records"];
    ASSERT_EQ(accounts_after.size(), accounts_before.size());
    for (size_t i = 0; i < accounts_before.size(); i++)
        if (accounts_before[i]["record"]["user_name"] != "bob") {
            EXPECT_EQ(accounts_after[i], accounts_before[i]);
        }
    EXPECT_EQ(registered_pcrs(), registered_at_start);
}

// The quoted client itself is compromised: it holds client-1's key and answers the server's
// quote requests with whatever it likes.
class CompromisedQuoteTest : public TrustBoundaryTest {
protected:
    void SetUp() override {
        TrustBoundaryTest::SetUp();
        if (HasFatalFailure()) return;
        cluster.stop("client");
        quoted = std::make_unique<RoguePeer>(dir.file("demo/client/node.key"), TB_FORMATS_DIR,
                                             dir.file("demo/routes.json"));
        ASSERT_TRUE(quoted->connect(port));
        ASSERT_TRUE(outsider->connect(port));
        FILE *f = fopen(dir.file("demo/client/quote.key").c_str(), "r");
        ASSERT_NE(f, nullptr);
        quote_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        ASSERT_NE(quote_key, nullptr);
    }
    void TearDown() override { EVP_PKEY_free(quote_key); }

    // The demo's quote road: the server hands the node its nonce, with what it asks, once
    // (step 2), the node's report comes back at step 6 and the copy of the verdict goes to the
    // node at step 9, before the registry's step.
    static constexpr int kQuoteStep = 2, kReportStep = 6, kCopyStep = 9, kRegistryStep = 10;
    // Starts a quote on the server; the future holds what its control socket answered.
    std::future<json> start_quote(double wait = 6) {
        return std::async(std::launch::async, [this, wait] { return cluster.command("server", "pcrquote", "8@client-1", wait); });
    }
    // The same on the stamp road (pcrquote-stamped), which names no target.
    std::future<json> start_stamped_quote(double wait = 6) {
        return std::async(std::launch::async, [this, wait] {
            std::string f = dir.file("stamped.json");
            std::ofstream(f) << json{{"from", "stamped"}, {"kind", "576,4"},
                                     {"record", {{"name", "pcrquote"}, {"return_value", "8"}}}}.dump();
            return cluster.ctl_json("server", "send " + f + " --wait " + std::to_string(wait));
        });
    }
    std::unique_ptr<tb::Message> expect_step(RoguePeer &peer, int step) {
        auto m = peer.receive(5000);
        EXPECT_NE(m, nullptr) << "nothing came for step " << step;
        if (m) {
            EXPECT_EQ(m->route.step, step);
        }
        return m;
    }
    static void add_expansion(tb::Message &m, const tb::Format *f, const void *rec) {
        m.expands.push_back(std::make_unique<tb::ExpandBox>(f, rec));
    }
    static void remove_expansions(tb::Message &m, int type, int subtype) {
        std::erase_if(m.expands, [&](const auto &e) { return e->head.type == type && e->head.subtype == subtype; });
    }
    static const uint8_t *nonce_of(const tb::Message &m) {
        for (const auto &e : m.expands)
            if (e->head.type == 576 && e->head.subtype == 2)
                return static_cast<record_GENERAL_RETURN_UUID *>(e->box.data)->return_value;
        return nullptr;
    }
    // Stamp road, step 2 -> 3: the node stamps the nonce with `node` and hands it back.
    void stamp_back(tb::Message &m, const tb::Uuid &node) {
        record_MESSAGE_INSTANCE_INFO stamp{};
        std::memcpy(stamp.node_uuid, node.data(), 32);
        Strncpy(stamp.user_name, "alice", 32);
        add_expansion(m, quoted->formats().find(512, 13), &stamp);
        m.route.step = 3;
        quoted->send(m);
    }
    // The node's quote step: the nonce comes once. Null where it does not come.
    std::unique_ptr<tb::Message> up_to_quote_step() { return expect_step(*quoted, kQuoteStep); }
    // Quote step -> `step` (the server's storage step): a report on `nonce` over PCR `pcr`, for
    // `node` (default: the quoted node itself), signed with the node's real quote key.
    void report_back(tb::Message &m, const uint8_t *nonce, const uint8_t value_byte, int pcr = 8,
                     int step = kReportStep, const tb::Uuid *node = nullptr) {
        record_TCM_PIK_DESC_PCRQUOTE q{};
        std::memcpy(q.userinfo.node_uuid, (node ? *node : quoted->fingerprint()).data(), 32);
        q.pcrComp.select.sizeOfSelect = 3;
        q.pcrComp.select.pcrSelect[pcr / 8] = BYTE(1 << (pcr % 8));
        BYTE value[32];
        std::memset(value, value_byte, 32);
        q.pcrComp.valueSize = 32;
        q.pcrComp.pcrValue = value;
        std::memcpy(q.nonce, nonce, 32);
        std::string data = peer::quote_signed_data(q);
        BYTE sig[128];
        size_t len = sizeof sig;
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestSignInit_ex(ctx, nullptr, "SM3", nullptr, nullptr, quote_key, nullptr), 1);
        ASSERT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char *>(data.data()), data.size()), 1);
        EVP_MD_CTX_free(ctx);
        q.signLen = int(len);
        q.signData = sig;
        remove_expansions(m, 576, 2);
        add_expansion(m, quoted->formats().find(13088, 5), &q);
        m.route.step = step;
        quoted->send(m);
    }
    static int verdict(const json &answer) {
        if (!answer.contains("ended")) return -1000;
        for (const auto &e : answer["ended"]["expansions"])
            if (e["type"] == 25344) return e["record"]["verify_result"];
        return -1000;
    }

    std::unique_ptr<RoguePeer> quoted;
    EVP_PKEY *quote_key = nullptr;
};

TEST_F(CompromisedQuoteTest, NoVerdictComesFromTheQuotedNode) {
    {
        SCOPED_TRACE("forged verifier result");
        auto answer = start_quote(2);
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        record_TCM_KEY_DESC_VERIFY_DESC forged{};  // "verified", for a report never sent
        remove_expansions(*m, 576, 2);
        add_expansion(*m, quoted->formats().find(13056, 3), &forged);
        m->route.step = kReportStep;
        quoted->send(*m);
        EXPECT_TRUE(server_logged("expansions (13056 3) from peer client-1 removed before step 6 (attest_server)"));
        EXPECT_EQ(verdict(answer.get()), -1000);
        EXPECT_EQ(registered_pcrs(), registered_at_start);
    }
    {
        SCOPED_TRACE("a report for another node");
        auto answer = start_quote(2);
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        report_back(*m, nonce_of(*m), 0x33, 8, kReportStep, &outsider->fingerprint());
        EXPECT_TRUE(server_logged("on route pcrquote step 6 (attest_server): expansion (13088 5) field "
                                  "'userinfo.node_uuid' names another node than the peer: dropped"));
        EXPECT_EQ(quoted->receive(300), nullptr);
        EXPECT_EQ(verdict(answer.get()), -1000);
    }
    {
        SCOPED_TRACE("the rest of the route redirected to another node");
        auto answer = start_quote(2);
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        m->route.target = outsider->fingerprint();  // the verdict's copy would go to client-2
        report_back(*m, nonce_of(*m), 0x33);
        // Step 5 ran on the target; the message now names client-2 as the target.
        EXPECT_TRUE(server_logged("on route pcrquote step 6 (attest_server): does not follow a step that ran on "
                                  "the peer: dropped"));
        EXPECT_EQ(verdict(answer.get()), -1000);
    }
    {
        SCOPED_TRACE("self-chosen nonce");
        auto answer = start_quote();
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        BYTE mine[32];
        std::memset(mine, 0x5a, 32);
        report_back(*m, mine, 0x11);
        json a = answer.get();
        EXPECT_EQ(verdict(a), 6) << a.dump();
        EXPECT_TRUE(cluster.wait_for_text("server", "stdout.log", "answers no request: its nonce is not its request's"));
        EXPECT_EQ(registered_pcrs(), registered_at_start);
        expect_step(*quoted, kCopyStep);  // the copy of the verdict, for the node's user
    }
    {
        SCOPED_TRACE("another node's nonce, and a verdict rewritten on the way back");
        auto answer = start_quote();
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        std::vector<uint8_t> issued(nonce_of(*m), nonce_of(*m) + 32);
        // client-2 tries to answer with client-1's nonce: it was handed nothing.
        auto stolen = m->clone();
        stolen->route.origin = m->route.origin;
        remove_expansions(*stolen, 576, 2);
        record_TCM_PIK_DESC_PCRQUOTE q{};
        std::memcpy(q.userinfo.node_uuid, outsider->fingerprint().data(), 32);
        std::memcpy(q.nonce, issued.data(), 32);
        add_expansion(*stolen, outsider->formats().find(13088, 5), &q);
        stolen->route.step = kReportStep;
        outsider->send(*stolen);
        EXPECT_TRUE(server_logged("message (576 4) from peer client-2 on route pcrquote step 6 (attest_server): "
                                  "does not follow a step that ran on the peer: dropped"));

        report_back(*m, issued.data(), 0x22);
        json a = answer.get();
        EXPECT_EQ(verdict(a), 2) << "verified, and compared with the honest client's registered value";
        auto copy = expect_step(*quoted, kCopyStep);
        ASSERT_TRUE(copy);
        for (auto &e : copy->expands)
            if (e->head.type == 25344) static_cast<record_SYSTEM_ENTITY_PCR *>(e->box.data)->verify_result = 1;
        copy->route.step = kRegistryStep;
        quoted->send(*copy);
        EXPECT_TRUE(server_logged("on route pcrquote step 10 (attest_registry): does not follow a step that ran on the peer: dropped"));
        EXPECT_EQ(registered_pcrs(), registered_at_start) << "a verified report is compared, never registered anew";
        EXPECT_EQ(registered_at_start[0]["record"]["node_uuid"], quoted->fingerprint_hex());
        EXPECT_EQ(cluster.node_view("server", "client-1")["last_verdict"], 2) << "the rewritten copy changed nothing";
    }
}

// Where the server chose the node (the route's target), its request names that node from the
// moment the nonce is issued; where the route names none, the stamp that comes back on the
// request's road with its nonce names it, and only a stamp of that peer for that nonce does.
TEST_F(CompromisedQuoteTest, ARequestNamesItsNodeFromTheTargetOrElseFromTheStampThatComesBack) {
    auto open_request_node = [&]() -> std::string {
        json open = cluster.ctl_json("server", "store list 13120,7")["records"];
        return open.size() == 1 ? open[0]["record"].value("node_uuid", "") : "open requests: " + open.dump();
    };
    const std::string nobody(64, '0');
    {
        SCOPED_TRACE("the demo's road: bound when issued, asked once");
        auto answer = start_quote();
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        EXPECT_EQ(open_request_node(), quoted->fingerprint_hex());
        report_back(*m, nonce_of(*m), 0x22);
        EXPECT_EQ(verdict(answer.get()), 2);
        expect_step(*quoted, kCopyStep);
    }
    constexpr int kStampedQuoteStep = 4, kStampedReportStep = 8;
    {
        SCOPED_TRACE("the stamp road: bound by the node's stamp");
        auto answer = start_stamped_quote();
        auto m = expect_step(*quoted, 2);
        ASSERT_TRUE(m);
        EXPECT_EQ(open_request_node(), nobody) << "no node named yet";
        stamp_back(*m, quoted->fingerprint());
        m = expect_step(*quoted, kStampedQuoteStep);
        ASSERT_TRUE(m);
        EXPECT_EQ(open_request_node(), quoted->fingerprint_hex());
        report_back(*m, nonce_of(*m), 0x22, 8, kStampedReportStep);
        EXPECT_EQ(verdict(answer.get()), 2) << "verified, and compared with the registered value";
    }
    {
        SCOPED_TRACE("the stamp road: another node's stamp");
        auto answer = start_stamped_quote(2);
        auto m = expect_step(*quoted, 2);
        ASSERT_TRUE(m);
        stamp_back(*m, outsider->fingerprint());
        EXPECT_TRUE(server_logged("on route pcrquote-stamped step 3 (quote_verifier): expansion (512 13) field "
                                  "'node_uuid' names another node than the peer: dropped"));
        EXPECT_EQ(quoted->receive(300), nullptr);
        EXPECT_EQ(verdict(answer.get()), -1000);
    }
    {
        SCOPED_TRACE("the stamp road: a stamp on a self-chosen nonce, then a report on it");
        auto answer = start_stamped_quote();
        auto m = expect_step(*quoted, 2);
        ASSERT_TRUE(m);
        remove_expansions(*m, 576, 2);
        record_GENERAL_RETURN_UUID mine{const_cast<char *>("pcrquote"), {}};
        std::memset(mine.return_value, 0x5a, 32);
        add_expansion(*m, quoted->formats().find(576, 2), &mine);
        stamp_back(*m, quoted->fingerprint());
        m = expect_step(*quoted, kStampedQuoteStep);
        ASSERT_TRUE(m);
        EXPECT_TRUE(cluster.wait_for_text("server", "stdout.log",
                                          "quote_verifier: a stamp came back with another nonce than its request's"));
        report_back(*m, mine.return_value, 0x11, 8, kStampedReportStep);
        EXPECT_EQ(verdict(answer.get()), 6);
    }
    {
        SCOPED_TRACE("the stamp road: a report replayed from an ended request");
        auto answer = start_stamped_quote();
        auto m = expect_step(*quoted, 2);
        ASSERT_TRUE(m);
        std::vector<uint8_t> issued(nonce_of(*m), nonce_of(*m) + 32);
        stamp_back(*m, quoted->fingerprint());
        m = expect_step(*quoted, kStampedQuoteStep);
        ASSERT_TRUE(m);
        auto replay = m->clone();
        report_back(*m, issued.data(), 0x22, 8, kStampedReportStep);
        EXPECT_EQ(verdict(answer.get()), 2);
        report_back(*replay, issued.data(), 0x22, 8, kStampedReportStep);
        EXPECT_TRUE(server_logged("on route pcrquote-stamped step 8 (attest_server): continues no hand-over this node "
                                  "made to the peer"));
    }
    EXPECT_EQ(registered_pcrs(), registered_at_start);
}

// What the server keeps of a node's measurement logs is its own: the ask it sends, its record
// of the ask, the node's measured state, the policies named for it and the verdicts on its logs.
// A quoted node that brings any of them, on the way in or with its report, has them removed
// before the server's step sees the message, and its quote is judged as if they never came. The
// stamp road is the one with a step on the way in as well as the report's.
TEST_F(CompromisedQuoteTest, TheServersRecordsOfTheLogsComeFromNoPeer) {
    auto answer = start_stamped_quote();
    auto m = expect_step(*quoted, 2);
    ASSERT_TRUE(m);
    const uint8_t *node = quoted->fingerprint().data();
    record_TCM_BANK_EVIDENCE_ASK ask{0, 1000};
    record_TCM_BANK_EVIDENCE_REQUEST asked{};  // "nothing asked", on the quote's road
    BYTE road[32] = {};
    std::memcpy(asked.node_uuid, node, 32);
    std::memcpy(asked.road, road, 32);
    asked.boot_policy = const_cast<char *>("");
    asked.runtime_policy = const_cast<char *>("");
    add_expansion(*m, quoted->formats().find(13120, 15), &ask);
    add_expansion(*m, quoted->formats().find(13120, 18), &asked);
    std::vector<uint8_t> issued(nonce_of(*m), nonce_of(*m) + 32);
    stamp_back(*m, quoted->fingerprint());
    EXPECT_TRUE(server_logged("expansions (13120 15), (13120 18) from peer client-1 removed before step 3 "
                              "(quote_verifier)"));
    m = expect_step(*quoted, 4);
    ASSERT_TRUE(m);
    record_TCM_BANK_NODE_MEASURE state{};  // all passed, a runtime count of 1000
    std::memcpy(state.node_uuid, node, 32);
    state.runtime_count = 1000;
    state.boot_passed = state.runtime_passed = 1;
    state.boot_policy = state.runtime_policy = state.first_refused = const_cast<char *>("");
    record_TCM_BANK_NODE_POLICY named{};  // judged by no policy
    std::memcpy(named.node_uuid, node, 32);
    named.boot_policy = named.runtime_policy = const_cast<char *>("");
    record_TCM_KEY_DESC_VERIFY_DESC logs_refused{};
    logs_refused.result = MEASURED_RUNTIME_NOT_ALLOWED;
    add_expansion(*m, quoted->formats().find(13120, 15), &ask);
    add_expansion(*m, quoted->formats().find(13120, 18), &asked);
    add_expansion(*m, quoted->formats().find(13120, 19), &state);
    add_expansion(*m, quoted->formats().find(13120, 20), &named);
    add_expansion(*m, quoted->formats().find(13056, 3), &logs_refused);
    report_back(*m, issued.data(), 0x44, 8, 8);
    json a = answer.get();
    EXPECT_EQ(verdict(a), 2) << "verified and compared, as without them: " << a.dump();
    EXPECT_TRUE(server_logged("expansions (13120 15), (13120 18), (13120 19), (13120 20), (13056 3) from peer client-1 "
                              "removed before step 8 (attest_server)"));
    EXPECT_TRUE(cluster.ctl_json("server", "store list 13120,19")["records"].empty()) << "no measured state stored";
    EXPECT_TRUE(cluster.ctl_json("server", "store list 13120,20")["records"].empty()) << "no policies named";
    EXPECT_EQ(cluster.node_view("server", "client-1")["last_verdict"], 2);
}

// The quoted node answers, but not the question it was asked: each report is judged only as the
// answer to the request of its own road.
TEST_F(CompromisedQuoteTest, AReportIsJudgedOnlyAsTheAnswerToItsOwnRequest) {
    auto pcr_of_answer = [](const json &a) {
        for (const auto &e : a["ended"]["expansions"])
            if (e["type"] == 25344) return int(e["record"]["pcr_index"]);
        return -1;
    };
    auto line = [&](const std::string &why) {
        return cluster.wait_for_text("server", "stdout.log", "answers no request: " + why, 8000);
    };
    const std::string other_selection = "it quotes another PCR selection than its request asked for";
    const std::string other_nonce = "its nonce is not its request's";
    {
        SCOPED_TRACE("a report over PCR 9, the command rewritten to \"9\"");
        auto answer = start_quote();
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        record_GENERAL_RETURN_STRING nine{const_cast<char *>("pcrquote"), const_cast<char *>("9")};
        m->records[0] = std::make_unique<tb::RecordBox>(quoted->formats().find(576, 4), &nine);
        report_back(*m, nonce_of(*m), 0x44, 9);
        json a = answer.get();
        EXPECT_EQ(verdict(a), 14) << a.dump();
        EXPECT_TRUE(line("its command asks about another PCR than its request"));
        expect_step(*quoted, kCopyStep);
    }
    {
        SCOPED_TRACE("a report over PCR 9 to a request for PCR 8");
        auto answer = start_quote();
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        report_back(*m, nonce_of(*m), 0x44, 9);
        EXPECT_EQ(verdict(answer.get()), 14);
        EXPECT_TRUE(line(other_selection));
        expect_step(*quoted, kCopyStep);
    }
    {
        SCOPED_TRACE("PCR 8 quoted, the command rewritten to \"9\"");
        auto answer = start_quote();
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        record_GENERAL_RETURN_STRING nine{const_cast<char *>("pcrquote"), const_cast<char *>("9")};
        m->records[0] = std::make_unique<tb::RecordBox>(quoted->formats().find(576, 4), &nine);
        report_back(*m, nonce_of(*m), 0x44, 8);
        json a = answer.get();
        EXPECT_EQ(verdict(a), 14) << a.dump();
        EXPECT_EQ(pcr_of_answer(a), 9) << "the verdict refuses the question the peer put";
        expect_step(*quoted, kCopyStep);
    }
    std::vector<uint8_t> kept;
    {
        SCOPED_TRACE("the nonce of an earlier request, left unanswered");
        auto first = start_quote(1);
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        kept.assign(nonce_of(*m), nonce_of(*m) + 32);
        first.get();  // the operator gave up; the request stays open until its deadline
        auto answer = start_quote();
        auto later = up_to_quote_step();
        ASSERT_TRUE(later);
        report_back(*later, kept.data(), 0x11);
        json a = answer.get();
        EXPECT_EQ(verdict(a), 6) << a.dump();
        EXPECT_TRUE(line(other_nonce));
        expect_step(*quoted, kCopyStep);
    }
    {
        SCOPED_TRACE("the nonce of an ended request");
        auto answer = start_quote();
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        std::vector<uint8_t> issued(nonce_of(*m), nonce_of(*m) + 32);
        report_back(*m, issued.data(), 0x11);
        EXPECT_EQ(verdict(answer.get()), 2) << "answered: verified and compared with the registered value";
        expect_step(*quoted, kCopyStep);
        auto again = start_quote();
        auto later = up_to_quote_step();
        ASSERT_TRUE(later);
        report_back(*later, issued.data(), 0x11);
        EXPECT_EQ(verdict(again.get()), 6);
        expect_step(*quoted, kCopyStep);
    }
    {
        SCOPED_TRACE("a report after its request's deadline");
        auto answer = start_quote(kRequestLifetime + 4);
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        std::this_thread::sleep_for(std::chrono::seconds(kRequestLifetime + 1));
        report_back(*m, nonce_of(*m), 0x11);
        json a = answer.get();
        EXPECT_EQ(verdict(a), 6) << a.dump();
        EXPECT_TRUE(line("it came after its request's deadline"));
        expect_step(*quoted, kCopyStep);
    }
    EXPECT_EQ(registered_pcrs(), registered_at_start);
    EXPECT_EQ(cluster.node_view("server", "client-1")["last_verdict"], 6) << "each refusal answered a request";
}

// While the quoted node holds the server's quote request (a real TPM takes hundreds of
// milliseconds), nothing another road does answers the operator's wait or takes the quote's
// hand-over away: the wait ends with the verdict on the node's own report.
TEST_F(CompromisedQuoteTest, AWaitingQuoteIsAnsweredOnlyByItsOwnRoad) {
    std::string me = quoted->fingerprint_hex();
    struct Meanwhile {
        const char *name;
        std::function<void(const tb::Message &handed)> act;
    };
    Meanwhile rows[] = {
        {"the quoted node begins a route of its own under the quote's trace",
         [&](const tb::Message &handed) {
             RogueMessage pik{576, 4, {{{"name", "pik_gen"}, {"return_value", ""}}},
                              {{{13088, 1}, {{"username", "alice"}, {"user_role", "under-the-quote"}, {"node_uuid", me}}}},
                              "pik", 2, quoted->fingerprint()};
             pik.trace = handed.route.trace;
             quoted->send(pik);
             // Its route ran to its end on the server, where the operator waits.
             EXPECT_TRUE(cluster.wait_for_text("server", "stdout.log", "userinfo role is under-the-quote"));
         }},
        {"another node signs on again and again, each answer handed back to it",
         [&](const tb::Message &) {
             constexpr int kSignOns = 40;
             for (int i = 0; i < kSignOns; i++) outsider->send(sign_on_request("bob", "bob-pass", *outsider, 1000 + i));
             int answered = 0;
             while (answered < kSignOns)
                 if (auto m = outsider->receive(10000); m && m->subtype == 4) answered++;
                 else if (!m) break;
             EXPECT_EQ(answered, kSignOns);
             EXPECT_EQ(notes_of("client-2"), 0) << "an answer that ends on the client is never noted";
         }},
        {"another node floods the server with hand-overs to come back",
         [&](const tb::Message &) {
             for (int i = 0; i < 5 * kNotesPerPeer; i++)
                 outsider->send(RogueMessage{576, 4, {{{"name", "bounce"}, {"return_value", ""}}}, {}, "bounce", 0,
                                             outsider->fingerprint(), 0, uint64_t(5000 + i)});
             int handed = 0;
             while (outsider->receive(2000)) handed++;
             EXPECT_EQ(handed, 5 * kNotesPerPeer);
             EXPECT_EQ(notes_of("client-2"), kNotesPerPeer) << "its own notes, bounded on their own";
             EXPECT_GE(notes_of("client-1"), 1) << "the quoted node's hand-over is still noted";
         }},
    };
    for (Meanwhile &row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = start_quote(60);
        auto m = up_to_quote_step();
        ASSERT_TRUE(m);
        std::vector<uint8_t> issued(nonce_of(*m), nonce_of(*m) + 32);
        row.act(*m);
        report_back(*m, issued.data(), 0x22);
        json a = answer.get();
        EXPECT_EQ(verdict(a), 2) << "the wait ends with the verdict on the node's report: " << a.dump().substr(0, 2000);
        expect_step(*quoted, kCopyStep);
    }
}
