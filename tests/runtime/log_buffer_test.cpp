// The log's lines as its own thread writes them: the same lines as a writer's own thread
// writes, every one, in the order written by each thread and after what caused them, a full
// buffer counted and nothing dropped, and a reopened file taking the lines written after.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "test_node.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// A line with its time stamp, the one thing two writings of it differ in, blanked.
std::string without_time(const std::string &line) {
    // The pattern is compiled once, at the first call, and kept. It needs the exact shape: a T,
    // three digits of milliseconds and a final Z. A stamp in any other shape would stay in the
    // line and make two writings of it differ.
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    return std::regex_replace(line, stamp, "TIME");
}

// Writes the same mix of lines and events, with fields that need quoting.
void write_mix(tb::Logger &log) {
    log.write(tb::LogStream::Audit, "user alice login succeed!\n");
    log.host_line("notice", "a notice");
    // The name holds a space and the JSON detail holds escaped quotes, so both formats have
    // something to quote here; the next call covers a null name and empty details.
    log.event("signon_verifier", "signon", "wrong_password", "al ice", R"({"from": "node \"x\"", "tries": 3})", "server");
    log.event("object_gate", "access", "passed", nullptr, "", "server");
    log.event("host", json{{"event", "peer"}, {"outcome", "connected"}, {"object", "client-1"}, {"node", "server"}});
    log.write(tb::LogStream::Error, std::string(2000, 'x'));  // longer than a buffer's slot
}

// Each line of `file` that has `"n":`: its writer's "who" and its number.
std::vector<std::pair<int, int>> numbered(const std::string &file) {
    std::vector<std::pair<int, int>> out;
    for (const std::string &line : lines_of(read_file(file))) {
        // With exceptions off, a line that isn't JSON parses to a discarded value, which is no
        // object and is skipped. A line that has "n" must also have an integer "who", or get<int>
        // throws.
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("n")) out.emplace_back(j["who"].get<int>(), j["n"].get<int>());
    }
    return out;
}

// The tests pass this as an event's details and read "who" and "n" back at the top level of the
// line, which is why they set the Json format.
std::string fields_of(int who, int n) { return json{{"who", who}, {"n", n}}.dump(); }

}  // namespace

TEST(LogBuffers, TheLogsThreadWritesTheSameLinesAsTheWritersOwn) {
    for (tb::LogFormat format : {tb::LogFormat::Text, tb::LogFormat::Json}) {
        SCOPED_TRACE(format == tb::LogFormat::Json ? "json" : "text");
        TempDir dir;
        std::string written[2];
        // The bool is also the index into `written`: 0 holds what the calling thread wrote, 1 what
        // the log's thread wrote.
        for (bool buffered : {false, true}) {
            std::string audit = dir.file(std::string(buffered ? "b" : "d") + "-audit.log");
            std::string error = dir.file(std::string(buffered ? "b" : "d") + "-error.log");
            {
                // The logger's scope ends before the files are read, so lines still waiting in a
                // buffer have been written by then.
                tb::Logger log;
                log.set_format(format);
                log.open(tb::LogStream::Audit, audit);
                log.open(tb::LogStream::Error, error);
                if (buffered) log.start_writer();
                write_mix(log);
                // Read right after the calls, with the writer perhaps still busy, so the counts
                // can't wait for the lines to reach the file. The keys join kind and outcome, and
                // the plain lines add none.
                EXPECT_EQ(log.event_counts(), (std::map<std::string, uint64_t>{
                                                  {"signon wrong_password", 1}, {"access passed", 1}, {"peer connected", 1}}));
            }
            written[buffered] = without_time(read_file(audit)) + "--\n" + without_time(read_file(error));
        }
        EXPECT_EQ(written[1], written[0]);
        // Six calls in write_mix give one line each, and the "--" separator makes seven. This also
        // catches both runs losing the same line, which the comparison above would miss.
        EXPECT_EQ(lines_of(written[0]).size(), 7u) << written[0];
    }
}

TEST(LogBuffers, EveryLineIsWrittenInItsThreadsOrderAndAfterWhatCausedIt) {
    TempDir dir;
    constexpr int kThreads = 6, kEach = 3000, kRounds = 300;
    {
        tb::Logger log;
        log.set_format(tb::LogFormat::Json);
        log.open(tb::LogStream::Audit, dir.file("audit.log"));
        log.open(tb::LogStream::Error, dir.file("error.log"));
        // A small size, so that six busy threads are likely to fill the buffers and the order is
        // tested under that pressure too.
        log.start_writer(64);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kEach; i++) log.event("probe", "probe", "written", nullptr, fields_of(t, i), "n1");
            });
        // Two threads taking turns, each writing only once the other's line is written: the
        // file alternates.
        std::atomic<int> turn{0};
        auto player = [&](int who) {
            for (int i = 0; i < kRounds; i++) {
                while (turn.load() % 2 != who - 100) std::this_thread::yield();
                log.event("probe", "probe", "written", nullptr, fields_of(who, i), "n1");
                // The turn passes only after event() has returned, so the other player's next line
                // is caused by this one and must come later in the file.
                turn.fetch_add(1);
            }
        };
        threads.emplace_back(player, 100);
        threads.emplace_back(player, 101);
        // The threads hold references to the log and to `turn`, so they must be joined before this
        // scope destroys either.
        for (auto &t : threads) t.join();
    }
    auto lines = numbered(dir.file("audit.log"));
    // 6 * 3000 + 2 * 300 = 18600 lines. Together with the numbering check below, this rules out
    // both lost and repeated lines.
    ASSERT_EQ(lines.size(), size_t(kThreads * kEach + 2 * kRounds));
    std::map<int, int> next;
    // Starting at 101 makes the first player line seen have to be 100's, as turn 0 is.
    int last_player = 101;
    for (auto [who, n] : lines) {
        // A writer's entry in the map starts at 0, so its lines must read 0, 1, 2 and so on,
        // however the other writers' lines fall between them.
        EXPECT_EQ(n, next[who]++) << "writer " << who;
        if (who >= 100) {
            EXPECT_NE(who, last_player) << "round " << n;
            last_player = who;
        }
    }
}

TEST(LogBuffers, AFullBufferIsWrittenByItsWriterCountedAndSaid) {
    TempDir dir;
    constexpr int kLines = 2000;
    uint64_t full = 0;
    {
        tb::Logger log;
        log.set_format(tb::LogFormat::Json);
        log.open(tb::LogStream::Audit, dir.file("audit.log"));
        log.open(tb::LogStream::Error, dir.file("error.log"));
        // A buffer this small can't keep up with 2000 lines written in a tight loop, so the full
        // case is reached.
        log.start_writer(2);
        for (int i = 0; i < kLines; i++) log.event("probe", "probe", "written", nullptr, fields_of(0, i), "n1");
        full = log.buffer_full_count();
    }
    EXPECT_GT(full, 0u);
    auto lines = numbered(dir.file("audit.log"));
    ASSERT_EQ(lines.size(), size_t(kLines));
    // Lines the caller wrote itself on a full buffer must still follow those it had buffered
    // earlier, so n equals the index throughout.
    for (int i = 0; i < kLines; i++) EXPECT_EQ(lines[size_t(i)].second, i);
    EXPECT_NE(read_file(dir.file("error.log")).find("a log buffer was full"), std::string::npos);
}

TEST(LogBuffers, AReopenedFileTakesTheLinesWrittenAfterTheReopen) {
    TempDir dir;
    std::string audit = dir.file("audit.log");
    {
        tb::Logger log;
        log.set_format(tb::LogFormat::Json);
        log.open(tb::LogStream::Audit, audit);
        log.open(tb::LogStream::Error, dir.file("error.log"));
        log.start_writer();
        for (int i = 0; i < 500; i++) log.event("probe", "probe", "written", nullptr, fields_of(0, i), "n1");
        // A rename leaves the open file in place under its new name, so the log goes on writing to
        // audit.log.1 until reopen().
        ASSERT_EQ(std::rename(audit.c_str(), dir.file("audit.log.1").c_str()), 0);
        // Some of the first 500 lines may still be buffered here. They belong to the old file, so
        // reopen() has to get them written before it switches.
        log.reopen();
        for (int i = 500; i < 1000; i++) log.event("probe", "probe", "written", nullptr, fields_of(0, i), "n1");
    }
    auto before = numbered(dir.file("audit.log.1")), after = numbered(audit);
    ASSERT_EQ(before.size(), 500u);
    ASSERT_EQ(after.size(), 500u);
    // The split falls exactly at the reopen: 499 ends the old file and 500 begins the new one.
    EXPECT_EQ(before.back().second, 499);
    EXPECT_EQ(after.front().second, 500);
}
