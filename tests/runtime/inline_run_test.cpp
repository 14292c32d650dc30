// Run to completion, in the real runtime: a message runs its route's next steps on the thread
// that has it while each next module is free, and waits in the module's queue when it is not.
// The hop_probe modules mark each message with the thread their handler ran on and how many of
// their handlers were running then, so the trail that reaches the route's end shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr auto kWait = 30s;  // generous: sanitizer builds are slow

// One module's mark: the thread its handler ran on, and how many of its handlers ran then.
struct Mark {
    long thread;
    int inside;
};

// What reached the route's end: the command word, the value the test gave, and the marks.
struct Trail {
    std::string word;
    long value = -1;
    std::vector<Mark> marks;
};

Trail trail_of(const trustbus::SentMessage &ended) {
    Trail t;
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    if (message_get_record(ended.msg.get(), reinterpret_cast<void **>(&cmd), 0) < 0 || !cmd) return t;
    t.word = cmd->name ? cmd->name : "";
    std::istringstream in(cmd->return_value ? cmd->return_value : "");
    in >> t.value;
    std::string mark;
    while (in >> mark) {
        size_t colon = mark.find(':');
        t.marks.push_back({std::stol(mark.substr(0, colon)), std::stoi(mark.substr(colon + 1))});
    }
    return t;
}

// The marks' threads as letters, each new thread the next letter: "AAB" is two hops on one
// thread, then one on another.
std::string threads_of(const Trail &t) {
    std::map<long, char> letters;
    std::string out;
    for (const Mark &m : t.marks) {
        auto [it, added] = letters.try_emplace(m.thread, char('A' + letters.size()));
        out += it->second;
    }
    return out;
}

// A route started by command `word` from the control socket through `modules`, in order.
std::string chain_route(const std::string &word, const std::vector<std::string> &modules) {
    json steps = json::array();
    for (const std::string &m : modules) steps.push_back({{"module", m}, {"node", "server"}});
    json route = {{"name", word}, {"start", {{"from", "ctl"}, {"kind", {576, 4}}, {"cmd", word}}}, {"steps", steps}};
    return route.dump();
}

std::vector<std::string> numbered(const std::string &stem, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; i++) out.push_back(stem + std::to_string(i));
    return out;
}

// A node of `modules` with `routes`, and a para for each module given one.
std::unique_ptr<trustbus::EmbeddedNode> node_of(const std::vector<std::string> &modules,
                                                const std::vector<std::string> &routes, const TempDir &dir,
                                                const std::map<std::string, std::string> &para = {},
                                                const std::map<std::string, std::string> &parallel = {}) {
    NodePlan plan;
    std::set<std::string> seen;
    for (const std::string &m : modules)
        if (seen.insert(m).second) plan.modules.push_back(m);
    plan.routes = routes_file(routes);
    plan.para = para;
    plan.parallel = parallel;
    return make_node(plan, dir);
}

Trail run_one(trustbus::EmbeddedNode &node, const std::string &word, long value) {
    EXPECT_TRUE(node.inject(command(word.c_str(), std::to_string(value).c_str())));
    auto ended = node.next_ended(kWait);
    if (!ended) {
        ADD_FAILURE() << word << " " << value << " did not reach its end";
        return {};
    }
    return trail_of(*ended);
}

// ------------------------------------------------------------------ where each step runs

TEST(RunToCompletion, EachStepRunsOnTheSendersThreadUnlessItMustWait) {
    struct Case {
        const char *what;
        std::vector<std::string> modules;
        std::string threads;
    };
    const std::vector<Case> cases = {
        {"a chain of modules that never block runs on the thread of its first",
         numbered("hop_probe", 1, 4), "AAAA"},
        {"a module that may block waits in its queue; what it sends runs on its thread",
         {"hop_probe1", "hop_queued1", "hop_probe2"}, "ABB"},
        {"a module on a loop of its own keeps its queue", {"hop_probe1", "hop_loop", "hop_probe2"}, "ABB"},
        {"eight handlers run on top of a thread's own, the next waits in its queue",
         numbered("hop_probe", 1, 12), "AAAAAAAAABBB"},
        {"a module already running on the thread is not entered again: its own thread takes it next",
         {"hop_probe1", "hop_probe2", "hop_probe1"}, "AAA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto node = node_of(c.modules, {chain_route("chain", c.modules)}, dir);
        for (long i = 0; i < 3; i++) {
            Trail t = run_one(*node, "chain", i);
            EXPECT_EQ(t.value, i);
            EXPECT_EQ(threads_of(t), c.threads);
            for (const Mark &m : t.marks) EXPECT_EQ(m.inside, 1) << "a module of one thread ran two handlers at once";
        }
    }
}

// Counters, log lines and the handlers' results belong to the module that ran, on whichever
// thread: each module's audit lines name it, the outer module's after the inner returned.
TEST(RunToCompletion, AModuleRunOnAnotherThreadIsCountedAndNamedAsItself) {
    TempDir dir;
    std::vector<std::string> modules = numbered("hop_probe", 1, 3);
    auto node = node_of(modules, {chain_route("chain", modules)}, dir);
    Trail t = run_one(*node, "chain", 1);
    ASSERT_EQ(threads_of(t), "AAA");
    ASSERT_TRUE(node->wait_idle());
    unsigned long long last = 0;
    char *text = tb_audit_read(0, TB_AUDIT_KEPT, &last);
    ASSERT_NE(text, nullptr);
    std::vector<std::string> writers;
    for (const json &entry : json::parse(text))
        if (entry.value("text", "").rfind("hop_probe: ", 0) == 0)
            writers.push_back(entry.value("text", "").substr(11, 4) + " " + entry.value("module", ""));
    EXPECT_EQ(writers, (std::vector<std::string>{"mark hop_probe1", "mark hop_probe2", "mark hop_probe3",
                                                 "sent hop_probe3", "sent hop_probe2", "sent hop_probe1"}));
    json metrics = json::parse(tb_node_metrics(TB_METRICS_JSON))["modules"];
    for (const std::string &m : modules) {
        EXPECT_EQ(metrics[m]["received"], 1) << m;
        EXPECT_EQ(metrics[m]["sent"], 1) << m;
        EXPECT_EQ(metrics[m]["handler_errors"], 0) << m;
        EXPECT_EQ(metrics[m]["queue_depth"], 0) << m;
    }
}

// ------------------------------------------------------------------ a module busy

// Rounds of commands from several senders into one slow module, in bursts of 1, 2, 4 and 8
// per sender (a lone command finds the module free or busy by a moment's difference; a burst
// queues behind itself), until the module has been run both on a sender's thread and on its
// own, and every burst size has been sent at least once.
struct Contended {
    std::vector<Trail> ended;
    bool inline_seen = false, queued_seen = false;
};

Contended contend(trustbus::EmbeddedNode &node, const std::vector<std::string> &words) {
    constexpr int kBursts[] = {1, 2, 4, 8};
    Contended out;
    long value = 0;
    for (int round = 0; round < 80 && !(round >= 4 && out.inline_seen && out.queued_seen); round++) {
        int burst = kBursts[round % 4];
        for (int i = 0; i < burst; i++, value++)
            for (const std::string &w : words) EXPECT_TRUE(node.inject(command(w.c_str(), std::to_string(value).c_str())));
        for (size_t n = 0; n < words.size() * size_t(burst); n++) {
            auto ended = node.next_ended(kWait);
            if (!ended) {
                ADD_FAILURE() << "a command did not reach its end";
                return out;
            }
            Trail t = trail_of(*ended);
            if (t.marks.size() != 2) {
                ADD_FAILURE() << "marks: " << t.marks.size();
                continue;
            }
            (t.marks[0].thread == t.marks[1].thread ? out.inline_seen : out.queued_seen) = true;
            out.ended.push_back(std::move(t));
        }
    }
    return out;
}

TEST(RunToCompletion, AMessageNeverOvertakesOneQueuedBeforeIt) {
    TempDir dir;
    auto node = node_of({"hop_probe1", "hop_probe2", "hop_probe3"},
                        {chain_route("left", {"hop_probe1", "hop_probe3"}),
                         chain_route("right", {"hop_probe2", "hop_probe3"})},
                        dir, {{"hop_probe3", R"({"hold_us": 200})"}});
    Contended c = contend(*node, {"left", "right"});
    EXPECT_TRUE(c.inline_seen && c.queued_seen) << "the slow module was never both free and busy";
    std::map<std::string, long> last;
    for (const Trail &t : c.ended) {
        auto [it, first] = last.try_emplace(t.word, t.value);
        if (!first) {
            EXPECT_GT(t.value, it->second) << t.word << ": " << t.value << " after " << it->second;
        }
        it->second = t.value;
        EXPECT_EQ(t.marks[1].inside, 1) << "a module of one thread ran two handlers at once";
    }
    EXPECT_EQ(last.size(), 2u);
}

TEST(RunToCompletion, AParallelModuleIsEnteredByNoMoreThreadsThanItsCount) {
    TempDir dir;
    std::vector<std::string> senders = numbered("hop_probe", 2, 5);
    std::vector<std::string> routes, words;
    for (const std::string &s : senders) {
        routes.push_back(chain_route("via_" + s, {s, "hop_probe1"}));
        words.push_back("via_" + s);
    }
    std::vector<std::string> modules = senders;
    modules.push_back("hop_probe1");
    auto node = node_of(modules, routes, dir, {{"hop_probe1", R"({"hold_us": 300})"}}, {{"hop_probe1", "2"}});
    Contended c = contend(*node, words);
    EXPECT_TRUE(c.inline_seen && c.queued_seen) << "the parallel module was never both free and full";
    int most = 0;
    for (const Trail &t : c.ended) most = std::max(most, t.marks[1].inside);
    EXPECT_LE(most, 2) << "more handlers of the module ran at once than its two";
    EXPECT_GE(most, 1);
}

}  // namespace
