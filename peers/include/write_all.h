// Writes a whole buffer to a descriptor, going on after short writes and interruptions.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace peer {

// True when every byte was written.
inline bool write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace peer
