/*
 * Turns a line or audit event into an entry on the writing thread, then formats that entry and
 * sends it to a file, a standard stream or systemd's journal. LogBuffers sits between the two
 * halves: it calls back write_entry and batch_done, on the log's thread or on a writer's or
 * reader's own, with its drain lock held, so entries are formatted one at a time. mu_ covers the
 * writing to a sink, the kept lines and the counts, and is taken after the drain lock, never
 * before it. The rest stamps standard output with time and module, and prints bytes in hex.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <set>
#include <string_view>
#include <ctime>
#include <sys/time.h>

#ifdef TB_HAVE_JOURNAL
#include <systemd/sd-journal.h>
#endif
#include <trustbus/host.h>

#include "formats/format.h"
#include "log/crash_context.h"

namespace tb {

FILE *open_private_file(const std::string &path, bool append) {
    // The mode counts only when the file is created: one that exists keeps its permissions.
    // O_CLOEXEC keeps the descriptor out of programs the process executes.
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, append ? "a" : "w");
    if (!f) ::close(fd);
    return f;
}

namespace {

// Whether standard error is systemd's journal stream: JOURNAL_STREAM names its device and
// inode when systemd connected it (systemd.exec(5)).
bool stderr_is_the_journal() {
#ifdef TB_HAVE_JOURNAL
    const char *stream = getenv("JOURNAL_STREAM");
    struct stat st;
    unsigned long long dev = 0, ino = 0;
    // The variable is inherited by child processes, so it proves nothing by itself: if standard
    // error was redirected since, its device and inode differ from the pair named here, e.g.
    // "8:1234".
    if (!stream || sscanf(stream, "%llu:%llu", &dev, &ino) != 2 || fstat(STDERR_FILENO, &st) != 0) return false;
    return st.st_dev == dev && st.st_ino == ino;
#else
    return false;
#endif
}

}  // namespace

// Takes no lock while it replaces the sink, so nothing may be writing to this stream meanwhile.
// The old file is closed only if this logger opened it; stdout and stderr are left open. Throws
// ConfigError when the target cannot be used.
void Logger::open(LogStream s, const std::string &target) {
    Sink &sink = sinks_[int(s)];
    if (sink.owned && sink.file) fclose(sink.file);
    sink = Sink{};
    if (target == "stdout") sink.file = stdout;
    else if (target == "stderr") {
        sink.file = stderr;
        sink.journal = stderr_is_the_journal();  // under systemd: the same lines, with their fields
    }
    else if (target == "none") sink.file = nullptr;
    else if (target == "journal") {
#ifdef TB_HAVE_JOURNAL
        sink.file = stderr;  // where the lines go while the journal cannot be reached
        sink.journal = true;
#else
        throw ConfigError("journal: this host is built without libsystemd; log to a file or stderr");
#endif
    } else {
        sink.file = open_private_file(target, true);
        if (!sink.file)
            throw ConfigError(target +
                              ": log file cannot be opened for appending: " + strerror(errno));
        setvbuf(sink.file, nullptr, _IOFBF, 0);  // flushed after each batch
        sink.owned = true;
        sink.path = target;
    }
    if (s == LogStream::Error) publish_crash_target();
}

// A crash report goes where the error lines go: a file, standard output or error; for the
// journal or none, standard error (the journal's stream under systemd).
void Logger::publish_crash_target() const {
    const Sink &sink = sinks_[int(LogStream::Error)];
    // The JSON flag is off for the journal, whose lines take a priority prefix instead. format_ is
    // read at this moment and set_format does not publish it, so the format is to be set before
    // the error stream is opened.
    if (sink.journal) set_crash_target(STDERR_FILENO, false, true);
    else set_crash_target(sink.file ? fileno(sink.file) : STDERR_FILENO, format_ == LogFormat::Json, false);
}

// Each new file is opened before its old one is closed, so a failure leaves the sink as it was.
// Failures are collected and told after mu_ is released: a notice may be written on this very
// thread, through emit, which takes mu_ itself.
void Logger::reopen() {
    buffers_.drain();  // what was written before goes to the old file
    std::vector<std::string> failed;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (Sink &sink : sinks_) {
            if (!sink.owned) continue;
            FILE *fresh = open_private_file(sink.path, true);
            if (!fresh) {
                failed.push_back(sink.path + ": " + strerror(errno));
                continue;
            }
            setvbuf(fresh, nullptr, _IOFBF, 0);
            FILE *old = sink.file;
            sink.file = fresh;
            // Before the fclose: otherwise a crash in between would write its report to a closed
            // descriptor, or to another file that had been given the same number.
            if (&sink == &sinks_[int(LogStream::Error)]) publish_crash_target();
            fclose(old);
        }
    }
    for (const std::string &f : failed)
        host_notice("log file cannot be opened again, keeping the old one: " + f);
}

// The files close last, since the drain still writes through them. stop() returns at once if the
// log's thread was not started; drain() then covers that case.
Logger::~Logger() {
    buffers_.stop();
    buffers_.drain();
    for (Sink &s : sinks_)
        if (s.owned && s.file) fclose(s.file);
}

namespace {

std::string time_stamp(const struct timespec &t) {
    struct tm tm;
    gmtime_r(&t.tv_sec, &tm);
    char stamp[64];
    // UTC, with the milliseconds cut off rather than rounded: 7900000 ns gives ".007". tm_year
    // counts from 1900 and tm_mon from 0.
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, long(t.tv_nsec / 1000000));
    return stamp;
}

struct timespec now() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

std::string time_stamp() { return time_stamp(now()); }

thread_local const std::string *t_writer = nullptr;

std::string_view calling_module() { return t_writer ? std::string_view(*t_writer) : std::string_view("host"); }

// "key=value" words of an event's fields, a value with spaces or quotes quoted as JSON.
std::string event_words(const nlohmann::json &fields) {
    std::string out;
    for (const auto &[key, value] : fields.items()) {
        std::string v = value.is_string() ? value.get<std::string>() : value.dump();
        // An empty value is quoted too, so that its key is not left with nothing after the "=".
        // For example {"n": 3, "object": "a b"} becomes: n=3 object="a b".
        bool plain = !v.empty() && v.find_first_of(" \"=\t\n") == std::string::npos;
        out += (out.empty() ? "" : " ") + key + "=" +
               (plain ? v : nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return out;
}

LogEntry entry_now(LogEntry::Kind kind, LogStream s, const char *level, std::string_view module) {
    LogEntry e;
    e.kind = kind;
    e.stream = uint8_t(s);
    std::memcpy(e.level, level, std::min(strlen(level), sizeof e.level - 1));  // "warning" and shorter
    e.time = now();
    e.module = module;
    return e;
}

}  // namespace

void Logger::write(LogStream s, const std::string &text) { write_at(s, s == LogStream::Audit ? "info" : "error", text); }

// The entry only views `text` and the module's name. That is enough because put() either copies
// them into the thread's buffer or has the entry written before it returns.
void Logger::write_at(LogStream s, const char *level, const std::string &text) {
    LogEntry e = entry_now(LogEntry::Line, s, level, calling_module());
    e.part[0] = text;
    buffers_.put(e);
}

void Logger::event(const std::string &module, const nlohmann::json &fields) {
    LogEntry e = entry_now(LogEntry::Event, LogStream::Audit, "info", module);
    // Bytes that are not UTF-8 are replaced; by default dump() would throw on them. write_event
    // parses this text again, and takes event, outcome, user and node from it, as the other parts
    // stay empty.
    std::string text = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    e.part[0] = text;
    buffers_.put(e);
}

void Logger::event(std::string_view module, std::string_view event, std::string_view outcome, const char *user,
                   std::string_view fields_json, std::string_view node) {
    // The part numbers are an agreement with write_event: 0 fields, 1 event, 2 outcome, 3 user, 4
    // node. has_user tells a null user from an empty one, which is still written as a field.
    LogEntry e = entry_now(LogEntry::Event, LogStream::Audit, "info", module);
    e.part[0] = fields_json;
    e.part[1] = event;
    e.part[2] = outcome;
    e.has_user = user != nullptr;
    if (user) e.part[3] = user;
    e.part[4] = node;
    buffers_.put(e);
}

void Logger::write_entry(const LogEntry &e) {
    std::string stamp = time_stamp(e.time);
    if (e.kind == LogEntry::Line) write_line(e, stamp);
    else write_event(e, stamp);
}

// The printed line and the audit journal's lose their trailing newlines, while the copy kept for
// captured() holds the text as it was given. mu_ is taken only after emit, which locks it itself.
void Logger::write_line(const LogEntry &e, const std::string &stamp) {
    LogStream s = LogStream(e.stream);
    std::string_view text = e.part[0];
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::string module(e.module);
    std::string level(e.level);
    emit(s, level, module, stamp, line, nullptr);
    if (s == LogStream::Audit)
        journal_.append({{"time", stamp}, {"level", level}, {"module", module}, {"text", line}});
    std::lock_guard<std::mutex> lock(mu_);
    auto &kept = kept_[int(s)];
    kept.emplace_back(text);
    if (kept.size() > kKeptLines) kept.pop_front();
}

void Logger::write_event(const LogEntry &e, const std::string &stamp) {
    static const std::set<std::string> kWarnings = {"wrong_password", "unknown_user", "invalid", "no_access",
                                                    "refused", "unlabelled", "different", "rejected",
                                                    "disconnected", "held", "not_stored"};
    // Parsing with exceptions off yields a discarded value for bad text, which is no object and so
    // becomes an empty one: the event is still written with its other parts. A part that is not
    // empty replaces the field of the same name.
    nlohmann::json fields = e.part[0].empty() ? nlohmann::json::object()
                                              : nlohmann::json::parse(e.part[0], nullptr, false);
    if (!fields.is_object()) fields = nlohmann::json::object();  // checked as it was written
    if (!e.part[1].empty()) fields["event"] = e.part[1];
    if (!e.part[2].empty()) fields["outcome"] = e.part[2];
    if (e.has_user) fields["user"] = e.part[3];
    if (!e.part[4].empty()) fields["node"] = e.part[4];
    std::string outcome = fields.value("outcome", "");
    // The level follows from the outcome alone: "refused" gives "warning", while "success", or no
    // outcome, gives "info".
    std::string level = kWarnings.count(outcome) > 0 ? "warning" : "info";
    std::string module(e.module);
    emit(LogStream::Audit, level, module, stamp, event_words(fields), &fields);
    nlohmann::json kept{{"time", stamp}, {"level", level}, {"module", module}};
    kept.update(fields);
    // Appended before the move below, which empties `kept`.
    journal_.append(kept);
    std::lock_guard<std::mutex> lock(mu_);
    event_counts_[fields.value("event", "") + " " + outcome]++;
    kept_events_.push_back(std::move(kept));
    if (kept_events_.size() > kKeptLines) kept_events_.pop_front();
}

// Flushing once per batch spares a system call for each line. The lock ends before
// note_full_buffers, which takes mu_ again through write_line.
void Logger::batch_done() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (Sink &s : sinks_)
            if (s.file) fflush(s.file);
    }
    note_full_buffers();
}

// A full buffer costs its writer the formatting it was to be spared: said once in a while on
// the error stream, counted in the metrics.
void Logger::note_full_buffers() {
    uint64_t full = buffers_.full_count();
    if (full == full_noted_) return;
    struct timespec t = now();
    // The first time is told at once, later ones at least ten seconds apart, and the count carries
    // over: with 3 told, a total of 8 four seconds later is passed over, and a total of 10 after
    // twelve seconds is told as 7 more.
    if (full_noted_ && t.tv_sec - full_noted_at_.tv_sec < 10) return;
    uint64_t more = full - full_noted_;
    full_noted_ = full;
    full_noted_at_ = t;
    std::string text = "trustbus: a log buffer was full " + std::to_string(more) +
                       " times; those lines were written by their own threads, none lost (log_buffer_full in metrics)";
    LogEntry e = entry_now(LogEntry::Line, LogStream::Error, "warning", "host");
    e.part[0] = text;
    // Written directly, not through put(): batch_done runs with the drain lock held, and an entry
    // handed over from here would wait for that same lock. The batch is already flushed, hence the
    // flush of its own below.
    write_line(e, time_stamp(e.time));
    std::lock_guard<std::mutex> lock(mu_);
    if (sinks_[int(LogStream::Error)].file) fflush(sinks_[int(LogStream::Error)].file);
}

std::map<std::string, uint64_t> Logger::event_counts() {
    // Drains before locking, as the other readers do: the drain may write entries on this thread,
    // and emit would then lock mu_ a second time.
    buffers_.drain();
    std::lock_guard<std::mutex> lock(mu_);
    return event_counts_;
}

std::vector<nlohmann::json> Logger::captured_events() const {
    buffers_.drain();
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<nlohmann::json>(kept_events_.begin(), kept_events_.end());
}

// Formats outside the lock and holds mu_ for the sending. `fields` is null for a plain line; for
// an event, JSON takes the fields themselves and text takes their words.
void Logger::emit(LogStream s, const std::string &level, const std::string &module, const std::string &stamp,
                  const std::string &text, const nlohmann::json *fields) {
    std::string out;
    if (format_ == LogFormat::Json) {
        nlohmann::json j{{"time", stamp}, {"level", level}, {"module", module}};
        if (fields) j.update(*fields);
        else j["text"] = text;
        out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        std::string upper = level;
        for (char &c : upper) c = char(toupper(static_cast<unsigned char>(c)));
        out = stamp + " " + upper + " " + module + ": " + text;
    }
    std::lock_guard<std::mutex> lock(mu_);
    const Sink &sink = sinks_[int(s)];
#ifdef TB_HAVE_JOURNAL
    if (sink.journal) {
        // These are syslog's priorities: 3 error, 4 warning, 5 notice, 6 info. The journal gets
        // the text without stamp or level. When the send fails, the formatted line goes to the
        // sink's file instead.
        int priority = level == "error" ? 3 : level == "warning" ? 4 : level == "notice" ? 5 : 6;
        std::string event = fields ? fields->value("event", "") : "";
        std::string outcome = fields ? fields->value("outcome", "") : "";
        if (sd_journal_send("MESSAGE=%s: %s", module.c_str(), text.c_str(), "PRIORITY=%d", priority,
                        "SYSLOG_IDENTIFIER=trustbusd", "TRUSTBUS_MODULE=%s", module.c_str(),
                        "TRUSTBUS_EVENT=%s", event.c_str(), "TRUSTBUS_OUTCOME=%s", outcome.c_str(), nullptr) >= 0)
            return;
    }
#endif
    if (sink.file) fprintf(sink.file, "%s\n", out.c_str());
}

namespace {

// What reaches the stamped standard output: whole lines get their stamp; a line written in
// parts is stamped once, by the thread that began it. glibc holds the stream's lock across
// the write, so no two threads are in here at once.
struct StampedOutput {
    int fd;
    std::string partial;
};

// Sends on finished lines and holds the rest: "a\nb" writes the stamped "a" and keeps a stamped
// "b", which a later "c\n" completes as "bc" under its first stamp. It reports the full size even
// when the write fails, so the stream is not marked as failed.
ssize_t stamped_write(void *cookie, const char *data, size_t size) {
    auto *out = static_cast<StampedOutput *>(cookie);
    std::string text;
    size_t at = 0;
    while (at < size) {
        size_t nl = std::string_view(data + at, size - at).find('\n');
        size_t end = nl == std::string_view::npos ? size : at + nl + 1;
        if (out->partial.empty()) out->partial = time_stamp() + " " + std::string(calling_module()) + ": ";
        out->partial.append(data + at, end - at);
        if (out->partial.back() == '\n') {
            text += out->partial;
            out->partial.clear();
        }
        at = end;
    }
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(out->fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ssize_t(size);  // standard output is gone: the lines are lost, not the module
        done += size_t(n);
    }
    return ssize_t(size);
}

}  // namespace

bool stamp_standard_output() {
    // What was printed earlier goes out unstamped, ahead of the new stream. The cookie is static
    // because the stream uses it as long as it lives, and it writes to the descriptor, since
    // printing to stdout from there would come back to itself.
    fflush(stdout);
    static StampedOutput out{STDOUT_FILENO, {}};
    cookie_io_functions_t io{};
    io.write = stamped_write;
    FILE *f = fopencookie(&out, "w", io);
    if (!f) return false;
    setvbuf(f, nullptr, _IOLBF, 0);
    stdout = f;
    return true;
}

std::vector<std::string> Logger::captured(LogStream s) const {
    buffers_.drain();
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<std::string>(kept_[int(s)].begin(), kept_[int(s)].end());
}

void name_writing_thread(const std::string *module) { t_writer = module; }

Logger &default_logger() {
    static Logger logger;
    return logger;
}

}  // namespace tb

namespace tb {

void bin_dump(const void *data, int len, int width) {
    if (!data || len <= 0) return;
    if (width <= 0) width = 16;
    auto p = static_cast<const unsigned char *>(data);
    // The dump is built whole and written by one fwrite, so another thread's output cannot fall
    // between its rows. Five bytes at width 2 give rows of 2, 2 and 1, each ended by a newline; a
    // width of zero or less means 16.
    std::string out;
    char hex[4];
    for (int i = 0; i < len; i++) {
        snprintf(hex, sizeof hex, "%02x", p[i]);
        out += hex;
        out += (i % width == width - 1 || i == len - 1) ? '\n' : ' ';
    }
    fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace tb
