/*
 * Lets one process at a time claim a data folder through a flock on a file in it. acquire() keeps
 * the locked descriptor open in fd_ until the destructor closes it, while holder() probes the same
 * lock through a descriptor of its own. The kernel drops the lock when the process ends, so a file
 * left by a crash blocks nobody.
 */
#include "loading/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "formats/format.h"

namespace tb {

void InstanceLock::acquire(const std::string &folder, const std::string &node) {
    std::error_code ec;
    // The result in ec is not looked at: a folder that cannot be made shows up as a failed open
    // below.
    std::filesystem::create_directories(folder, ec);
    std::string path = (std::filesystem::path(folder) / kFileName).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw ConfigError(path + ": lock file cannot be opened: " + strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        char pid[32] = {};
        ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        if (err != EWOULDBLOCK) throw ConfigError(path + ": cannot be locked: " + strerror(err));
        std::string holder = n > 0 ? std::string(pid, size_t(n)) : std::string("unknown");
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' '))
            holder.pop_back();
        throw ConfigError("node " + node + " already runs on " + folder + " (pid " + holder +
                          ", lock " + path + "): not started twice");
    }
    std::string pid = std::to_string(getpid()) + "\n";
    // Emptied first, so that a shorter pid leaves no digits of a longer one: "71" written over
    // "12345" would leave "45" on a second line.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        ::close(fd);
        throw ConfigError(path + ": cannot write the lock file: " + strerror(errno));
    }
    fd_ = fd;
}

std::string InstanceLock::holder(const std::string &folder) {
    std::string path = (std::filesystem::path(folder) / kFileName).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string pid;
    // A shared lock is refused while a node holds the exclusive one.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char buf[32] = {};
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        pid = n > 0 ? std::string(buf, size_t(n)) : std::string("unknown");
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    }
    ::close(fd);  // a shared lock taken goes with it
    return pid;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock; the file stays for the next start
}

}  // namespace tb
