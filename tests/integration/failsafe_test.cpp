// A node at its edges: every control-socket line and every trustbusctl argument is answered,
// one instance per data folder, no start without a key, module para checked at init, what
// SIGTERM could not send is counted, SIGHUP reopens the logs, and the node's files are its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "cluster.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// A command "put NAME" goes to store_writer on the server, where its route ends.
const char *kRoutes = R"({"routes": [
  {"name": "put", "start": {"from": "ctl", "kind": [576, 4], "cmd": "put"},
   "steps": [{"module": "store_writer", "node": "server"}]}]})";

// What a command line printed on both streams.
std::string run(const std::string &cmd, int *rc) { return run_capture(cmd + " 2>&1", rc); }

// Matches do not overlap, because the search resumes after the whole of the last one: "aa" is
// found twice in "aaaa", not three times. `part` must not be empty, or the position would never
// move on.
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) n++;
    return n;
}

// Whether every thread of the process is stopped (SIGSTOP takes a moment to reach them all).
bool all_threads_stopped(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    // The task folder has one entry per thread. If the process is gone, `ec` is set and the loop
    // has nothing to visit, so the final return gives false and not a false "all stopped".
    for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string stat = read_file(task.path().string() + "/stat");
        // The stat line holds the thread's name in parentheses, and the name may itself contain
        // spaces or a ")". Only the last ")" is a sure mark: the state letter stands two
        // characters after it, as in "12 (a) b) T 1", where T means stopped.
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') return false;
    }
    return !ec;
}

// One line each way on a node's control socket.
class ControlLine {
  public:
    explicit ControlLine(const std::string &path) {
        // A constructor cannot use ASSERT, so a failed connect is only kept in `connected_`; tests
        // assert connected() before the first ask().
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // `addr` starts zeroed and the last byte is never written, so the path stays terminated. A
        // path too long for `sun_path` is cut short.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~ControlLine() { close(fd_); }
    bool connected() const { return connected_; }
    // The answer to `line`, or an empty text when the connection ended.
    std::string ask(const std::string &line) {
        std::string out = line + "\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test program. A partial send counts as a failure too.
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return "";
        for (;;) {
            // One recv may bring half an answer or more than one. Bytes after the newline stay in
            // `buf_` for the next ask(), so answers keep their order. There is no timeout: the
            // call blocks until a full line or the end of the connection.
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string answer = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return answer;
            }
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            buf_.append(chunk, size_t(n));
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// Each test gets a fresh folder and cluster. Tests that need a plain running server call
// start_server(); those that spoil the set-up first, or need a client too, call add and configure
// themselves and then start the program in their own way.
class FailsafeTest : public ::testing::Test {
  protected:
    // A server alone, with store_writer; started.
    void start_server(const std::map<std::string, std::string> &extra = {}) {
        cluster.add("server", true);
        // The server has no peers and no seeded records. Its role is named "server" because that
        // is the node the route's one step asks for.
        cluster.configure({}, {{"server", {"store_writer"}}}, {}, kRoutes, {{"server", {"server"}}},
                          extra);
        cluster.start("server");
    }
    std::string server_dir() { return cluster.node("server").dir; }

    // `dir` must stay declared before `cluster`: the cluster is built from it, and since members
    // are destroyed in reverse order, the folder outlives the cluster.
    TempDir dir;
    Cluster cluster{dir};
};

}  // namespace

TEST_F(FailsafeTest, EveryControlSocketLineIsAnsweredWithJson) {
    start_server();
    // `error` is only a part of the expected text, so an answer may say more around it.
    struct Case {
        const char *line;
        const char *error;
    } cases[] = {
        {"5", "expected a JSON object"},
        {"[1,2]", "expected a JSON object"},
        {"\"status\"", "expected a JSON object"},
        {"null", "expected a JSON object"},
        {"not json", "not JSON"},
        {"{}", "missing op"},
        {R"({"op": 5})", "op: expected a text"},
        {R"({"op": "launch"})", "unknown op 'launch'"},
        {R"({"op": "cmd"})", "cmd needs a name"},
        {R"({"op": "cmd", "name": 7})", "cmd needs a name"},
        {R"({"op": "cmd", "name": "put", "wait_ms": "soon"})", "wait_ms: expected milliseconds"},
        {R"({"op": "cmd", "name": "put", "wait_ms": -5})", "wait_ms: expected milliseconds"},
        {R"({"op": "cmd", "name": "put", "from": 3})", "from: expected a text"},
        {R"({"op": "send", "kind": 5})", "missing kind"},
        {R"({"op": "send", "kind": "4112,3", "record": {"role": 1099511627776}})",
         "role: 1099511627776 is out of range"},
        {R"({"op": "send", "kind": "4112,3", "record": [1]})", "expected an object"},
        {R"({"op": "send", "kind": "576,4", "record": {"name": "put"}, "expansions": 5})",
         "expansion: missing kind"},
        {R"({"op": "store_get", "kind": "4112,3", "uuid": 5})", "wrong type"},
        {R"({"op": "store_get", "kind": "4112,3", "uuid": "abc"})", "uuid: expected 64 hex digits"},
        {R"({"op": "store_get", "kind": "4112,3", "field": "role", "value": "abc"})",
         "role: expected an integer"},
        {R"({"op": "store_get", "kind": "4112,3", "field": "role", "value": 5})", "wrong type"},
        {R"({"op": "store_get", "kind": "4112,3", "field": "nosuch", "value": "x"})",
         "has no field 'nosuch'"},
        {R"({"op": "store_list", "kind": "NOPE"})", "unknown kind 'NOPE'"},
        {R"({"op": "store_put", "kind": "4112,3"})", "store_put needs a record"},
    };
    // All cases share one connection on purpose: a bad line must get its answer without the node
    // hanging up, or the next case would fail.
    ControlLine line(server_dir() + "/control.sock");
    ASSERT_TRUE(line.connected());
    for (const Case &c : cases) {
        std::string answer = line.ask(c.line);
        // ask() gives an empty text when the connection ends, so this is where a dropped client
        // shows.
        ASSERT_FALSE(answer.empty()) << "no answer to " << c.line;
        // With exceptions off, text that is not JSON becomes a discarded value, which is_object()
        // then refuses with the case printed, where a throw would end the test without it.
        json j = json::parse(answer, nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.line << " -> " << answer;
        // The default is true, so an answer that lacks "ok" fails here as well as one that claims
        // success.
        EXPECT_EQ(j.value("ok", true), false) << c.line << " -> " << answer;
        EXPECT_NE(j.value("error", std::string()).find(c.error), std::string::npos)
            << c.line << " -> " << answer;
    }
    // The same connection, and the node, still serve.
    json status = json::parse(line.ask(R"({"op": "status"})"));
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["node"], "server");
}

TEST_F(FailsafeTest, EveryTrustbusctlArgumentIsAnswered) {
    start_server();
    // The value "from-file" appears in no other case, so the store_writer line looked for at the
    // end can only come from sending this file.
    dir.write("msg.json",
              R"({"kind": "576,4", "record": {"name": "put", "return_value": "from-file"}})");
    dir.write("array.json", "[1, 2]");
    dir.write("text.txt", "not json at all");
    dir.write("put_array.json", "[5]");
    std::string ctl = bin("trustbusctl");
    // The spaces on both sides let the option be joined on before or after a verb.
    std::string node = " --node " + server_dir() + " ";
    // The expected codes fall into three groups: 2 when the command line itself is wrong, 1 when
    // it is well formed but the file, the socket or the node refuses it, 0 on success or help.
    struct Case {
        std::string args;
        int rc;
        const char *output;
    } cases[] = {
        {"", 2, "give a verb"},
        {"--help", 0, "Usage: trustbusctl"},
        {"cmd --help", 0, "--wait SECONDS"},
        {"store get --help", 0, "UUID (64 hex digits) or FIELD=VALUE"},
        {"bogus" + node, 2, "not expected: bogus"},
        {"status", 2, "give the node: --node DIR or --socket PATH"},
        {"status" + node + "extra", 2, "extra"},
        {"--socket /nonexistent/control.sock status", 1, "cannot connect"},
        {"cmd" + node, 2, "NAME is required"},
        {"cmd put x --wait abc" + node, 2, "--wait"},
        {"cmd put x --wait -1" + node, 2, "--wait"},
        {"cmd put x --wait" + node, 2, "--wait"},
        // After `cmd`, --node names the node a command is for: the folder goes before the verb.
        {node + "cmd nosuch x", 1, "no route takes this message"},
        {node + "cmd put by-cmd", 0, "\"trace\""},
        {"send " + dir.file("msg.json") + node, 0, "\"trace\""},
        {"send " + dir.file("msg.json") + " --wait 5" + node, 0, "\"ended\""},
        {"send " + dir.file("array.json") + node, 1, "expected a JSON object"},
        {"send " + dir.file("text.txt") + node, 1, "not valid JSON"},
        {"send " + dir.file("missing.json") + node, 1, "cannot be read"},
        {"send" + node, 2, "FILE is required"},
        {"store" + node, 2, "A subcommand is required"},
        {"store get 4112,3" + node, 2, "KEY is required"},
        {"store get 4112,3 =x" + node, 2, "expected FIELD=VALUE"},
        {"store get 4112,3 zz" + node, 1, "uuid: expected 64 hex digits"},
        {"store list NOPE" + node, 1, "unknown kind 'NOPE'"},
        {"store put " + dir.file("put_array.json") + node, 1, "item 0"},
        {"store put " + dir.file("text.txt") + node, 1, "not valid JSON"},
        {"hash-password pw", 0, "$argon2id$v=19$m=19456,t=2,p=1$"},
        {"hash-password pw --memory-kib 64 --time-cost 1", 0, "$argon2id$v=19$m=64,t=1,p=1$"},
        {"hash-password pw --memory-kib 4", 2, "--memory-kib"},
    };
    for (const Case &c : cases) {
        // No case expects -2, so a run that leaves `rc` unset cannot pass by chance.
        int rc = -2;
        std::string out = run(ctl + " " + c.args, &rc);
        EXPECT_EQ(rc, c.rc) << c.args << ":\n" << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << c.args << ":\n" << out;
    }
    // The module's work is not tied to the return of trustbusctl: one send did not wait for the
    // road to end. So the text is waited for and not read once.
    EXPECT_TRUE(cluster.wait_for_text("server", "stdout.log", "store_writer: stored from-file"));
}

TEST_F(FailsafeTest, ASecondInstanceIsRefusedNamingThePidOfTheFirst) {
    start_server();
    int rc = -2;
    // The daemon runs in the foreground here. If it wrongly started, `timeout` would end it after
    // 20 seconds with code 124, so the check for 1 fails and the test does not hang.
    std::string out =
        run("timeout 20 " + bin("trustbusd") + " --config " + cluster.node("server").config, &rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("already runs on " + server_dir()), std::string::npos) << out;
    EXPECT_NE(out.find("pid " + std::to_string(cluster.node("server").pid)), std::string::npos)
        << out;
    // The first keeps its socket and answers.
    EXPECT_TRUE(std::filesystem::exists(server_dir() + "/control.sock"));
    // The refused instance must not have harmed the first one: a socket file can still exist with
    // nobody behind it, so the node is also asked for its status.
    EXPECT_EQ(cluster.ctl_json("server", "status").value("node", ""), "server");
}

TEST_F(FailsafeTest, OnlyASocketIsRemovedAtTheControlPath) {
    cluster.add("server", true);
    cluster.configure({}, {{"server", {"store_writer"}}}, {}, kRoutes, {{"server", {"server"}}});
    std::string path = server_dir() + "/control.sock";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the daemon looks at the path.
    std::ofstream(path) << "the operator's notes";
    int rc = -2;
    std::string out =
        run("timeout 20 " + bin("trustbusd") + " --config " + cluster.node("server").config, &rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("is not a socket; not removed"), std::string::npos) << out;
    EXPECT_EQ(read_file(path), "the operator's notes");
}

TEST_F(FailsafeTest, AMissingKeyRefusesTheStartAndSaysToRunKeygen) {
    cluster.add("server", true);
    cluster.configure({}, {{"server", {"store_writer"}}}, {}, kRoutes, {{"server", {"server"}}});
    // The key goes last, after add and configure, so no later step of the set-up can put one back.
    std::filesystem::remove(server_dir() + "/node.key");
    int rc = -2;
    std::string out =
        run("timeout 20 " + bin("trustbusd") + " --config " + cluster.node("server").config, &rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("no node key at " + server_dir() + "/node.key"), std::string::npos) << out;
    EXPECT_NE(out.find("run `trustbusd keygen --config"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(server_dir() + "/node.key"))
        << "no new identity is made silently";
}

TEST_F(FailsafeTest, ModuleParaAndPasswordHashesAreCheckedAtInit) {
    std::string verifier = std::string(TB_PEER_MODULE_DIR) + "/libquote_verifier.so";
    std::string files = std::string(TB_PEER_MODULE_DIR) + "/libfile_service.so";
    // `para` is pasted in as raw JSON, not quoted, so a case can pass a wrong type: {"rot":
    // "files"} becomes "para": {"rot": "files"}. Name and library are not escaped and must hold no
    // quotes or backslashes.
    auto module = [](const std::string &name, const std::string &lib, const std::string &para) {
        return R"({"modules": [{"name": ")" + name + R"(", "library": ")" + lib + R"(", "para": )" +
               para + "}]}";
    };
    // The module cases pass a bad value or a misspelt field name. The last one has an empty para
    // and puts the fault in a seeded account instead; a null `seed` means no records.
    struct Case {
        std::string extra;
        const char *seed;
        const char *line;  // in the error log
    } cases[] = {
        {module("quote_verifier", verifier, R"({"nonce_lifetime_s": "x"})"), nullptr,
         "quote_verifier: para field 'nonce_lifetime_s': \"x\": expected an integer from 1 to "
         "86400"},
        {module("quote_verifier", verifier, R"({"nonce_lifetime_s": -5})"), nullptr,
         "quote_verifier: para field 'nonce_lifetime_s': -5: expected an integer"},
        {module("quote_verifier", verifier, R"({"nonce_lifetme_s": 5})"), nullptr,
         "quote_verifier: para field 'nonce_lifetme_s': unknown field (did you mean "
         "'nonce_lifetime_s'?)"},
        {module("file_service", files, R"({"rot": "files"})"), nullptr,
         "file_service: para field 'rot': unknown field (did you mean 'root'?)"},
        {module("signon_verifier", std::string(TB_MODULE_DIR) + "/libsignon_verifier.so", "{}"),
         R"([{"type": 4112, "subtype": 3, "records": [{"user_name": "eve", "passwd": "$pbkdf2-sha256$10x$00$11"}]}])",
         "account eve: field 'passwd': malformed password hash"},
    };
    for (const Case &c : cases) {
        // A folder and cluster for each case keep the error logs apart, so a line left by an
        // earlier case cannot satisfy a later one.
        TempDir case_dir;
        Cluster one{case_dir};
        one.add("server", true);
        std::map<std::string, std::vector<std::string>> seeds;
        if (c.seed) seeds["server"] = {c.seed};
        one.configure({}, {}, seeds, R"({"routes": []})", {}, {{"server", c.extra}});
        int rc = -2;
        std::string out =
            run("timeout 20 " + bin("trustbusd") + " --config " + one.node("server").config, &rc);
        EXPECT_EQ(rc, 1) << c.extra << ":\n" << out;
        // The two outputs are checked for different things: what the program prints gives the code
        // the module's init returned, the error log gives the reason.
        EXPECT_NE(out.find("_init returned -22"), std::string::npos) << out;
        EXPECT_NE(one.file("server", "error.log").find(c.line), std::string::npos)
            << c.extra << ":\n"
            << one.file("server", "error.log");
    }
}

TEST_F(FailsafeTest, SigtermCountsTheFramesThatCouldNotGoToADownPeer) {
    cluster.add("server", true);
    cluster.add("client", false);
    cluster.configure({{"server", {"client"}}, {"client", {"server"}}},
                      {{"server", {"store_writer"}}}, {}, kRoutes,
                      {{"server", {"server"}}, {"client", {"client"}}});
    cluster.start("client");  // the server is not up: the commands wait in its queue
    // The wait is 0 because no answer can come without a server; "ok" says only that the client
    // took the command. Each put makes one frame for the server, hence the 3 in the line expected
    // below.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(
            cluster.command("client", "put", "queued" + std::to_string(i), 0).value("ok", false),
            true);
    EXPECT_GE(cluster.stop("client"), 0);
    // The log is read after the stop, since the line is about what was left at that moment.
    EXPECT_NE(cluster.file("client", "error.log")
                  .find("stopping: 3 frames for peer server could not be sent"),
              std::string::npos)
        << cluster.file("client", "error.log");
}

TEST_F(FailsafeTest, SigtermSendsWhatIsQueuedToAConnectedPeerOrCountsIt) {
    cluster.add("server", true);
    cluster.add("client", false);
    cluster.configure({{"server", {"client"}}, {"client", {"server"}}},
                      {{"server", {"store_writer"}}}, {}, kRoutes,
                      {{"server", {"server"}}, {"client", {"client"}}});
    cluster.start("server");
    cluster.start("client");
    ASSERT_TRUE(cluster.wait_connected("client", "server"));
    constexpr int kSent = 40;
    int rc = -2;
    // The shell starts 40 trustbusctl processes side by side, storing burst1 to burst40. The
    // closing `wait` returns once all have exited, so the client is stopped just after the burst,
    // while frames may still be queued.
    run("for i in $(seq " + std::to_string(kSent) + "); do " + bin("trustbusctl") + " --node " +
            cluster.node("client").dir + " cmd put burst$i >/dev/null & done; wait",
        &rc);
    EXPECT_GE(cluster.stop("client"), 0);
    // Every frame either reached the server or is counted in the client's stopping line.
    std::string log = cluster.file("client", "error.log");
    // Without a stopping line nothing was left over, so the count stays 0.
    size_t unsent = 0;
    // "stopping: " is 10 characters long, and stoul reads digits up to the next space: "stopping:
    // 3 frames" gives 3.
    if (size_t at = log.find("stopping: "); at != std::string::npos)
        unsent = std::stoul(log.substr(at + 10));
    auto stored = [&] {
        return count_of(cluster.file("server", "stdout.log"), "store_writer: stored burst");
    };
    // The server may still be working through frames after the client is gone. The log is read
    // again on each turn, at most 1000 times with 10 ms between, and the loop ends early once the
    // sum reaches 40.
    for (int i = 0; i < 1000 && stored() + unsent < size_t(kSent); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Equality catches both faults: 36 stored and 3 unsent means a frame was lost without a word,
    // 38 and 3 means one was counted as unsent though it arrived.
    EXPECT_EQ(stored() + unsent, size_t(kSent)) << log;
}

// A client stopped while its server is frozen (SIGSTOP): the connection stays up, the
// requests go into the socket and nothing answers. Every frame of the road that comes back
// is counted in the stopping line, as not sent or as not answered, with its route named,
// and a waiter hears that the node stopped (exit code 8), neither success nor silence.
TEST_F(FailsafeTest, SigtermCountsWhatAFrozenServerNeverAnsweredAndTellsTheWaiter) {
    // The middle step is on the server, so a ping begun on the client cannot end while the server
    // is frozen.
    const std::string routes = routes_file({R"({"name": "ping", "start": {"from": "ctl", "kind": [576, 4], "cmd": "ping"},
        "steps": [{"module": "relay", "node": "client"}, {"module": "relay", "node": "server"},
                  {"module": "relay", "node": "client"}]})"});
    cluster.add("server", true);
    cluster.add("client", false);
    cluster.configure({{"server", {"client"}}, {"client", {"server"}}},
                      {{"server", {"relay"}}, {"client", {"relay"}}}, {}, routes,
                      {{"server", {"server"}}, {"client", {"client"}}});
    cluster.start("server");
    cluster.start("client");
    ASSERT_TRUE(cluster.wait_connected("client", "server"));
    ASSERT_TRUE(cluster.command("client", "ping", "").contains("ended"));  // the road works
    auto relay = [&](const char *counter) {
        return cluster.ctl_json("client", "metrics")["metrics"]["modules"]["relay"].value(counter, 0);
    };
    // The ping that proved the road has already moved this counter, so the later check compares
    // against this value and not against zero.
    const int sent_before = relay("sent");

    ASSERT_EQ(kill(cluster.node("server").pid, SIGSTOP), 0);
    // kill() returns before the stop has reached every thread. One still running could answer a
    // request, and the total at the end would come out short.
    ASSERT_TRUE(wait_until([&] { return all_threads_stopped(cluster.node("server").pid); }));
    // Enough requests to fill the socket's buffers, so that some may stay queued on the client.
    constexpr int kSent = 3000;
    {
        ControlLine line(cluster.node("client").dir + "/control.sock");
        ASSERT_TRUE(line.connected());
        // No "wait_ms" is given, so each line is answered with its trace at once and the loop does
        // not wait for the frozen server.
        for (int i = 0; i < kSent; i++)
            ASSERT_NE(line.ask(R"({"op": "cmd", "name": "ping", "value": ""})").find("\"trace\""), std::string::npos);
    }
    int waiter_rc = -2;
    std::string waiter_out;
    // The thread writes `waiter_rc` and `waiter_out`, so they may be read only after the join. The
    // waiter would wait up to 60 seconds; stopping the client is what ends it sooner.
    std::thread waiter([&] { waiter_out = cluster.ctl("client", "cmd ping --wait 60 2>&1", &waiter_rc); });
    // Every request has left the client's relay for the network, the waiter's too.
    EXPECT_TRUE(wait_until([&] { return relay("sent") == sent_before + kSent + 1; })) << relay("sent");
    EXPECT_GE(cluster.stop("client"), 0);
    waiter.join();
    // Continued only after the client has stopped, so no late answer changes the counts. A process
    // left stopped would not act on a SIGTERM when the cluster is taken down.
    kill(cluster.node("server").pid, SIGCONT);

    EXPECT_EQ(waiter_rc, 8) << waiter_out;
    // Either wording is right: it depends on whether the waiter's own message had gone into the
    // socket or was still queued when the client stopped.
    EXPECT_TRUE(std::regex_search(waiter_out, std::regex("trustbusctl: stopped: the node stopped before (peer server "
                                                         "answered|its message was sent to peer server) \\(route ping\\)")))
        << waiter_out;
    // One line counts what could not be sent, one what went and was not answered.
    std::string log = cluster.file("client", "error.log");
    std::smatch unsent, unanswered;
    // This line may be missing, if the socket took every frame; the unanswered line below must be
    // there.
    bool some_unsent = std::regex_search(log, unsent, std::regex("stopping: (\\d+) frames? for peer server could not be sent\n"));
    ASSERT_TRUE(std::regex_search(log, unanswered,
                                  std::regex("stopping: (\\d+) frames? written to peer server (were|was) not "
                                             "answered \\(route ping: (\\d+)\\)\n")))
        << log;
    // Group 1 is the total and group 3 the share of route ping; group 2 is only "were" or "was".
    // Ping is the only route in use, so the two numbers agree.
    EXPECT_EQ(unanswered[1], unanswered[3]) << log;
    // The sum is the 3000 pings plus the waiter's: 1200 unsent and 1801 unanswered make 3001. The
    // first ping was answered and is in neither count.
    EXPECT_EQ((some_unsent ? std::stoul(unsent[1]) : 0) + std::stoul(unanswered[1]), size_t(kSent + 1)) << log;
}

TEST_F(FailsafeTest, SighupReopensTheLogsAndTheNodeRunsOn) {
    start_server();
    std::string log = server_dir() + "/error.log";
    std::filesystem::rename(log, log + ".1");  // as logrotate does
    ASSERT_EQ(kill(cluster.node("server").pid, SIGHUP), 0);
    // An open file follows its rename, so a node that had not reopened its log would write this
    // line to error.log.1. Finding it under the old name shows that a new file was opened.
    EXPECT_TRUE(cluster.wait_for_text("server", "error.log", "SIGHUP: log files opened again"));
    EXPECT_EQ(cluster.ctl_json("server", "status").value("node", ""), "server");
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs; an exit, which is what SIGHUP
    // causes by default, would give its pid.
    EXPECT_EQ(waitpid(cluster.node("server").pid, &status, WNOHANG), 0) << "still running";
}

TEST_F(FailsafeTest, TheNodesFilesAreTheOwnersOnly) {
    start_server();
    for (const char *f :
         {"node.key", "node.key.crt", "audit.log", "error.log", "control.sock", "trustbusd.lock"}) {
        struct stat st {};
        // This must be an ASSERT: `st` starts zeroed, so a missing file would otherwise pass the
        // mode check below.
        ASSERT_EQ(stat((server_dir() + "/" + f).c_str(), &st), 0) << f;
        // The mask 077 keeps the bits of group and others: 0600 leaves 0 and passes, 0640 leaves
        // 040 and fails.
        EXPECT_EQ(st.st_mode & 077, 0u)
            << f << " is readable by others: " << std::oct << (st.st_mode & 0777);
    }
}
