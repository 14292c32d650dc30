// The audit journal a module reads (tb_audit_read, tb_audit_wait) and the metrics it serves
// (tb_node_metrics), through the host API on a real node.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/audit_journal.h"
#include "test_node.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// Checks the audit journal through the host calls of a real node, the journal class directly, and
// the metrics kept beside it. A sequence number acts as the cursor: a read returns entries after
// the number it is given and also reports the newest number in the journal. Tests on a node take
// that newest number first, cause some audit lines, then read or wait from it, so the lines
// written by the start do not disturb the counts. The helper turns the returned text into JSON and
// yields a null value when the call returned none.
json read_journal(unsigned long long after, int max, unsigned long long *last = nullptr) {
    char *text = tb_audit_read(after, max, last);
    EXPECT_NE(text, nullptr);
    return text ? json::parse(text) : json();
}

}  // namespace

TEST(Journal, NumbersAuditLinesAndPagesThroughThem) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"forwarder1"};
    auto node = make_node(plan, dir);
    unsigned long long start = 0;
    // No entry lies after the largest number and the maximum is 0, so this call serves only to
    // fetch the newest number.
    read_journal(~0ull, 0, &start);  // the node's own lines so far
    for (int i = 0; i < 5; i++) print_velkaudit("line %d", i);
    unsigned long long last = 0;
    json first = read_journal(start, 2, &last);
    ASSERT_EQ(first.size(), 2u);
    // The reported number is the journal's newest, not the last one returned: two entries came
    // back, yet it stands at start + 5. The next page must therefore continue from the seq of the
    // last entry received, start + 2, which leaves three.
    EXPECT_EQ(last, start + 5);
    EXPECT_EQ(first[0]["seq"], start + 1);
    EXPECT_EQ(first[0]["text"], "line 0");
    EXPECT_EQ(first[0]["module"], "host");
    EXPECT_EQ(first[0]["level"], "info");
    json rest = read_journal(first[1]["seq"].get<unsigned long long>(), 100);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[2]["text"], "line 4");
    EXPECT_EQ(read_journal(last, 100).size(), 0u);
    EXPECT_EQ(tb_audit_wait(last, 0), 0);
    EXPECT_EQ(tb_audit_wait(last - 1, 0), 1);
}

TEST(Journal, AWaiterWakesForANewLineAndForTheStop) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"forwarder1"};
    auto node = make_node(plan, dir);
    unsigned long long last = 0;
    read_journal(~0ull, 0, &last);
    // Each waiter runs on its own thread, which must attach to the node before its host call. A
    // wait of -1 has no time limit, so only a new entry or the stop ends it.
    auto waits = [&](unsigned long long after) {
        return std::async(std::launch::async, [&node, after] {
            node->attach();
            return tb_audit_wait(after, -1);
        });
    };
    // The order of waiter and line does not matter: a line written before the wait begins already
    // lies after the cursor, and the wait returns 1 either way.
    auto for_line = waits(last);
    print_velkaudit("wake up");
    EXPECT_EQ(for_line.get(), 1);
    auto for_stop = waits(last + 1);
    // Still waiting after 50 ms shows that the stop below is what ends the wait.
    EXPECT_EQ(for_stop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    node->stop();
    EXPECT_EQ(for_stop.get(), TB_EINVAL);
    EXPECT_EQ(tb_audit_wait(last + 1, -1), TB_EINVAL);  // at once, once stopped
}

TEST(Journal, KeepsTheLatestEntriesOnly) {
    tb::AuditJournal j;
    // Numbering starts at 1, so the last append gets kKept + 5. The five oldest entries, 1 to 5,
    // drop out and 6 becomes the first one kept.
    for (size_t i = 0; i < tb::AuditJournal::kKept + 5; i++) j.append({{"text", std::to_string(i)}});
    uint64_t last = 0;
    json all = j.read(0, tb::AuditJournal::kKept + 100, last);
    EXPECT_EQ(last, tb::AuditJournal::kKept + 5);
    ASSERT_EQ(all.size(), tb::AuditJournal::kKept);
    EXPECT_EQ(all[0]["seq"], 6);
    EXPECT_EQ(all.back()["seq"], last);
    EXPECT_EQ(TB_AUDIT_KEPT, int(tb::AuditJournal::kKept));
}

// A module's event goes to the journal and the counts as it wrote it, with its name and the
// node's; a wrong word or field text is refused and writes nothing.
TEST(Journal, AModulesAuditEventIsWrittenAndCountedAsItSaysIt) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"audit_probe"};
    auto node = make_node(plan, dir);
    struct Case {
        const char *event, *value;
        bool written;
    } cases[] = {
        {"signon", "success", true},
        {"access", R"(granted {"object": "a b.txt"})", true},
        {"Signon", "success", false},
        {"signon", "no-access", false},
        {"signon", "", false},
        {"access", "granted [1]", false},
        {"access", R"(granted {"outcome": "refused"})", false},
        {"access", R"(granted {"node": "elsewhere"})", false},
        {"access", "granted {not json", false},
    };
    unsigned long long last = 0;
    read_journal(0, 1000, &last);
    int refused = 0;
    for (const Case &c : cases) {
        ASSERT_TRUE(node->push("audit_probe", command(c.event, c.value)));
        ASSERT_TRUE(node->wait_idle());
        // The cursor is passed by value and then overwritten with the newest number, so each case
        // sees only the lines it caused itself.
        json got = read_journal(last, 1000, &last);
        if (!c.written) {
            refused++;
            EXPECT_TRUE(got.empty()) << c.event << " " << c.value << ": " << got.dump();
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.event << " " << c.value;
        EXPECT_EQ(got[0]["event"], c.event);
        EXPECT_EQ(got[0]["module"], "audit_probe");
        EXPECT_EQ(got[0]["node"], "testnode");
        EXPECT_EQ(got[0]["user"], "probe-user");
        EXPECT_EQ(got[0].value("object", ""), c.event == std::string("access") ? "a b.txt" : "");
    }
    json m = json::parse(tb_node_metrics(TB_METRICS_JSON));
    // Counts are keyed by event and outcome alone; the object given with the access event is no
    // part of the key.
    EXPECT_EQ(m["events"]["signon success"], 1);
    EXPECT_EQ(m["events"]["access granted"], 1);
    EXPECT_EQ(m["events"].size(), 2u);
    // Each of the seven refused cases comes back as one handler error of the module.
    EXPECT_EQ(m["modules"]["audit_probe"]["handler_errors"], refused);
}

TEST(Journal, MetricsComeAsJsonAndAsPrometheusText) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"forwarder1"};
    auto node = make_node(plan, dir);
    char *j = tb_node_metrics(TB_METRICS_JSON);
    ASSERT_NE(j, nullptr);
    json m = json::parse(j);
    EXPECT_EQ(m["node"], "testnode");
    EXPECT_TRUE(m["modules"].contains("forwarder1"));
    EXPECT_EQ(m["log_buffer_full"], 0);
    char *p = tb_node_metrics(TB_METRICS_PROMETHEUS);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(std::string(p).find("trustbus_module_received_total{node=\"testnode\",module=\"forwarder1\"} 0"),
              std::string::npos)
        << p;
    EXPECT_NE(std::string(p).find("trustbus_log_buffer_full_total{node=\"testnode\"} 0"), std::string::npos) << p;
    // A format that is neither JSON nor Prometheus gives null.
    EXPECT_EQ(tb_node_metrics(7), nullptr);
}
