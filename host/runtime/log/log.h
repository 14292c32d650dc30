// Audit and error lines with a time stamp, to the streams the node configuration names.
#pragma once

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tb {

enum class LogStream { Audit, Error };

class Logger {
public:
    // `target`: "stdout", "stderr", "none" or a file path (appended to).
    void open(LogStream s, const std::string &target);
    // Opens the log files again by name (SIGHUP, after they were rotated). A file that cannot
    // be opened keeps its old stream, with an error line saying so. Safe from any thread.
    void reopen();
    ~Logger();

    void write(LogStream s, const std::string &text);
    // Runtime's own notices (dropped messages, refused frames) go to the error stream,
    // marked as the host's.
    void host_notice(const std::string &text) { write(LogStream::Error, "trustbus: " + text); }

    // The latest lines of each stream, kept in memory for the embedding API and tools.
    std::vector<std::string> captured(LogStream s) const;
    static constexpr size_t kKeptLines = 10000;

private:
    struct Sink {
        FILE *file = stderr;
        bool owned = false;
        std::string path;  // the file's name, when owned
    };
    Sink sinks_[2];
    mutable std::mutex mu_;
    std::deque<std::string> kept_[2];
};

// The process's fallback when no node runs.
Logger &default_logger();

}  // namespace tb
