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
    // `target`: "stdout", "stderr", "none" or a file path (appended to, made owner-only).
    void open(LogStream s, const std::string &target);
    // Opens the log files again under their names, so that a rotated log is let go of
    // (SIGHUP). A file that cannot be opened keeps the old one and says so on the other stream.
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
        std::string path;  // of an owned file
    };
    Sink sinks_[2];
    mutable std::mutex mu_;
    std::deque<std::string> kept_[2];
};

// Creates (owner-only, 0600) or opens `path` for writing, appended to or truncated; null with
// errno on failure. Every file the node makes goes through here.
FILE *open_private_file(const std::string &path, bool append);

// The process's fallback when no node runs.
Logger &default_logger();

}  // namespace tb
