/*
 * Asks a control socket for its status over a fresh connection and judges the reply's text; a
 * failed connect, an early close and a timeout all give false.
 */
#include "liveness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace tbd {

namespace {

// Monotonic, so setting the system clock cannot stretch or cut a deadline.
long long now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool control_socket_answers(const std::string &path, int timeout_ms) {
    sockaddr_un addr{};
    // The path must leave room for its terminating NUL, which the copy below includes.
    if (path.size() >= sizeof addr.sun_path) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const char request[] = "{\"op\": \"status\"}\n";
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1);
    // The answer's first line, read until it is whole or the time is up.
    std::string answer;
    long long deadline = now_ms() + timeout_ms;
    while (ok && answer.find('\n') == std::string::npos) {
        // Worked out anew each round, so an answer in pieces shares one budget: of 5000 ms, a
        // piece after 3000 leaves 2000.
        long long left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) != 1) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, size_t(n));
        if (answer.size() > (1 << 20)) break;
    }
    close(fd);
    // The match is literal: a space after the colon would count as no answer.
    return answer.find('\n') != std::string::npos && answer.rfind("{", 0) == 0 &&
           answer.find("\"ok\":true") != std::string::npos;
}

}  // namespace tbd
