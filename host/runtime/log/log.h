// Audit and error lines with a time stamp, to the streams the node configuration names.
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/audit_journal.h"
#include "log/log_buffer.h"

namespace tb {

enum class LogStream { Audit, Error };
enum class LogFormat { Text, Json };

// Lines are written in two halves: the writing thread only copies a line's parts into its own
// buffer (LogBuffers); the log's thread, once started, formats and writes them, in the order
// they were written. Every reader below first takes in what was written before it asked.
class Logger : private LogSink {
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
    // Starts the log's own thread, which formats and writes the lines from here on (each
    // writing thread holding up to `slots` of them); before, lines are written on their
    // writer's thread. Stopping, or the destructor, writes what the buffers hold.
    void start_writer(size_t slots = LogBuffers::kDefaultSlots) { buffers_.start(slots); }
    void stop_writer() { buffers_.stop(); }
    // Writes, on the calling thread, what is still buffered: what a local client is answered
    // about is in the files before the answer. Costs two loads when nothing is.
    void settle() { buffers_.drain(); }

    // A line from the calling module (its thread's module, else "host").
    void write(LogStream s, const std::string &text);
    // One structured audit event (docs/operator.md, "Audit events"): `fields` holds "event",
    // "outcome" and what it concerns ("node", "user", "object", ...); the time, level and
    // module are added. JSON lines in the json format, "key=value" words otherwise.
    void event(const std::string &module, const nlohmann::json &fields);
    // The same from its parts, as a module writes it: `fields_json` is a JSON object's text
    // (or empty) that names none of event, outcome, user and node; `user` null: none.
    // The calling thread copies the parts and formats nothing.
    void event(std::string_view module, std::string_view event, std::string_view outcome, const char *user,
               std::string_view fields_json, std::string_view node);
    // How often each "event outcome" was written, e.g. {"signon success": 3}.
    std::map<std::string, uint64_t> event_counts();
    // How often a writing thread found its buffer full and wrote its lines itself.
    uint64_t buffer_full_count() const { return buffers_.full_count(); }
    // Runtime's own notices (dropped messages, refused frames) go to the error stream,
    // marked as the host's.
    void host_notice(const std::string &text) { write(LogStream::Error, "trustbus: " + text); }
    // The runtime's own lines at another level than "error", on the error stream: "notice" for
    // what went as it should (a link up, the logs reopened, the node started), "warning" for
    // what the operator should look at but does not stop the node.
    void host_line(const char *level, const std::string &text) { write_at(LogStream::Error, level, "trustbus: " + text); }

    // The latest lines of each stream, kept in memory for the embedding API and tools.
    std::vector<std::string> captured(LogStream s) const;
    // The latest audit events, each with its "time", "level" and "module".
    std::vector<nlohmann::json> captured_events() const;
    static constexpr size_t kKeptLines = 10000;
    // Every audit line and event, numbered, for readers that follow them (tb_audit_read).
    AuditJournal &journal() {
        buffers_.drain();
        return journal_;
    }

private:
    void write_at(LogStream s, const char *level, const std::string &text);
    void write_entry(const LogEntry &e) override;
    void batch_done() override;
    void write_line(const LogEntry &e, const std::string &stamp);
    void write_event(const LogEntry &e, const std::string &stamp);
    void note_full_buffers();
    void emit(LogStream s, const std::string &level, const std::string &module, const std::string &stamp,
              const std::string &text, const nlohmann::json *fields);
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
    std::map<std::string, uint64_t> event_counts_;
    uint64_t full_noted_ = 0;  // buffer_full_count when last said, and when
    struct timespec full_noted_at_ = {};
    AuditJournal journal_;
    mutable LogBuffers buffers_{*this};  // last: its thread ends before the rest goes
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
