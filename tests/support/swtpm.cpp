#include "swtpm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tbtest {
namespace {

bool accepts(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

Swtpm::Swtpm(const std::string &dir) : socket_(dir + "/tpm.sock") {
    std::filesystem::create_directories(dir + "/state");
    std::string log = dir + "/swtpm.log";
    std::vector<std::string> args = {"swtpm", "socket", "--tpm2",
                                     "--server", "type=unixio,path=" + socket_,
                                     "--ctrl", "type=unixio,path=" + socket_ + ".ctrl",
                                     "--tpmstate", "dir=" + dir + "/state",
                                     "--flags", "not-need-init,startup-clear",
                                     "--log", "file=" + log};
    pid_ = fork();
    if (pid_ < 0) {
        why_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    if (pid_ == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("swtpm", argv.data());
        _exit(127);
    }
    // Readiness, not timing: swtpm needs a moment to make its state and listen.
    for (int i = 0; i < 1000; i++) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = "swtpm exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                   (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (not installed?)" : "") + ": " + slurp(log);
            return;
        }
        if (accepts(socket_) && accepts(socket_ + ".ctrl")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_ = "swtpm did not listen on " + socket_ + " within 10 s: " + slurp(log);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Swtpm::~Swtpm() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

}  // namespace tbtest
