// Routing inside one node: routes, kinds a step takes, start conditions, drops with a line.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "control/control_server.h"
#include "log/rate_limit.h"
#include "formats/format.h"
#include "routing/ingress.h"
#include "routing/routes.h"
#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

// The first start condition that fits wins, so the order of the routes matters. "all" names no
// command and stands last, where it takes the (576 4) commands that the routes above leave over;
// placed first, it would take "copy", "abc" and "aim" as well. It also runs the modules in the
// order 3, 2, 1, which no other route here does, so the order of the senders shows that it ran.
const char *kRoutes = R"({"routes": [
  {"name": "copy", "start": {"from": "ctl", "kind": [576, 4], "cmd": "copy"},
   "steps": [{"module": "forwarder1", "node": "server"},
             {"module": "forwarder2", "node": "server", "copy": true},
             {"module": "forwarder3", "node": "server"}]},
  {"name": "elsewhere-only", "start": {"from": "ctl", "kind": [576, 4], "cmd": "other", "node": "elsewhere"},
   "steps": [{"module": "forwarder1", "node": "server"}]},
  {"name": "abc", "start": {"from": "ctl", "kind": [576, 4], "cmd": "abc"},
   "steps": [{"module": "forwarder1", "node": "client"},
             {"module": "forwarder2", "node": "server", "kinds": [[4112, 4]]},
             {"module": "forwarder3", "node": "server"}]},
  {"name": "aim", "start": {"from": "ctl", "kind": [576, 4], "cmd": "aim", "target": "command"},
   "steps": [{"module": "forwarder1", "node": "target"},
             {"module": "forwarder2", "node": "server"}]},
  {"name": "all", "start": {"from": "ctl", "kind": [576, 4]},
   "steps": [{"module": "forwarder3", "node": "server"},
             {"module": "forwarder2", "node": "server"},
             {"module": "forwarder1", "node": "client"}]}
]})";

// Takes at most `n` sends off the node, in the order they come. It gives up at the first empty
// answer, so a send that is missing shows as a shorter list in the caller's comparison.
std::vector<std::string> senders(trustbus::EmbeddedNode &node, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
        auto s = node.next_sent();
        if (!s) break;
        out.push_back(s->module);
    }
    return out;
}

// Looks for `part` inside each line, so a caller need not know what the logger puts around the
// text or how many other lines there are.
bool logged(const trustbus::EmbeddedNode &node, const std::string &part) {
    auto lines = node.error_lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

}  // namespace

// gtest builds a new fixture for every test, so each one has a node of its own and finds no sends,
// ends or error lines left by another.
class RoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"forwarder1", "forwarder2", "forwarder3"};
        plan.routes = kRoutes;
        node = make_node(plan, dir);
    }
    // Members are destroyed in reverse order of declaration: with `dir` first, the node is gone
    // before the directory it was made in.
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

// The message stays (576 4) all the way, while the step on forwarder2 takes only (4112 4), so that
// step is passed over and the message goes on to forwarder3. The route names both "client" and
// "server" steps, and this one node runs both.
TEST_F(RoutingTest, StepsRunInOrderAndSkipStepsThatDoNotTakeTheKind) {
    ASSERT_TRUE(node->inject(command("abc", "1")));
    // Two sends are enough to show the skip: had forwarder2 run, it would stand second in the
    // list.
    EXPECT_EQ(senders(*node, 2), (std::vector<std::string>{"forwarder1", "forwarder3"}));
    auto ended = node->next_ended();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->module, "forwarder3");
    EXPECT_STREQ(record0<record_GENERAL_RETURN_STRING>(ended->msg)->return_value, "1");
}

TEST_F(RoutingTest, TheFirstMatchingStartConditionChoosesTheRoute) {
    // "elsewhere-only" matches first but may begin only on a node called "elsewhere".
    ASSERT_TRUE(node->inject(command("other", "2")));
    // The order 3, 2, 1 belongs to "all": the search went past the route that is bound to another
    // node and on to the next one that fits, instead of dropping the message.
    EXPECT_EQ(senders(*node, 3),
              (std::vector<std::string>{"forwarder3", "forwarder2", "forwarder1"}));
    ASSERT_TRUE(node->next_ended());
}

TEST_F(RoutingTest, ACopyStepGetsACopyThatEndsThereWhileTheMessageMovesOn) {
    ASSERT_TRUE(node->inject(command("copy", "1")));
    auto first = senders(*node, 3);
    // Once the copy has split off, forwarder2 and forwarder3 work on separate messages and either
    // may send first, so only the set of senders can be compared. The two ends below are sorted
    // for the same reason.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"forwarder1", "forwarder2", "forwarder3"}));
    std::vector<std::string> ended;
    for (int i = 0; i < 2; i++)
        if (auto e = node->next_ended()) ended.push_back(e->module);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"forwarder2", "forwarder3"}));
    // One command gives exactly two ends, the copy's at forwarder2 and the message's own at
    // forwarder3. A third would mean that the copy had travelled on as well.
    EXPECT_FALSE(node->next_ended(50ms));
}

TEST_F(RoutingTest, MessagesThatNoRouteTakesAreDroppedWithALine) {
    record_USER_DEFINE_LOGIN login{};
    // Every start condition in the table asks for kind (576 4), so even the catch-all "all" does
    // not fit a (4112 1) message. The refusal shows in the result of inject as well as in the log.
    EXPECT_FALSE(node->inject(message_with(4112, 1, &login)));
    EXPECT_TRUE(logged(*node, "no route takes message (4112 1) from ctl: dropped"));
}

// The part after '@' picks the node for the step marked "target", either by a role or by the 64
// hex digits of a 32-byte identity, and is cut off before the modules see the text: "x@server"
// arrives as "x". Without an '@', or with a name that fits no node, the message is dropped and no
// later route is tried, although "all" would fit it.
TEST_F(RoutingTest, ARouteTakesItsTargetNodeFromTheCommandText) {
    struct Case {
        std::string text;
        bool runs;  // on this node, with "x" left as the text
    } cases[] = {
        {"x@server", true},  // a role of this node
        {"x@" + hex(node->identity().data(), 32), true},
        {"x@nobody", false},
        {"x", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(node->inject(command("aim", c.text.c_str())) == c.runs);
        // The cases share one node. It has to be idle, and a case that runs has to take its two
        // sends and its end off the queues, or the next case would find them and misread them as
        // its own.
        ASSERT_TRUE(node->wait_idle());
        if (c.runs) {
            EXPECT_EQ(senders(*node, 2), (std::vector<std::string>{"forwarder1", "forwarder2"}));
            auto ended = node->next_ended();
            ASSERT_TRUE(ended);
            EXPECT_STREQ(record0<record_GENERAL_RETURN_STRING>(ended->msg)->return_value, "x");
        } else {
            // Nothing may have been sent at all: the target is settled before the first step, so
            // forwarder1 does not run either.
            EXPECT_FALSE(node->next_sent(50ms));
            EXPECT_TRUE(logged(*node, "route aim needs its target node after '@' in the command text (\"" + c.text +
                                          "\"): no such node: dropped"));
        }
    }
}

// Both tables are refused while they are parsed, before there is a message to route. The first has
// a step on "target" but a start that names no source for it; the second names a source, "record",
// that the parser does not accept.
TEST(Routing, AStepOnTheTargetNeedsARouteThatSaysWhereItComesFrom) {
    const char *routes = R"({"routes": [{"name": "r", "start": {"from": "ctl"},
        "steps": [{"module": "m", "node": "target"}]}]})";
    EXPECT_THROW(tb::RouteTable::parse(routes, "routes.json"), tb::ConfigError);
    const char *bad_source = R"({"routes": [{"name": "r", "start": {"from": "ctl", "target": "record"},
        "steps": [{"module": "m", "node": "target"}]}]})";
    EXPECT_THROW(tb::RouteTable::parse(bad_source, "routes.json"), tb::ConfigError);
}

// One route begun by several senders: each of them begins it, and no other does.
TEST(Routing, ARouteStartMayNameSeveralSenders) {
    auto routes = tb::RouteTable::parse(R"({"routes": [
      {"name": "shared", "start": {"from": ["ctl", "scheduler"], "kind": [576, 4], "cmd": "pcrquote"},
       "steps": [{"module": "m", "node": "server"}]},
      {"name": "other", "start": {"from": "other", "kind": [576, 4]}, "steps": [{"module": "m", "node": "server"}]}]})",
                                        "routes.json");
    // Every sender brings the same command, so the sender alone decides the outcome. "other" still
    // gets its route because that route asks for no particular command.
    auto command = [] { return std::string("pcrquote"); };
    struct Case {
        const char *from;
        int route;
    } cases[] = {{"ctl", 0}, {"scheduler", 0}, {"other", 1}, {"stranger", -1}};
    // The result is the position of the route in the table, counted from 0, and -1 when none fits.
    // "ctl" and "scheduler" both give 0, since a list of senders makes one route, not one for each
    // sender.
    for (const Case &c : cases) EXPECT_EQ(routes.match_start(c.from, 576, 4, command, nullptr), c.route) << c.from;

    // A list of senders must not be empty, name a sender twice or hold anything but strings. Each
    // error has to mention "from", so that an operator can find the key at fault.
    const char *bad[] = {
        R"({"routes": [{"name": "r", "start": {"from": []}, "steps": []}]})",
        R"({"routes": [{"name": "r", "start": {"from": ["ctl", "ctl"]}, "steps": []}]})",
        R"({"routes": [{"name": "r", "start": {"from": ["ctl", 7]}, "steps": []}]})",
    };
    for (const char *text : bad) {
        try {
            tb::RouteTable::parse(text, "routes.json");
            // Reached only when parse did not throw. ADD_FAILURE does not end the test, so the
            // remaining texts are still tried.
            ADD_FAILURE() << "accepted " << text;
        } catch (const tb::ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find("from"), std::string::npos) << e.what();
        }
    }
}

// The outcome a road's end reports: a route's own rule for a kind comes before the kind's
// description, which speaks where the route says nothing.
TEST(Routing, ARouteEndMayDeclareWhatItsLastRecordMeans) {
    auto formats = tb::FormatRegistry::load_dir(TB_FORMATS_DIR);
    auto routes = tb::RouteTable::parse(R"({"routes": [
      {"name": "plain", "start": {"from": "ctl"}, "steps": [{"module": "m", "node": "server"}]},
      {"name": "lenient", "start": {"from": "ctl"}, "steps": [{"module": "m", "node": "server"}],
       "outcomes": [{"kind": [4112, 4], "field": "return_code", "unless": [1, 4], "means": "not_signed_on"}]},
      {"name": "always", "start": {"from": "ctl"}, "steps": [{"module": "m", "node": "server"}],
       "outcomes": [{"kind": [4112, 4], "means": "seen"}]}]})",
                                        "routes.json");
    // "plain" has no rule of its own, so the kind's description speaks: 4 gives "not_signed_on"
    // and 1 gives nothing. "lenient" excepts 1 and 4, so 4 gives nothing there, and the
    // description is not asked after all; 2 is not excepted and gives "not_signed_on". The rule of
    // "always" names no field and so holds whatever the code is.
    struct Case {
        const char *route;
        int return_code;
        const char *outcome;  // "": none
    } cases[] = {{"plain", 4, "not_signed_on"}, {"plain", 1, ""},         {"lenient", 4, ""},
                 {"lenient", 2, "not_signed_on"}, {"always", 1, "seen"}};
    const tb::Format *f = formats->find(4112, 4);
    ASSERT_NE(f, nullptr);
    for (const Case &c : cases) {
        tb::Message m(4112, 4);
        // The message carries only the index of its route; message_to_json needs the same table to
        // get from there to the route's outcome rules.
        m.route.route = routes.find(c.route);
        auto box = std::make_unique<tb::RecordBox>(f, size_t(256));
        // The record is built in the box's own arena, so the two must live together. Moving the
        // unique_ptr into the message below leaves the box where it is in memory, but empties
        // `box`, which is why the data is filled in first.
        box->data = tb::from_json(*f, nlohmann::json{{"return_code", c.return_code}}, box->arena, "record");
        m.records.push_back(std::move(box));
        nlohmann::json j = tb::message_to_json(m, routes);
        // A missing "outcome" key reads as "" here, which is how the cases write that no outcome
        // is reported.
        EXPECT_EQ(j.value("outcome", ""), c.outcome) << c.route << " " << c.return_code;
    }
    // The first rule names no kind; the second gives "unless" as a string where the accepted rule
    // above has a list. The error must give the rule's position, "outcomes[0]", because a route
    // may have several.
    for (const char *bad : {R"({"routes": [{"name": "r", "start": {"from": "ctl"}, "steps": [], "outcomes": [{"means": "x"}]}]})",
                            R"({"routes": [{"name": "r", "start": {"from": "ctl"}, "steps": [],
                                "outcomes": [{"kind": [1, 1], "field": "a", "unless": "0", "means": "x"}]}]})"}) {
        try {
            tb::RouteTable::parse(bad, "routes.json");
            ADD_FAILURE() << "accepted " << bad;
        } catch (const tb::ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find("outcomes[0]"), std::string::npos) << e.what();
        }
    }
}

TEST(Routing, AHopLimitStopsLoops) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"forwarder1", "forwarder2"};
    plan.routes = R"({"routes": [{"name": "long", "start": {"from": "ctl"}, "steps": [
      {"module": "forwarder1", "node": "server"}, {"module": "forwarder2", "node": "server"},
      {"module": "forwarder1", "node": "server"}, {"module": "forwarder2", "node": "server"}]}]})";
    // The limit is half the length of the route, so the message is cut off between its second and
    // third step, although nothing is wrong with the route itself.
    plan.extra = R"(, "hop_limit": 2)";
    auto node = make_node(plan, dir);
    ASSERT_TRUE(node->inject(command("x", "y")));
    // sent_count and error_lines are read as they stand at that moment, so the node must have
    // finished with the message first.
    ASSERT_TRUE(node->wait_idle());
    // forwarder1 and forwarder2 each sent once; then the limit struck. A message dropped this way
    // does not count as ended, so next_ended stays empty and the log line is the only trace of it.
    EXPECT_EQ(node->sent_count(), 2u);
    EXPECT_FALSE(node->next_ended(50ms));
    auto lines = node->error_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("passed 2 steps: dropped"), std::string::npos) << lines.back();
}

// Notices are counted by their first argument. Of 1000 "flood" notices within the 100 ms interval
// the first is written and 999 are only counted, while "other" has a count of its own and gets its
// line at once: two lines in all.
TEST(RateLimitedLog, ARepeatedRefusalIsOneLineAndACount) {
    tb::Logger log;
    log.open(tb::LogStream::Error, "none");
    tb::RateLimitedLog refusals(log, 100ms);
    for (int i = 0; i < 1000; i++) refusals.notice("flood", "refused");
    refusals.notice("other", "another refusal");
    EXPECT_EQ(log.captured(tb::LogStream::Error).size(), 2u);
    // The wait must be longer than the interval of 100 ms. The count is not written when the
    // interval runs out; it comes with the next notice of the same key, which makes the third
    // line.
    std::this_thread::sleep_for(150ms);
    refusals.notice("flood", "refused");
    auto lines = log.captured(tb::LogStream::Error);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines.back().find("refused (and 999 more like it since the last such line)"), std::string::npos)
        << lines.back();
}

// A parallel module runs its handlers side by side: each message waits at a barrier that
// opens only when `parties` handlers are inside at once, so a module on fewer threads gets
// none through. Every message comes out once, each handler's scratch memory its own.
TEST(Routing, AParallelModuleHandlesMessagesSideBySideAndEachOnce) {
    struct Case {
        // Text that goes into the configuration as a JSON value, hence the two forms: 4 is a
        // number, while "cores" needs its own quotation marks to be a string.
        const char *parallel;
        int parties;
    };
    // hardware_concurrency may return 0 when the number is not known; a barrier for 0 parties
    // would make no sense, so at least 1 is used.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const Case cases[] = {{"4", 4}, {"\"cores\"", int(std::min(cores, 256u))}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parallel);
        TempDir dir;
        NodePlan plan;
        plan.modules = {"barrier_gate", "forwarder1"};
        plan.parallel["barrier_gate"] = c.parallel;
        plan.para["barrier_gate"] = R"({"parties": )" + std::to_string(c.parties) + "}";
        plan.routes = R"({"routes": [{"name": "gate", "start": {"from": "ctl", "kind": [576, 4]},
          "steps": [{"module": "barrier_gate", "node": "server"}, {"module": "forwarder1", "node": "server"}]}]})";
        auto node = make_node(plan, dir);
        const int rounds = 25;
        // The total must be a multiple of `parties`: the barrier opens for full groups only, and a
        // remainder would wait there for handlers that never come. With 4 parties this makes 25
        // groups and 100 messages.
        const int total = rounds * c.parties;
        for (int i = 0; i < total; i++)
            ASSERT_TRUE(node->inject(command("gate", std::to_string(i).c_str())));
        std::vector<int> seen;
        for (int i = 0; i < total; i++) {
            auto ended = node->next_ended(60s);
            ASSERT_TRUE(ended) << "only " << seen.size() << " of " << total << " came through";
            EXPECT_EQ(ended->module, "forwarder1");
            // Each message carries its own number as its text, so text mixed up between two
            // handlers would show as a number that is missing or doubled.
            seen.push_back(std::stoi(record0<record_GENERAL_RETURN_STRING>(ended->msg)->return_value));
        }
        // Handlers that run side by side finish in any order. Once sorted, the numbers must be
        // exactly 0 to total - 1: if 3 came twice and 4 never, place 4 would hold 3.
        std::sort(seen.begin(), seen.end());
        for (int i = 0; i < total; i++) ASSERT_EQ(seen[size_t(i)], i) << "lost or handled twice";
        EXPECT_TRUE(node->wait_idle());
        EXPECT_FALSE(node->next_ended(50ms)) << "a message came out twice";
        // The text after << is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(node->error_lines().empty()) << node->error_lines().front();
    }
}

// A message this node began and ran alone so far may go to any peer of its next step's role;
// one that continues what a peer handed over may go only back to that peer.
TEST(Ingress, OnlyWhatThisNodeBeganAndRanAloneNeedsNoHandoverOfAPeer) {
    auto routes = tb::RouteTable::parse(R"({"routes": [
      {"name": "signon", "start": {"from": "ctl", "kind": [576, 4], "cmd": "login"},
       "steps": [{"module": "m1", "node": "client"}, {"module": "m2", "node": "server"},
                 {"module": "m3", "node": "client"}, {"module": "m4", "node": "server"}]},
      {"name": "relay", "start": {"from": "ctl", "kind": [576, 4], "cmd": "ping", "node": "server"},
       "steps": [{"module": "m1", "node": "server"}, {"module": "m2", "node": "agent"},
                 {"module": "m3", "node": "server"}]}]})", "routes");
    tb::Logger log;
    log.open(tb::LogStream::Error, "none");
    tb::RateLimitedLog refusals(log);
    tb::Uuid self{}, other{};
    self[0] = 1;
    other[0] = 2;
    tb::Ingress ingress(routes, self, [](const std::string &role) { return role == "agent"; }, 16, refusals);
    // Steps count from 0, so step 1 of "signon" is m2 on the server. The first two cases differ
    // only in the origin, the first and third only in the step, so each pair shows that one of the
    // two conditions alone is enough to turn the answer to false.
    const struct {
        const char *route;
        int step;
        bool begun_here_by_self;
        bool expected;
    } cases[] = {
        {"signon", 1, true, true},    // the sign-on leaving for a server
        {"signon", 1, false, false},  // another node's route
        {"signon", 3, true, false},   // after a server's step: that server's hand-over
        {"relay", 2, false, false},   // the answer to what a server asked
    };
    for (const auto &c : cases) {
        tb::RouteCtx rc;
        rc.route = routes.find(c.route);
        rc.step = c.step;
        rc.origin = c.begun_here_by_self ? self : other;
        EXPECT_EQ(ingress.begun_here(rc), c.expected) << c.route << " step " << c.step;
    }
}

// A peer that reuses one trace for many requests gets back only the latest hand-overs of it:
// the notes of one trace are bounded, so each stays cheap to look up.
TEST(Ingress, ThePeerContinuesOnlyTheLatestHandoversOfATraceItReuses) {
    auto routes = tb::RouteTable::parse(R"({"routes": [
      {"name": "signon", "start": {"from": "ctl", "kind": [576, 4], "cmd": "login"},
       "steps": [{"module": "m1", "node": "client"}, {"module": "m2", "node": "server"},
                 {"module": "m3", "node": "client"}, {"module": "m4", "node": "server"}]}]})", "routes");
    tb::Logger log;
    log.open(tb::LogStream::Error, "none");
    tb::RateLimitedLog refusals(log);
    tb::Uuid self{};
    self[0] = 1;
    tb::PeerIdentity client{"client-1", {}, {}, {}};
    client.fingerprint[0] = 2;
    tb::Ingress ingress(routes, self, [](const std::string &role) { return role == "server"; }, 16, refusals);
    tb::RouteCtx leaving;
    leaving.route = routes.find("signon");
    leaving.step = 2;
    leaving.origin = client.fingerprint;
    leaving.trace = 7;
    // Ten more than the bound, so that some notes must go however large the bound is.
    const size_t handed = tb::Ingress::kMaxHandoversPerTrace + 10;
    for (size_t i = 0; i < handed; i++) ingress.handed_over(client, leaving);
    size_t admitted = 0;
    for (size_t i = 0; i < handed; i++) {
        tb::Message back(576, 4);
        back.route = leaving;
        // The message left for step 2 on the client and comes back for step 3 on the server;
        // everything else in its route context, the trace included, has to stay as it was handed
        // over.
        back.route.step = 3;
        // An admission uses up one note. The same message offered again and again is therefore
        // admitted exactly as often as notes were kept, and the last ten attempts are refused.
        if (ingress.admit(client, back)) admitted++;
    }
    EXPECT_EQ(admitted, tb::Ingress::kMaxHandoversPerTrace);
}

namespace {

// A server's ingress over the routes its hand-overs follow: a quote that comes back from the
// client, an answer that ends there, and an answer shown by copy.
const char *kHandoverRoutes = R"({"routes": [
  {"name": "quote", "start": {"from": "ctl", "kind": [576, 4], "cmd": "quote", "node": "server"},
   "steps": [{"module": "m1", "node": "server"}, {"module": "m2", "node": "client-1"},
             {"module": "m3", "node": "server"}, {"module": "m4", "node": "client-1", "copy": true},
             {"module": "m5", "node": "server"}]},
  {"name": "bounce", "start": {"from": "ctl", "kind": [576, 4], "cmd": "bounce"},
   "steps": [{"module": "m1", "node": "server"}, {"module": "m2", "node": "client"},
             {"module": "m3", "node": "server"}]},
  {"name": "answer", "start": {"from": "ctl", "kind": [576, 4], "cmd": "ask"},
   "steps": [{"module": "m1", "node": "server"}, {"module": "m2", "node": "client"},
             {"module": "m3", "node": "client"}]},
  {"name": "pik", "start": {"from": "enroll", "kind": [576, 4], "cmd": "pik_gen"},
   "steps": [{"module": "m1", "node": "client"}, {"module": "m2", "node": "client"},
             {"module": "m3", "node": "server"}]}]})";

// Members are initialised in the order they are declared, whatever the constructor's list says.
// `ingress` is built from `self`, `routes` and `refusals`, and `refusals` from `log`, so `ingress`
// must stay last and `log` before `refusals`.
struct IngressBench {
    explicit IngressBench(tb::HandoverBounds bounds = {})
        : routes(tb::RouteTable::parse(kHandoverRoutes, "routes")),
          ingress(routes, self, [](const std::string &role) { return role == "server"; }, 16, refusals, nullptr,
                  bounds) {
        log.open(tb::LogStream::Error, "none");
    }
    // `n` goes into both the name and the fingerprint, so peers with different numbers are told
    // apart by either. The node's uuid equals the fingerprint, which lets a test pass the
    // fingerprint as the origin of a request this peer began.
    static tb::PeerIdentity peer(uint8_t n) {
        tb::PeerIdentity p{"client-" + std::to_string(n), {"client-" + std::to_string(n)}, {}, {}};
        p.fingerprint[0] = n;
        p.node_uuid = p.fingerprint;
        return p;
    }
    // A message of `route` leaving at `step`, of the request `trace` that `origin` began.
    tb::RouteCtx leaving(const char *route, int step, uint64_t trace, const tb::Uuid &origin) const {
        tb::RouteCtx rc;
        rc.route = routes.find(route);
        rc.step = step;
        rc.trace = trace;
        rc.origin = origin;
        return rc;
    }
    // Whether `peer` may bring `rc` back at `step`.
    bool back(const tb::PeerIdentity &p, tb::RouteCtx rc, int step) {
        tb::Message m(576, 4);
        m.route = rc;
        m.route.step = step;
        return ingress.admit(p, m);
    }
    tb::Uuid self = [] {
        tb::Uuid u{};
        u[0] = 0xee;
        return u;
    }();
    tb::Logger log;
    tb::RateLimitedLog refusals{log};
    tb::RouteTable routes;
    tb::Ingress ingress;
};

}  // namespace

// A note waits only for what can come back: a hand-over after which a step runs here.
TEST(Ingress, AHandoverThatCannotComeBackLeavesNoNote) {
    IngressBench b;
    tb::PeerIdentity client = IngressBench::peer(1);
    const struct {
        const char *what, *route;
        int step;
        bool from_client;  // the request began on the client, not here
        size_t notes;
    } cases[] = {
        {"a quote the client answers", "quote", 1, false, 1},
        {"the copy of a verdict", "quote", 3, false, 0},
        {"an answer that ends on the client", "answer", 1, true, 0},
        {"a request the client brings back", "bounce", 1, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tb::RouteCtx rc = b.leaving(c.route, c.step, 7, c.from_client ? client.fingerprint : b.self);
        b.ingress.handed_over(client, rc);
        EXPECT_EQ(b.ingress.notes_of(client.fingerprint), c.notes);
        // Withdrawing must bring the count to 0 in all four cases, so it also has to do no harm
        // where no note was made.
        b.ingress.withdraw(client, rc);
        EXPECT_EQ(b.ingress.notes_of(client.fingerprint), 0u);
    }
}

// One peer's traffic drops only its own notes: by its own bound, and where all peers' notes
// together reach theirs, the peer holding the most loses its oldest.
TEST(Ingress, APeersNotesAreBoundedWithoutEvictingAnothersAndEndWithTheirRequest) {
    // Each pair makes a different bound strike first. With {50, 1000} the busy peer stops at its
    // own 50. With {1000, 60} the total strikes: the slow peer holds 1 of the 60, which leaves 59
    // for the busy one.
    const tb::HandoverBounds bounds[] = {{50, 1000}, {1000, 60}};
    for (const tb::HandoverBounds &bound : bounds) {
        SCOPED_TRACE("per peer " + std::to_string(bound.per_peer) + ", in all " + std::to_string(bound.total));
        IngressBench b(bound);
        tb::PeerIdentity slow = IngressBench::peer(1), busy = IngressBench::peer(2);
        tb::RouteCtx quote = b.leaving("quote", 1, 1, b.self);
        // The slow peer's note is made first and is the oldest of all, so dropping simply the
        // oldest note would hit this one. It survives only because the peer with the most notes
        // has to give way.
        b.ingress.handed_over(slow, quote);
        // Every hand-over has a trace of its own, so the bound on the notes of one trace plays no
        // part in the counts below.
        for (uint64_t t = 0; t < 500; t++) b.ingress.handed_over(busy, b.leaving("bounce", 1, t, busy.fingerprint));
        EXPECT_EQ(b.ingress.notes_of(slow.fingerprint), 1u);
        EXPECT_EQ(b.ingress.notes_of(busy.fingerprint), std::min(bound.per_peer, bound.total - 1));
        EXPECT_TRUE(b.back(slow, quote, 2)) << "the slow peer's quote is still taken back";
        EXPECT_TRUE(b.back(busy, b.leaving("bounce", 1, 499, busy.fingerprint), 2)) << "the latest of the busy one's";
        EXPECT_FALSE(b.back(busy, b.leaving("bounce", 1, 0, busy.fingerprint), 2)) << "its oldest went";
    }
    // A request that ended here takes its notes with it, with every peer.
    IngressBench b;
    tb::PeerIdentity one = IngressBench::peer(1), two = IngressBench::peer(2);
    two.roles = {"client-1"};  // one of two nodes the quote's step names
    tb::RouteCtx quote = b.leaving("quote", 1, 9, b.self), other = b.leaving("quote", 1, 10, b.self);
    b.ingress.handed_over(one, quote);
    b.ingress.handed_over(two, quote);
    b.ingress.handed_over(two, other);
    // The request ends at its last step, 4, while its notes were made at step 1. They must be
    // found by the request and not by the step. Request 10 differs from it only in the trace and
    // keeps its note.
    quote.step = 4;
    b.ingress.request_ended(quote);
    EXPECT_EQ(b.ingress.notes_of(one.fingerprint), 0u);
    EXPECT_EQ(b.ingress.notes_of(two.fingerprint), 1u) << "another request's note stays";
    EXPECT_FALSE(b.back(one, b.leaving("quote", 1, 9, b.self), 2));
    EXPECT_TRUE(b.back(two, other, 2));
}

// A peer that begins a route past steps of its own still brings the route's command.
TEST(Ingress, APeerBeginsARouteOnlyWithItsStartCommandAfterItsOwnSteps) {
    IngressBench b;
    tb::PeerIdentity client = IngressBench::peer(1);
    // No hand-over is noted before these messages arrive, so each can be admitted only as the
    // beginning of a route. They come in at step 2, the first one on the server, after two steps
    // on the client that began them. A (576 4) message still holds a command that can be compared
    // with "pik_gen"; a (4112 1) message has none and passes without it.
    const struct {
        const char *word;
        int type, subtype;
        bool admitted;
    } cases[] = {
        {"pik_gen", 576, 4, true},
        {"quote", 576, 4, false},      // another route's command on this route's steps
        {"", 4112, 1, true},           // what the peer's steps made of the command
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.word) + " as (" + std::to_string(c.type) + " " + std::to_string(c.subtype) + ")");
        tb::Message m(c.type, c.subtype);
        if (c.type == 576) {
            // Static, so the descriptions are loaded once, on first use, and outlive every message
            // whose record box was given a pointer into them.
            static const auto formats = tb::FormatRegistry::load_dir(TB_FORMATS_DIR);
            record_GENERAL_RETURN_STRING cmd{const_cast<char *>(c.word), const_cast<char *>("")};
            m.records.push_back(std::make_unique<tb::RecordBox>(formats->find(576, 4), &cmd));
        }
        m.route = b.leaving("pik", 2, 3, client.fingerprint);
        EXPECT_EQ(b.ingress.admit(client, m), c.admitted);
    }
}
