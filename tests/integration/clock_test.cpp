// Servers sharing a PostgreSQL store compare their clocks with the database's: one whose clock
// is past the bound (its clock source moved by the test's TB_TEST_CLOCK_SKEW_S) says by how much
// and judges no node's standing, while one in step, or within a wider bound, judges as before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cluster.h"
#include "shared_database.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// No server in this test is named "server": the steps' node matches the role that the test gives
// its four nodes through configure.
const std::string kRoutes = R"({"routes": [{"name": "read", "start": {"from": "ctl", "kind": [769, 3]},
   "steps": [{"module": "trust_gate", "node": "server"}, {"module": "relay", "node": "server"}]}]})";

}  // namespace

TEST(Clocks, AServerWhoseClockIsOffTheStoresSaysByHowMuchAndJudgesNoStanding) {
    if (!SharedDatabase::configured()) GTEST_SKIP() << "no PostgreSQL cluster (TB_TEST_PG is not set)";
    SharedDatabase db;
    ASSERT_TRUE(db.available());
    TempDir dir;
    Cluster cluster(dir);
    // in_step is the expected outcome: whether the size of skew_s stays within bound_s. The two
    // rows with 45 s differ just in their bound, 60 against 30, so they show that the configured
    // bound decides and not the skew alone.
    struct Server {
        const char *name;
        const char *skew_s;  // this server's clock, as it compares it
        int bound_s;
        bool in_step;
    } servers[] = {
        {"in-step", "0", 30, true},
        {"behind", "-300", 30, false},
        {"ahead-within", "45", 60, true},
        {"ahead", "45", 30, false},
    };
    std::map<std::string, std::vector<std::string>> modules, roles;
    std::map<std::string, std::string> extra;
    for (const Server &s : servers) {
        cluster.add(s.name, false);
        modules[s.name] = {"trust_gate", "relay"};
        roles[s.name] = {"server"};
        // This object replaces the "store.db" file name that configure writes, since configure
        // merges an object only into another object.
        extra[s.name] = json{{"store", {{"postgresql", db.conninfo()},
                                        {"password_file", SharedDatabase::password_file()},
                                        {"max_clock_offset_s", s.bound_s}}}}.dump();
    }
    cluster.configure({}, modules, {}, kRoutes, roles, extra);
    std::string request = dir.file("read.json");
    std::ofstream(request) << json{{"kind", "769,3"}, {"record", {{"filename", "readme.txt"}}}}.dump();
    for (const Server &s : servers) {
        SCOPED_TRACE(s.name);
        // The variable is set in the test's own environment because both the check command and the
        // daemon forked by start inherit it. It is cleared once start has returned, when the
        // daemon already has its own copy, so trustbusctl below runs without it.
        setenv("TB_TEST_CLOCK_SKEW_S", s.skew_s, 1);
        int rc = -1;
        std::string checked = run_capture(bin("trustbusd") + " check --config " + cluster.node(s.name).config + " 2>&1", &rc);
        cluster.start(s.name);
        unsetenv("TB_TEST_CLOCK_SKEW_S");
        EXPECT_EQ(rc, 0) << "a clock off is a warning:\n" << checked;
        // Both sides are booleans: the check's output must lack "clock is" for a server in step
        // and must hold it for one that is not.
        EXPECT_EQ(checked.find("clock is") == std::string::npos, s.in_step) << checked;
        json answer = cluster.ctl_json(s.name, "send " + request + " --wait 5");
        // The read is refused with the same notice, subtype 5 and result -3, on all four servers,
        // as no node was attested here. The answer therefore cannot tell the cases apart; the
        // audit log's reason below does.
        ASSERT_EQ(answer["ended"].value("subtype", 0), 5) << answer.dump();
        EXPECT_EQ(answer["ended"]["records"][0].value("result", 0), -3);
        std::string errors = cluster.file(s.name, "error.log"), audit = cluster.file(s.name, "audit.log");
        // These texts are tied to the skews -300 and 45 in the table, so a row with another skew
        // needs its own. For "ahead-within" the text is built but not compared.
        std::string offset = std::string(s.skew_s[0] == '-' ? "300.0 s behind" : "45.0 s ahead of");
        if (s.in_step) {
            EXPECT_EQ(errors.find("clock is"), std::string::npos) << errors;
            EXPECT_NE(audit.find("refused: the node is not attested"), std::string::npos) << audit;
        } else {
            // The 30 s is written out because both rows that are out of step have that bound.
            EXPECT_NE(errors.find("ERROR host: trustbus: store: this server's clock is " + offset +
                                  " the store's database, past the bound of 30 s: it judges no freshness"),
                      std::string::npos) << errors;
            EXPECT_NE(checked.find("warning: " + cluster.node(s.name).config +
                                   ": field 'store.max_clock_offset_s': this machine's clock is " + offset +
                                   " the database's, past the bound of 30 s"),
                      std::string::npos) << checked;
            // The audit log gives the offset in whole seconds, where the error log and the check
            // give one decimal.
            std::string judged = s.skew_s[0] == '-' ? "300 s behind" : "45 s ahead of";
            EXPECT_NE(audit.find("refused: this server's clock is " + judged + " the shared store's: no standing is judged"),
                      std::string::npos) << audit;
        }
    }
}
