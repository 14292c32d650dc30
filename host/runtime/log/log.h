// Audit and error lines with a time stamp, to the streams the node configuration names.
#pragma once

#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/audit_journal.h"

namespace tb {

enum class LogStream { Audit, Error };
enum class LogFormat { Text, Json };

class Logger {
public:
    // `target`: "stdout", "stderr", "none", "journal" (systemd's journal, where the host is
    // built with libsystemd) or a file path (appended to, made owner-only). "stderr" is the
    // journal too when systemd connected standard error to it (JOURNAL_STREAM).
    void open(LogStream s, const std::string &target);
    // Text lines "TIME LEVEL MODULE: TEXT", or JSON lines {"time", "level", "module", "text"}.
    // Called before the node starts.
    void set_format(LogFormat f) { format_ = f; }
    LogFormat format() const { return format_; }
    // Opens the log files again under their names, so that a rotated log is let go of
    // (SIGHUP). A file that cannot be opened keeps the old one and says so on the other stream.
    void reopen();
    ~Logger();

    // A line from the calling module (its thread's module, else "host").
    void write(LogStream s, const std::string &text);
    // One structured audit event (docs/operator.md, "Audit events"): `fields` holds "event",
    // "outcome" and what it concerns ("node", "user", "object", ...); the time, level and
    // module are added. JSON lines in the json format, "key=value" words otherwise.
    void event(const std::string &module, nlohmann::json fields);
    // Runtime's own notices (dropped messages, refused frames) go to the error stream,
    // marked as the host's.
    void host_notice(const std::string &text) { write(LogStream::Error, "trustbus: " + text); }

    // The latest lines of each stream, kept in memory for the embedding API and tools.
    std::vector<std::string> captured(LogStream s) const;
    // The latest audit events, each with its "time", "level" and "module".
    std::vector<nlohmann::json> captured_events() const;
    static constexpr size_t kKeptLines = 10000;
    // Every audit line and event, numbered, for readers that follow them (tb_audit_read).
    AuditJournal &journal() { return journal_; }

private:
    void emit(LogStream s, const std::string &level, const std::string &module, const std::string &text,
              const nlohmann::json *fields);
    void publish_crash_target() const;
    struct Sink {
        FILE *file = stderr;
        bool journal = false;
        bool owned = false;
        std::string path;  // of an owned file
    };
    Sink sinks_[2];
    LogFormat format_ = LogFormat::Text;
    mutable std::mutex mu_;
    std::deque<std::string> kept_[2];
    std::deque<nlohmann::json> kept_events_;
    AuditJournal journal_;
};

// Creates (owner-only, 0600) or opens `path` for writing, appended to or truncated; null with
// errno on failure. Every file the node makes goes through here.
FILE *open_private_file(const std::string &path, bool append);

// Puts the time and the writing module's name before every line of standard output (the
// modules' printf lines), line-buffered: "TIME MODULE: TEXT", the text untouched. Call once,
// before any module runs; false when the C library refuses.
bool stamp_standard_output();

// The process's fallback when no node runs.
Logger &default_logger();

// Names the module whose lines the calling thread writes from here on (its own thread, or one
// acting for it); null: the host's. `module` must outlive the thread's writing.
void name_writing_thread(const std::string *module);

// print_bin_data: `len` bytes of `data` in hex to standard output, `width` to a line.
void bin_dump(const void *data, int len, int width);

}  // namespace tb
