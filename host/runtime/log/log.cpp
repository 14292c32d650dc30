#include "log/log.h"

#include <cstdarg>
#include <ctime>
#include <sys/time.h>

#include <trustbus/host.h>

#include "formats/format.h"
#include "loading/node.h"

namespace tb {

namespace {
FILE *open_log_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "a");
    if (f) setvbuf(f, nullptr, _IOLBF, 0);
    return f;
}
}  // namespace

void Logger::open(LogStream s, const std::string &target) {
    Sink &sink = sinks_[int(s)];
    if (sink.owned && sink.file) fclose(sink.file);
    sink = Sink{};
    if (target == "stdout") sink.file = stdout;
    else if (target == "stderr") sink.file = stderr;
    else if (target == "none") sink.file = nullptr;
    else {
        sink.file = open_log_file(target);
        if (!sink.file) throw ConfigError(target + ": log file cannot be opened for appending");
        sink.owned = true;
        sink.path = target;
    }
}

void Logger::reopen() {
    std::vector<std::string> failed;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (Sink &sink : sinks_) {
            if (!sink.owned) continue;
            FILE *fresh = open_log_file(sink.path);
            if (!fresh) {
                failed.push_back(sink.path);
                continue;
            }
            fclose(sink.file);
            sink.file = fresh;
        }
    }
    for (const std::string &path : failed)
        host_notice(path + ": log file cannot be opened again; still writing to the old one");
}

Logger::~Logger() {
    for (Sink &s : sinks_)
        if (s.owned && s.file) fclose(s.file);
}

void Logger::write(LogStream s, const std::string &text) {
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, long(tv.tv_usec / 1000));
    std::lock_guard<std::mutex> lock(mu_);
    auto &kept = kept_[int(s)];
    kept.push_back(text);
    if (kept.size() > kKeptLines) kept.pop_front();
    FILE *f = sinks_[int(s)].file;
    if (f) fprintf(f, "%s %s %s\n", stamp, s == LogStream::Audit ? "AUDIT" : "ERROR", line.c_str());
}

std::vector<std::string> Logger::captured(LogStream s) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<std::string>(kept_[int(s)].begin(), kept_[int(s)].end());
}

Logger &default_logger() {
    static Logger logger;
    return logger;
}

namespace {

void vlog(LogStream s, const char *fmt, va_list ap) {
    if (!fmt) return;
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    std::string text(size_t(n), '\0');
    vsnprintf(text.data(), size_t(n) + 1, fmt, ap);
    Node *node = current_node();
    (node ? node->log() : default_logger()).write(s, text);
}

}  // namespace
}  // namespace tb

extern "C" void print_velkaudit(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tb::vlog(tb::LogStream::Audit, fmt, ap);
    va_end(ap);
}

extern "C" void print_velkerr(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tb::vlog(tb::LogStream::Error, fmt, ap);
    va_end(ap);
}

extern "C" void print_bin_data(const void *data, int len, int width) {
    if (!data || len <= 0) return;
    if (width <= 0) width = 16;
    auto p = static_cast<const unsigned char *>(data);
    std::string out;
    char hex[4];
    for (int i = 0; i < len; i++) {
        snprintf(hex, sizeof hex, "%02x", p[i]);
        out += hex;
        out += (i % width == width - 1 || i == len - 1) ? '\n' : ' ';
    }
    fwrite(out.data(), 1, out.size(), stdout);
}
