// A node's control socket for the benchmarks: one request line, its answer line, with no
// process started per request (trustbusctl's start would be most of a short round trip).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tbtest {

// One request line on a control socket, its answer line.
class Control {
public:
    explicit Control(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("no control socket");
    }
    ~Control() { close(fd_); }
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;
    nlohmann::json ask(const nlohmann::json &req) {
        std::string line = req.dump() + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return nlohmann::json();
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                nlohmann::json j = nlohmann::json::parse(buf_.substr(0, nl), nullptr, false);
                buf_.erase(0, nl + 1);
                return j;
            }
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return nlohmann::json();
            buf_.append(chunk, size_t(n));
        }
    }

private:
    int fd_ = -1;
    std::string buf_;
};

}  // namespace tbtest
