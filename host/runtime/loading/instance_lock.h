// One running node per data folder: an exclusive flock on "trustbusd.lock" there, held for the
// node's life, with the holder's pid written in the file for the refusal line of a second one.
#pragma once

#include <string>

namespace tb {

class InstanceLock {
  public:
    InstanceLock() = default;
    // Takes the lock in `folder` (made when missing). Throws ConfigError naming the pid of the
    // node that holds it. `node` names the node in that line.
    void acquire(const std::string &folder, const std::string &node);
    ~InstanceLock();
    // The pid of the node that holds the lock in `folder`, or "" when none runs there. Takes
    // nothing and makes no file.
    static std::string holder(const std::string &folder);
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    static constexpr const char *kFileName = "trustbusd.lock";

  private:
    int fd_ = -1;
};

}  // namespace tb
