// What the sign-on road answers when its writes fail and when sign-ons meet, in real nodes:
// the real binder and verifier, each on several threads as the demo server runs them, on the
// fault-injecting store backend, on SQLite and on PostgreSQL shared by two servers.
//
// A sign-on whose write did not reach the disk is answered INVALID and audited "not_stored",
// never SUCCEED; a held one is audited "held"; concurrent right passwords of one user all sign
// on; concurrent sign-ons from one client leave exactly one account bound to it, the one the
// client heard of last, and a later message from it carries that user's label.
#include <gtest/gtest.h>
#include <password_hash.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fault_injection.h"
#include "fault_backend.h"
#include "node/node.h"
#include "modules/thread_ctx.h"
#include "shared_database.h"
#include "test_node.h"

using namespace tbtest;
using nlohmann::json;

namespace {

constexpr auto kWait = std::chrono::seconds(60);  // generous: sanitizer builds are slow
const std::vector<uint8_t> kClient = filled(0xC1);
// The verifier's curr_state (a first sign-on's), then the binder's clear and binding as one.
constexpr int kWritesOfASignOn = 2;

std::string user_name(int i) { return "user" + std::to_string(i); }
std::string password_of(const std::string &user) { return "pw-" + user; }

// Accounts whose passwords are Argon2id at the verifier's cost (so nothing is rehashed), each
// with its subject label.
std::string seed(int users, const tb_password::Argon2Cost &cost) {
    std::string accounts, labels;
    for (int i = 0; i < users; i++) {
        BYTE digest[32];
        tb_password::password_digest(password_of(user_name(i)).c_str(), digest);
        std::string sep = i ? ", " : "";
        accounts += sep + R"({"user_name": ")" + user_name(i) + R"(", "role": 2, "passwd": ")" +
                    tb_password::hash_digest(digest, cost) + "\"}";
        labels += sep + R"({"user_name": ")" + user_name(i) + R"(", "user_id": )" +
                  std::to_string(i) + R"(, "label": {"sec_class": 1}})";
    }
    return R"([{"type": 4112, "subtype": 3, "records": [)" + accounts + R"(]},
               {"type": 4368, "subtype": 2, "records": [)" +
           labels + "]}]";
}

const std::string kRoutes = routes_file({
    R"({"name": "signon", "start": {"from": "ctl", "kind": [4112, 1]},
        "steps": [{"module": "subject_binder", "node": "server"},
                  {"module": "signon_verifier", "node": "server"},
                  {"module": "subject_binder", "node": "server"}]})",
    R"({"name": "read", "start": {"from": "ctl", "kind": [769, 3]},
        "steps": [{"module": "subject_binder", "node": "server"}]})"});

// What reached the end of a road: a sign-on's result, or a read with the label it was given.
struct Ended {
    int code = 0;
    std::string info;
    std::string label_user;  // of the subject label, when the message carries one
};

// A server node of this process, with the modules on several threads; roads are started on it
// as a client's messages would arrive, from the client's identity.
class Server {
  public:
    Server(const std::string &name, const TempDir &dir, const std::string &seed_text,
           const std::string &para, std::unique_ptr<tb::StoreBackend> backend,
           const std::string &store_member = "") {
        NodePlan plan;
        plan.name = name;
        plan.modules = {"subject_binder", "signon_verifier"};
        plan.parallel = {{"subject_binder", "8"}, {"signon_verifier", "20"}};
        plan.para["signon_verifier"] = para;
        plan.routes = kRoutes;
        plan.seeds = {seed_text};
        plan.persistent = store_member.empty();
        json config = json::parse(node_config(plan, dir));
        if (!store_member.empty()) config.update(json::parse(store_member), true);
        node_ = tb::Node::create(tb::NodeConfig::parse(config, "<inline>", dir.path()),
                                 std::move(backend));
        node_->add_end_observer([this](const std::string &, const tb::Message &m) { note(m); });
        node_->start();
    }
    ~Server() { node_->stop(); }

    // Starts a road with a message of kind (type, subtype) holding `rec`; gives its trace.
    // `armed`, when given, runs once the message is made, just before the road begins.
    uint64_t start(int type, int subtype, const void *rec, const std::function<void()> &armed = nullptr,
                   const std::vector<uint8_t> &from = kClient) {
        on();
        void *m = message_with(type, subtype, rec);
        std::unique_ptr<tb::Message> owned = tb::thread_ctx().release(tb::as_message(m));
        std::memcpy(owned->sender.data(), from.data(), 32);
        if (armed) armed();
        return node_->inject(std::move(owned), "ctl");
    }
    uint64_t sign_on(const std::string &user, bool right, const std::function<void()> &armed = nullptr,
                     const std::vector<uint8_t> &from = kClient) {
        record_USER_DEFINE_LOGIN login{};
        login.user_name = const_cast<char *>(user.c_str());
        tb_password::password_digest((right ? password_of(user) : "wrong").c_str(),
                                     reinterpret_cast<BYTE *>(login.passwd));
        return start(4112, 1, &login, armed, from);
    }
    // Whether every module is done with every message.
    bool idle() const { return node_->idle(); }
    std::vector<std::string> error_lines() const { return node_->log().captured(tb::LogStream::Error); }
    uint64_t read(const std::vector<uint8_t> &from = kClient) {
        record_FILE_TRANS_REQUEST file{};
        file.filename = const_cast<char *>("doc.txt");
        return start(769, 3, &file, nullptr, from);
    }
    // The road's end, or none when it has not ended within `wait`.
    std::optional<Ended> ended(uint64_t trace, std::chrono::milliseconds wait = kWait) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, wait, [&] { return ended_.count(trace) > 0; })) return std::nullopt;
        return ended_[trace];
    }
    // Sign-on results in the order the server sent them on, by trace.
    std::vector<uint64_t> results_in_order() {
        std::lock_guard<std::mutex> lock(mu_);
        return order_;
    }
    // "MODULE OUTCOME" of every sign-on audit event, counted.
    std::map<std::string, int> signon_events() const {
        std::map<std::string, int> counts;
        for (const json &e : node_->log().captured_events())
            if (e.value("event", "") == "signon")
                counts[e.value("module", "") + " " + e.value("outcome", "")]++;
        return counts;
    }
    // The accounts bound to the client, as this server's store holds them.
    std::vector<std::string> bound_to_client() {
        on();
        std::vector<std::string> users;
        for (void *r = memdb_get_first_record(4112, 3); r; r = memdb_get_next_record(4112, 3)) {
            auto *a = static_cast<record_USER_DEFINE_SERVER_STATE *>(r);
            if (std::memcmp(a->proc_uuid, kClient.data(), 32) == 0) users.push_back(a->user_name);
        }
        return users;
    }
    // The user the client's binding record names, or "".
    std::string node_record_user() {
        on();
        record_USER_DEFINE_NODE_BINDING key{};
        std::memcpy(key.node_uuid, kClient.data(), 32);
        BYTE id[32];
        if (memdb_comp_record_uuid(&key, 4112, 6, id) < 0) return "";
        DB_RECORD *e = memdb_find(id, 4112, 6);
        auto *b = e ? static_cast<record_USER_DEFINE_NODE_BINDING *>(e->record) : nullptr;
        return b && b->user_name ? b->user_name : "";
    }
    // A record of its own kind written here, so that another server seeing it has applied every
    // write this one made before it (a shared store hands writes on in the order they committed).
    bool put_marker(const std::string &name) {
        on();
        record_GENERAL_RETURN_UUID marker{const_cast<char *>(name.c_str()), {}};
        return memdb_store(&marker, 576, 2, nullptr) != nullptr;
    }
    bool has_marker(const std::string &name) {
        on();
        return memdb_find_first(576, 2, "name", name.c_str()) != nullptr;
    }
    void on() { tb::attach_thread(node_.get()); }
    // Transactions this server's store committed so far.
    uint64_t transactions() { return node_->store().stats().transactions; }
    // The store's counters as `trustbusctl metrics` shows them.
    json store_metrics() { return node_->store().stats().to_json(); }

  private:
    void note(const tb::Message &m) {
        Ended e;
        if (m.type == 4112 && m.subtype == 4 && !m.records.empty()) {
            auto *r = static_cast<const record_USER_DEFINE_RETURN *>(m.records[0]->data);
            e.code = r->return_code;
            e.info = r->return_info ? r->return_info : "";
        }
        for (const auto &x : m.expands)
            if (x->head.type == 4368 && x->head.subtype == 2)
                e.label_user =
                    static_cast<const record_MAC_LABEL_SUBJECT *>(x->box.data)->user_name;
        std::lock_guard<std::mutex> lock(mu_);
        ended_[m.route.trace] = e;
        if (m.type == 4112) order_.push_back(m.route.trace);
        cv_.notify_all();
    }

    std::unique_ptr<tb::Node> node_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint64_t, Ended> ended_;
    std::vector<uint64_t> order_;
};

enum class Store { faulty_sqlite, sqlite, two_servers_on_postgres };
enum class Through { first_server, both_servers };  // where the sign-ons go
enum class Bound { nobody, last_acknowledged, one_acknowledged };

}  // namespace

TEST(SignOnOutcomes, FailedWritesConcurrencyAndBindings) {
    const tb_password::Argon2Cost cheap{64, 1, 1}, slow{1024, 4, 1};
    // clang-format off
    struct Case {
        const char *what;
        Store store;
        int fail_nth;  // the store write along the road that fails; 0: none
        int users;     // distinct users signing on, or 1 for one user `times` over
        int times;
        int wrong_first;  // wrong passwords of user0 before, one after another
        Through through;
        int code;                           // every sign-on's answer
        std::map<std::string, int> events;  // sign-on audit events, "MODULE OUTCOME"
        Bound bound;
        const tb_password::Argon2Cost *cost = nullptr;  // of the passwords; null: cheap
        std::string para = "";                          // more for the verifier's para
    } cases[] = {
        // The writes of a first sign-on: the verifier's curr_state, then the binder's node
        // record and the account's proc_uuid in one. Each failing one is answered INVALID by
        // its module.
        {"the verifier's write fails", Store::faulty_sqlite, 1, 1, 1, 0, Through::first_server,
         INVALID, {{"signon_verifier not_stored", 1}}, Bound::nobody},
        {"the binder's write fails", Store::faulty_sqlite, 2, 1, 1, 0, Through::first_server,
         INVALID, {{"signon_verifier success", 1}, {"subject_binder not_stored", 1}},
         Bound::nobody},
        {"no write fails", Store::faulty_sqlite, 3, 1, 1, 0, Through::first_server, SUCCEED,
         {{"signon_verifier success", 1}}, Bound::last_acknowledged},
        {"a held right password is audited held", Store::sqlite, 0, 1, 1, 1,
         Through::first_server, AUTHFAIL,
         {{"signon_verifier wrong_password", 1}, {"signon_verifier held", 1}}, Bound::nobody,
         nullptr, R"(, "throttle_account_free_failures": 0, "throttle_base_delay_ms": 600000)"},
        {"20 right passwords of one user at once", Store::sqlite, 0, 1, 20, 0,
         Through::first_server, SUCCEED, {{"signon_verifier success", 20}},
         Bound::last_acknowledged, &slow},
        {"50 users from one client at once", Store::sqlite, 0, 50, 1, 0, Through::first_server,
         SUCCEED, {{"signon_verifier success", 50}}, Bound::last_acknowledged},
        {"50 users from one client through one of two servers", Store::two_servers_on_postgres,
         0, 50, 1, 0, Through::first_server, SUCCEED, {{"signon_verifier success", 50}},
         Bound::last_acknowledged},
        {"50 users from one client through two servers at once", Store::two_servers_on_postgres,
         0, 50, 1, 0, Through::both_servers, SUCCEED, {{"signon_verifier success", 50}},
         Bound::one_acknowledged},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.store == Store::two_servers_on_postgres && !SharedDatabase::configured()) {
            std::cout << "skipped without a PostgreSQL cluster (TB_TEST_PG): " << c.what << "\n";
            continue;
        }
        const tb_password::Argon2Cost &cost = c.cost ? *c.cost : cheap;
        std::string para = "{\"argon2_memory_kib\": " + std::to_string(cost.memory_kib) +
                           ", \"argon2_time_cost\": " + std::to_string(cost.time_cost) + c.para +
                           "}";
        std::string accounts = seed(std::max(c.users, 2), cost);
        TempDir dirs[2];
        auto faults = std::make_shared<FaultInjectingBackend::Faults>();
        std::unique_ptr<SharedDatabase> db;
        std::vector<std::unique_ptr<Server>> servers;
        if (c.store == Store::two_servers_on_postgres) {
            db = std::make_unique<SharedDatabase>();
            ASSERT_TRUE(db->available());
            std::string store = json{{"store",
                                      {{"postgresql", db->conninfo()},
                                       {"password_file", SharedDatabase::password_file()}}}}
                                    .dump();
            for (int i = 0; i < 2; i++)
                servers.push_back(std::make_unique<Server>("server-" + std::to_string(i), dirs[i],
                                                           accounts, para, nullptr, store));
        } else {
            std::unique_ptr<tb::StoreBackend> backend;
            if (c.store == Store::faulty_sqlite)
                backend = std::make_unique<FaultInjectingBackend>(
                    tb::open_sqlite_backend(dirs[0].file("store.db"), 100), faults);
            servers.push_back(
                std::make_unique<Server>("server", dirs[0], accounts, para, std::move(backend)));
        }
        Server &first = *servers.front();

        for (int i = 0; i < c.wrong_first; i++)
            ASSERT_TRUE(first.ended(first.sign_on(user_name(0), false)));
        if (c.fail_nth) faults->fail_nth(c.fail_nth, SQLITE_FULL);
        std::map<std::pair<Server *, uint64_t>, std::string> sign_ons;  // by server and trace
        for (int i = 0; i < c.users * c.times; i++) {
            Server &via =
                c.through == Through::both_servers ? *servers[size_t(i) % servers.size()] : first;
            std::string user = user_name(i % c.users);
            sign_ons[{&via, via.sign_on(user, true)}] = user;
        }
        std::set<std::string> acknowledged;
        for (const auto &[road, user] : sign_ons) {
            auto e = road.first->ended(road.second);
            ASSERT_TRUE(e) << user << " got no answer";
            EXPECT_EQ(e->code, c.code) << user << ": " << e->info;
            if (e->code == INVALID) {
                EXPECT_EQ(e->info, SIGNON_NOT_RECORDED_INFO);
            }
            if (e->code == SUCCEED) acknowledged.insert(user);
        }
        if (c.fail_nth) {
            std::lock_guard<std::mutex> l(faults->mu);
            EXPECT_EQ(faults->countdown, std::max(0, c.fail_nth - kWritesOfASignOn))
                << "writes of the road";
            faults->countdown = 0;
        }
        // Every server has every other's writes once it sees the marker each wrote after them.
        for (auto &s : servers)
            ASSERT_TRUE(s->put_marker("after " + std::to_string(&s - &servers[0])));
        for (auto &s : servers)
            for (size_t i = 0; i < servers.size(); i++)
                ASSERT_TRUE(
                    eventually([&] { return s->has_marker("after " + std::to_string(i)); }));
        std::map<std::string, int> events;
        for (auto &s : servers)
            for (const auto &[k, n] : s->signon_events()) events[k] += n;
        EXPECT_EQ(events, c.events);

        // The user the client heard of last, through the first server.
        std::string heard_last;
        for (uint64_t t : first.results_in_order())
            if (sign_ons.count({&first, t}) && first.ended(t)->code == SUCCEED)
                heard_last = sign_ons[{&first, t}];
        for (auto &s : servers) {
            SCOPED_TRACE(&s == &servers.front() ? "on the first server" : "on the second server");
            std::vector<std::string> bound = s->bound_to_client();
            std::string expected = c.bound == Bound::last_acknowledged ? heard_last : "";
            if (c.bound == Bound::one_acknowledged) {
                // Two servers bound users to the client at once: the node record decides, the
                // same on both, and it names an account bound to the client that was told so.
                expected = s->node_record_user();
                EXPECT_EQ(expected, servers.front()->node_record_user());
                EXPECT_TRUE(acknowledged.count(expected)) << expected;
                EXPECT_NE(std::find(bound.begin(), bound.end(), expected), bound.end())
                    << testing::PrintToString(bound);
            } else {
                EXPECT_EQ(bound, expected.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{expected});
                if (!expected.empty()) {
                    EXPECT_EQ(s->node_record_user(), expected);
                }
            }
            // A later message from the client carries the bound user's label, or is dropped.
            auto read =
                s->ended(s->read(), expected.empty() ? std::chrono::milliseconds(300) : kWait);
            if (expected.empty()) {
                EXPECT_FALSE(read) << "labelled " << read->label_user;
            } else {
                ASSERT_TRUE(read);
                EXPECT_EQ(read->label_user, expected);
            }
        }
    }
}

// The sign-on road once per N, failing its Nth store write, then its Nth allocation, until a
// run meets no fault. Each failure surfaces (a write as the INVALID answer, an allocation as
// an error line naming the call that ran out), and every sign-on answered SUCCEED is still
// bound after the node restarts on its store file.
TEST(SignOnFaults, EveryStoreWriteAndAllocationOfTheRoadFailsVisiblyAndLosesNothingAcknowledged) {
    const tb_password::Argon2Cost cheap{64, 1, 1};
    const std::string para = R"({"argon2_memory_kib": 64, "argon2_time_cost": 1})";
    const std::string accounts = seed(2, cheap);
    constexpr uint64_t kLongestRoad = 2000;  // events at a site; the road has far fewer
    for (tb::FaultSite site : {tb::FaultSite::StoreWrite, tb::FaultSite::Allocation}) {
        const char *what = site == tb::FaultSite::StoreWrite ? "store write" : "allocation";
        uint64_t n = 1;
        for (; n <= kLongestRoad; n++) {
            SCOPED_TRACE(std::string(what) + " " + std::to_string(n));
            TempDir dir;
            std::optional<Ended> answer;
            bool fired = false;
            {
                Server server("server", dir, accounts, para, nullptr);
                uint64_t road = server.sign_on(user_name(0), true, [&] { tb::arm_fault(site, n); });
                ASSERT_TRUE(eventually([&] { return server.idle(); }));
                answer = server.ended(road, std::chrono::milliseconds(0));
                fired = tb::fault_fired(site);
                tb::arm_fault(site, 0);
                if (!fired) {
                    ASSERT_TRUE(answer);
                    EXPECT_EQ(answer->code, SUCCEED) << "the road without a fault signs on";
                    break;
                }
                if (site == tb::FaultSite::StoreWrite) {
                    ASSERT_TRUE(answer) << "a failed write is answered";
                    EXPECT_EQ(answer->code, INVALID) << answer->info;
                } else {
                    std::vector<std::string> errors = server.error_lines();
                    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &l) {
                        return l.find("out of memory") != std::string::npos;
                    })) << "the allocation that failed is named";
                }
            }
            if (answer && answer->code == SUCCEED) {
                Server again("server", dir, accounts, para, nullptr);
                EXPECT_EQ(again.node_record_user(), user_name(0)) << "an acknowledged sign-on is bound";
            }
        }
        std::cout << what << ": the road failed once at each of its " << n - 1 << "\n";
        EXPECT_LE(n, kLongestRoad) << what << ": the road never ran without its fault";
        EXPECT_GT(n, 1u) << what << ": the road has at least one";
    }
}

// How many transactions each sign-on costs, on a node's own SQLite file and on PostgreSQL: once
// every account has signed on (its curr_state is SUCCEED from then on), one at most, and none
// for a repeated sign-on of the account the node is bound to. A binding that moves or ends
// moves or ends in that one transaction, and the node's next message shows it.
TEST(SignOnWrites, OneTransactionPerSignOnAndNoneForARepeatOnTheSameNode) {
    const tb_password::Argon2Cost cheap{64, 1, 1};
    const std::string para = R"({"argon2_memory_kib": 64, "argon2_time_cost": 1})";
    const std::string accounts = seed(2, cheap);
    const std::vector<uint8_t> kOther = filled(0xC2), kFirst = filled(0xC3);
    const std::string u0 = user_name(0), u1 = user_name(1);
    struct Step {
        const char *what;
        const std::string &user;
        bool right;
        const std::vector<uint8_t> &from;
        int code;
        uint64_t transactions;
        std::string client_user;  // whom a message from kClient is labelled for; "": dropped
    } steps[] = {
        {"user0 signs on at the client", u0, true, kClient, SUCCEED, 1, u0},
        {"user0 again at the client", u0, true, kClient, SUCCEED, 0, u0},
        {"and once more", u0, true, kClient, SUCCEED, 0, u0},
        {"user1 takes the client: user0's binding ends with it", u1, true, kClient, SUCCEED, 1, u1},
        {"user1 moves to another client", u1, true, kOther, SUCCEED, 1, ""},
        {"user0 at the client again", u0, true, kClient, SUCCEED, 1, u0},
        {"a wrong password at the client ends its binding", u1, false, kClient, AUTHFAIL, 1, ""},
        {"a wrong password with nothing to end", u1, false, kClient, AUTHFAIL, 0, ""},
        {"a user without an account", "nobody", true, kClient, NOUSER, 0, ""},
    };
    for (Store store : {Store::sqlite, Store::two_servers_on_postgres}) {
        SCOPED_TRACE(store == Store::sqlite ? "SQLite" : "PostgreSQL");
        std::unique_ptr<SharedDatabase> db;
        std::string member;
        if (store == Store::two_servers_on_postgres) {
            if (!SharedDatabase::configured()) {
                std::cout << "skipped without a PostgreSQL cluster (TB_TEST_PG)\n";
                continue;
            }
            db = std::make_unique<SharedDatabase>();
            ASSERT_TRUE(db->available());
            member = json{{"store", {{"postgresql", db->conninfo()}, {"password_file", SharedDatabase::password_file()}}}}
                         .dump();
        }
        TempDir dir;
        Server server("server", dir, accounts, para, nullptr, member);
        // A first sign-on of each account writes its curr_state too.
        for (const std::string &user : {u0, u1}) {
            auto first = server.ended(server.sign_on(user, true, nullptr, kFirst));
            ASSERT_TRUE(first && first->code == SUCCEED) << user;
        }
        for (const Step &step : steps) {
            SCOPED_TRACE(step.what);
            uint64_t before = server.transactions();
            auto answer = server.ended(server.sign_on(step.user, step.right, nullptr, step.from));
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->code, step.code) << answer->info;
            EXPECT_EQ(server.transactions() - before, step.transactions);
            auto read = server.ended(server.read(), step.client_user.empty() ? std::chrono::milliseconds(300) : kWait);
            if (step.client_user.empty()) {
                EXPECT_FALSE(read) << "labelled " << read->label_user;
            } else {
                ASSERT_TRUE(read);
                EXPECT_EQ(read->label_user, step.client_user);
            }
            std::vector<std::string> bound = server.bound_to_client();
            EXPECT_EQ(bound, step.client_user.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{step.client_user});
        }
        json metrics = server.store_metrics();
        EXPECT_GT(metrics.value("transactions", 0), 0) << metrics.dump();
        EXPECT_GT(metrics.value("unchanged", 0), 0) << metrics.dump();
    }
}

// A crash between a sign-on's steps: the request has ended the client's binding in memory and
// the result's transaction is at the disk when the process is killed. The node started again
// on its file honours no binding made before the crash: not the one the request ended, and
// not the others (the clears held in memory are lost with the process, so every binding goes).
// A clean stop keeps them (the sweep above restarts after one).
TEST(SignOnWrites, ACrashBetweenStepsLeavesNoEndedBindingHonoured) {
    const tb_password::Argon2Cost cheap{64, 1, 1};
    const std::string para = R"({"argon2_memory_kib": 64, "argon2_time_cost": 1})";
    const std::string accounts = seed(2, cheap);
    const std::vector<uint8_t> kOther = filled(0xC2);
    struct Case {
        const char *what;
        bool hold_the_result;  // kill while the result's transaction is at the disk
    } cases[] = {{"while the failed sign-on's clear is at the disk", true},
                 {"once every sign-on was answered", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto faults = std::make_shared<FaultInjectingBackend::Faults>();
            Server server("server", dir, accounts, para,
                          std::make_unique<FaultInjectingBackend>(tb::open_sqlite_backend(dir.file("store.db"), 100), faults));
            char done = 'k';
            for (auto [user, from] : {std::pair{0, &kClient}, std::pair{1, &kOther}}) {
                auto e = server.ended(server.sign_on(user_name(user), true, nullptr, *from));
                if (!e || e->code != SUCCEED) done = 'x';
            }
            if (c.hold_the_result) {
                faults->hold();
                server.sign_on(user_name(1), false);  // from the client user0 is bound to
                if (!faults->wait_for_held_write()) done = 'h';
                if (!server.bound_to_client().empty()) done = 'b';  // ended in memory at once
            }
            (void)!write(ready[1], &done, 1);
            pause();
            _exit(0);
        }
        char done = '?';
        if (read(ready[0], &done, 1) != 1) done = '?';
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(ready[0]);
        close(ready[1]);
        ASSERT_EQ(done, 'k');

        Server again("server", dir, accounts, para, nullptr);
        EXPECT_FALSE(again.ended(again.read(), std::chrono::milliseconds(300))) << "the client's binding is honoured";
        EXPECT_FALSE(again.ended(again.read(kOther), std::chrono::milliseconds(300))) << "the other's is honoured";
        EXPECT_TRUE(again.bound_to_client().empty());
        std::vector<std::string> errors = again.error_lines();
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &l) {
            return l.find("every binding made before it is ended") != std::string::npos;
        })) << testing::PrintToString(errors);
        // Signing on again works as ever.
        auto e = again.ended(again.sign_on(user_name(0), true));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, SUCCEED);
        auto read = again.ended(again.read());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->label_user, user_name(0));
    }
}
