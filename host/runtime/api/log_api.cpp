// Audit and error lines for modules: into the calling thread's node's logger.
#include <cstdarg>
#include <cstdio>
#include <string>

#include <trustbus/host.h>

#include "api/boundary.h"
#include "log/log.h"
#include "node/node.h"

namespace tb {
namespace {

void vlog(LogStream s, const char *fmt, va_list ap) {
    if (!fmt) return;
    va_list copy;
    // The measuring pass uses up the va_list it is given, so it works on a copy and leaves ap
    // fresh for the second vsnprintf.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    std::string text(size_t(n), '\0');
    // The size counts the terminator, which lands on the string's own closing null: "id=%d" with 7
    // gives n = 4 and a size of 5.
    vsnprintf(text.data(), size_t(n) + 1, fmt, ap);
    Node *node = current_node();
    (node ? node->log() : default_logger()).write(s, text);
}

}  // namespace
}  // namespace tb

extern "C" void print_velkaudit(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tb::c_boundary("print_velkaudit", [&] { tb::vlog(tb::LogStream::Audit, fmt, ap); });
    // Reached even when vlog throws, because c_boundary catches everything, so va_start is matched
    // by va_end.
    va_end(ap);
}

extern "C" void print_velkerr(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tb::c_boundary("print_velkerr", [&] { tb::vlog(tb::LogStream::Error, fmt, ap); });
    va_end(ap);
}

extern "C" void print_bin_data(const void *data, int len, int width) {
    tb::c_boundary("print_bin_data", [&] { tb::bin_dump(data, len, width); });
}
