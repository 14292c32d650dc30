// What a person sees of each road on the demo's two trustbusd processes: trustbusctl's exit
// code, the server's audit events read back as JSON, a drop answered as such, and metrics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cluster.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// A missing file reads as empty input, and parse throws on that just as it does on broken JSON, so
// a bad path stops the test here instead of passing an empty object on.
json read_json(const std::string &path) {
    std::ifstream in(path);
    return json::parse(in);
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before the caller's next line starts a node or runs a command that reads it.
void write_json(const std::string &path, const json &j) { std::ofstream(path) << j.dump(2); }

// The JSON lines of a log file that are audit events.
std::vector<json> events_in(const std::string &text) {
    std::vector<json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // With exceptions turned off, a line that is not JSON, or is only half written when the
        // log is read, gives a discarded value. That value fails is_object, so the line is
        // skipped.
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("event")) out.push_back(j);
    }
    return out;
}

// Whether an event holds every field of `want` with its value.
bool matches(const json &event, const json &want) {
    // Fields of the event that `want` does not name are ignored, so an empty `want` matches every
    // event. The contains test must come first, because operator[] on a const json needs the key
    // to exist.
    for (const auto &[k, v] : want.items())
        if (!event.contains(k) || event[k] != v) return false;
    return true;
}

}  // namespace

class OutcomesTest : public ::testing::Test {
protected:
    // The demo's files are laid out, then edited, and only then are the nodes started, so both run
    // with the changed settings from the beginning. The accounts and request files that follow
    // need the running server or are used by later commands.
    void SetUp() override {
        ASSERT_TRUE(cluster.lay_out_demo());
        metrics_port = free_port();
        json server = read_json(dir.file("demo/server.json"));
        // server_events parses audit.log line by line as JSON, so every check on events rests on
        // this setting.
        server["log_format"] = "json";
        server["metrics_port"] = metrics_port;
        write_json(dir.file("demo/server.json"), server);
        json client = read_json(dir.file("demo/client.json"));
        client["stamp_stdout"] = true;
        write_json(dir.file("demo/client.json"), client);
        ASSERT_TRUE(cluster.start_demo());
        cluster.enroll("server", "client-1");  // its first quote registers the value
        // carol has an account and nothing else: no key set, no label.
        int rc = -1;
        std::string hash = cluster.ctl("server", "hash-password carol-pass", &rc);
        ASSERT_EQ(rc, 0);
        // Cuts the newline the command prints after the hash, which would otherwise be stored as
        // part of carol's passwd. For "abc\n" the last other character is at 2, so the erase
        // starts at 3.
        hash.erase(hash.find_last_not_of('\n') + 1);
        write_json(dir.file("carol.json"),
                   {{"kind", "4112,3"}, {"record", {{"user_name", "carol"}, {"passwd", hash}, {"role", 2}}}});
        // A reply without an "ok" field counts as a failure, since value falls back to false.
        ASSERT_TRUE(cluster.ctl_json("server", "store put " + dir.file("carol.json")).value("ok", false));
        // Both files end in a newline, and the sign-ons that use them are expected to succeed, so
        // the newline must not count as part of the password.
        std::ofstream(dir.file("alice.pw")) << "alice-pass\n";
        std::ofstream(dir.file("carol.pw")) << "carol-pass\n";
        // Each request is named after the file it asks for, such as readme.txt.json. The three
        // names stand for the three answers tested: granted, refused and unlabelled.
        for (const char *f : {"readme.txt", "secret.txt", "notes.txt"})
            write_json(dir.file(std::string(f) + ".json"), {{"kind", "769,3"}, {"record", {{"filename", f}}}});
        write_json(dir.file("tampered.json"),
                   {{"from", "tamper"}, {"kind", "576,4"}, {"record", {{"name", "pcrquote"}, {"return_value", "8@client-1"}}}});
    }
    // Reads the whole log again on each call. An index taken from an earlier result stays good
    // because events are only expected to be added at the end.
    std::vector<json> server_events() { return events_in(cluster.file("server", "audit.log")); }
    // Tries 1500 times with 10 ms between, so about 15 seconds at the least before it gives up. It
    // searches from the start of the log, so an event left by SetUp also satisfies it; use a count
    // taken beforehand, as the road loop does, to tell a new event from an old one.
    bool wait_for_event(const json &want) {
        for (int i = 0; i < 1500; i++) {
            for (const json &e : server_events())
                if (matches(e, want)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Declared before the cluster, which is built from it. Members are destroyed in reverse order,
    // so the cluster goes first, while its directory still exists.
    TempDir dir;
    Cluster cluster{dir};
    int metrics_port = 0;
};

// The roads share one running cluster and must stay in this order. Alice's good sign-on comes
// after carol's, so the reads that follow are audited under alice, and the quote is "same" before
// the pcrwrite and "different" after it.
TEST_F(OutcomesTest, EachRoadEndsWithAnExitCodeAndAnAuditEvent) {
    struct Road {
        const char *what;
        const char *node;
        std::string args;
        int rc;
        // Null means that no event is looked for and only the exit code is checked, as for the
        // pcrwrite.
        json event;  // what the server's audit log says of it
    } roads[] = {
        {"a user with no key set signs on", "client", "login carol --password-file - <" + dir.file("carol.pw"), 0,
         {{"event", "signon"}, {"user", "carol"}, {"outcome", "success"}}},
        {"a wrong password", "client", "cmd login alice:wrong --wait 5", 6,
         {{"event", "signon"}, {"user", "alice"}, {"outcome", "wrong_password"}}},
        {"an unknown user", "client", "cmd login mallory:x --wait 5", 6,
         {{"event", "signon"}, {"user", "mallory"}, {"outcome", "unknown_user"}}},
        {"the right password, from a file", "client", "login alice --password-file " + dir.file("alice.pw"), 0,
         {{"event", "signon"}, {"user", "alice"}, {"outcome", "success"}}},
        {"a granted read", "client", "send " + dir.file("readme.txt.json") + " --wait 5", 0,
         {{"event", "access"}, {"object", "readme.txt"}, {"outcome", "granted"}, {"step", "file_service"}}},
        {"the labels let it on", "client", "send " + dir.file("readme.txt.json") + " --wait 5", 0,
         {{"event", "access"}, {"user", "alice"}, {"object", "readme.txt"}, {"outcome", "passed"}}},
        {"a read the labels refuse", "client", "send " + dir.file("secret.txt.json") + " --wait 5", 4,
         {{"event", "access"}, {"user", "alice"}, {"object", "secret.txt"}, {"outcome", "refused"}}},
        {"a read of an unlabelled file", "client", "send " + dir.file("notes.txt.json") + " --wait 5", 4,
         {{"event", "access"}, {"user", "alice"}, {"object", "notes.txt"}, {"outcome", "unlabelled"}}},
        {"a quote after the approval's", "server", "cmd pcrquote 8 --node client-1 --wait 5", 0,
         {{"event", "verdict"}, {"outcome", "same"}}},
        {"a pcrwrite", "client", "cmd policy_pcrwrite '8:boot|kernel' --wait 5", 0, nullptr},
        {"a quote after the pcrwrite", "server", "cmd pcrquote 8 --node client-1 --wait 5", 5,
         {{"event", "verdict"}, {"outcome", "different"}}},
        {"a tampered quote", "server", "send " + dir.file("tampered.json") + " --wait 5", 5,
         {{"event", "verdict"}, {"outcome", "rejected"}}},
    };
    EXPECT_TRUE(wait_for_event({{"event", "verdict"}, {"outcome", "registered"}})) << "the approval's quote";
    for (const Road &road : roads) {
        // Two roads read readme.txt and several give verdicts, so only events past this count may
        // be credited to the road about to run.
        size_t before = server_events().size();
        int rc = -1;
        std::string out = cluster.ctl(road.node, road.args + " 2>&1", &rc);
        EXPECT_EQ(rc, road.rc) << road.what << ":\n" << out;
        if (road.event.is_null()) continue;
        // The log is read once, without waiting: a road's event has to be written by the time
        // trustbusctl returns.
        std::vector<json> events = server_events();
        size_t found = 0;
        for (size_t i = before; i < events.size(); i++)
            if (matches(events[i], road.event)) found++;
        // Exactly one match is required, so an event logged twice for one road fails as surely as
        // a lost one.
        EXPECT_EQ(found, 1u) << road.what << ": " << road.event.dump();
        if (found) {
            // This is the newest event, not necessarily the one that matched. A match guarantees
            // that the list is not empty.
            const json &e = events.back();
            EXPECT_EQ(e["node"], "server") << road.what;
            EXPECT_TRUE(e.contains("time") && e.contains("level") && e.contains("module")) << e.dump();
        }
    }
    // Enrollment and connection belong to no single row, so the whole log is searched for them.
    EXPECT_TRUE(wait_for_event({{"event", "enrollment"}, {"user", "alice"}, {"outcome", "requested"}}));
    EXPECT_TRUE(wait_for_event({{"event", "peer"}, {"object", "client-1"}, {"outcome", "connected"}}));
    // The loop keeps the last rejected verdict, which the tampered quote is expected to have
    // caused.
    json rejected;
    for (const json &e : server_events())
        if (matches(e, {{"event", "verdict"}, {"outcome", "rejected"}})) rejected = e;
    EXPECT_NE(rejected.value("reason", "").find("result 5"), std::string::npos) << rejected.dump();

    // The client's module lines carry their time and module, their own text untouched.
    std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z enroll_trigger:  enroll_trigger : proc_keyevent_return!)");
    EXPECT_TRUE(std::regex_search(cluster.file("client", "stdout.log"), stamped)) << cluster.file("client", "stdout.log");

    // The metrics moved with the roads: counters per module, the link, the audit counts.
    json m = cluster.ctl_json("server", "metrics")["metrics"];
    // Four rows sign on: carol, alice with a wrong password, mallory, and alice with the right
    // one. The bound is a minimum, while the success count below must be exactly 2, for carol and
    // alice.
    EXPECT_GE(m["modules"]["signon_verifier"]["received"].get<int>(), 4) << m.dump();
    EXPECT_GE(m["modules"]["signon_verifier"]["sent"].get<int>(), 4);
    EXPECT_EQ(m["modules"]["signon_verifier"]["queue_depth"], 0);
    EXPECT_EQ(m["events"]["signon success"], 2);
    EXPECT_EQ(m["events"]["verdict different"], 1);
    EXPECT_EQ(m["peers"]["client-1"]["up"], true);
    // The client's stamp refuses the two failed sign-on results: its handler says so.
    json client_metrics = cluster.ctl_json("client", "metrics")["metrics"];
    EXPECT_EQ(client_metrics["modules"]["origin_stamp"]["handler_errors"], 2) << client_metrics.dump();
    // The same counters are read again through the HTTP port chosen in SetUp, so the success count
    // of 2 has to appear in both forms.
    std::string prometheus = http_get(metrics_port, "/metrics");
    EXPECT_NE(prometheus.find("trustbus_module_received_total{node=\"server\",module=\"signon_verifier\"}"),
              std::string::npos)
        << prometheus;
    EXPECT_NE(prometheus.find("trustbus_events_total{node=\"server\",event=\"signon\",outcome=\"success\"} 2"),
              std::string::npos);
    EXPECT_NE(prometheus.find("trustbus_peer_up{node=\"server\",peer=\"client-1\"} 1"), std::string::npos);

    // With the server gone, the sign-on waits for its peer and says it timed out.
    EXPECT_GE(cluster.stop("server"), 0);
    // The password is the right one, so exit code 3 can only come from the absent server, not from
    // a refused sign-on.
    int rc = -1;
    std::string out = cluster.ctl("client", "cmd login alice:alice-pass --wait 0.5 2>&1", &rc);
    EXPECT_EQ(rc, 3) << out;
    EXPECT_EQ(cluster.ctl_json("client", "metrics")["metrics"]["peers"]["server"]["up"], false);
}

// Exit code 2 marks a command line that is wrong in itself, and 1 a login that could not get its
// password.
TEST_F(OutcomesTest, UsageErrorsAndPasswordsKeptOffTheCommandLine) {
    int rc = -1;
    std::string help = cluster.ctl("client", "--help", &rc);
    EXPECT_EQ(rc, 0);
    // These are the codes the other tests in the file expect from real roads, so the help text and
    // the behaviour are held together.
    for (const char *code : {"3 a wait timed out", "4 a file read was refused", "5 a quote failed verification",
                             "6 not signed on", "7 the message was dropped"})
        EXPECT_NE(help.find(code), std::string::npos) << code;
    cluster.ctl("client", "login 2>&1", &rc);
    EXPECT_EQ(rc, 2);
    cluster.ctl("client", "cmd remotekey_send x --password-file " + dir.file("alice.pw") + " 2>&1", &rc);
    EXPECT_EQ(rc, 2) << "a password file is for login only";
    // No password on standard input: refused, nothing sent.
    cluster.ctl("client", "login alice </dev/null 2>&1", &rc);
    EXPECT_EQ(rc, 1);
    // The password from standard input, as a script gives it.
    cluster.ctl("client", "cmd login alice --wait 5 <" + dir.file("alice.pw"), &rc);
    EXPECT_EQ(rc, 0);
}

// A road whose message the host drops answers its caller "dropped: REASON" at once.
TEST(DroppedRoadTest, TheCallerIsToldWhyInsteadOfATimeout) {
    // With a hop limit of 2, the relay handles steps 0 and 1 and sends twice. The second send
    // would begin a third step, so the message is dropped there, which gives 2 received, 2 sent
    // and 1 dropped.
    TempDir dir;
    Cluster cluster{dir};
    cluster.add("solo", false);
    cluster.configure({}, {{"solo", {"relay"}}}, {}, routes_file({R"({"name": "loop",
        "start": {"from": "ctl", "kind": [576, 4], "cmd": "loop"},
        "steps": [{"module": "relay", "node": "client"}, {"module": "relay", "node": "client"},
                  {"module": "relay", "node": "client"}]})"}),
                      {}, {{"solo", R"({"hop_limit": 2})"}});
    cluster.start("solo");
    // The wait allows 30 seconds, and a timeout would exit with 3. Code 7 shows that the drop
    // itself was reported.
    int rc = -1;
    std::string out = cluster.ctl("solo", "cmd loop x --wait 30 2>&1", &rc);
    EXPECT_EQ(rc, 7) << out;
    EXPECT_NE(out.find("dropped: message (576 4) on route loop passed 2 steps"), std::string::npos) << out;
    json m = cluster.ctl_json("solo", "metrics")["metrics"];
    EXPECT_EQ(m["modules"]["relay"]["received"], 2) << m.dump();
    EXPECT_EQ(m["modules"]["relay"]["sent"], 2);
    EXPECT_EQ(m["modules"]["relay"]["dropped"], 1);
    EXPECT_EQ(m["dropped"], 1);
}
