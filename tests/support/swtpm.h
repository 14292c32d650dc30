// A real swtpm (TPM 2.0) for a test: started in a folder of the test's, serving over a Unix
// socket, stopped with the object.
#pragma once

#include <sys/types.h>

#include <string>

namespace tbtest {

class Swtpm {
public:
    // Starts swtpm with its state, sockets and log in `dir` (made if missing) and waits until
    // it answers connections. When it cannot start, ok() is false and why() says so.
    explicit Swtpm(const std::string &dir);
    ~Swtpm();
    Swtpm(const Swtpm &) = delete;
    Swtpm &operator=(const Swtpm &) = delete;

    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    // The TCTI loader string that reaches it.
    std::string tcti() const { return "swtpm:path=" + socket_; }

private:
    std::string socket_;
    std::string why_;
    pid_t pid_ = -1;
};

}  // namespace tbtest
