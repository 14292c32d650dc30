// One webhook delivery: an HTTP POST of a JSON body with libcurl, bounded in time.
#pragma once

#include <string>
#include <vector>

namespace webhook {

struct Target {
    std::string url;
    std::string ca_file;  // for https: the CA file the receiver's certificate must chain to
};

// False, with `why`, for a URL we do not deliver to: https with a CA file, or http to a
// loopback address (tests) only.
bool target_allowed(const Target &t, std::string &why);

// POSTs `body` with the given extra header lines; true on a 2xx answer, else `why` says what
// came back. Waits at most `timeout_ms`.
bool post(const Target &t, const std::string &body, const std::vector<std::string> &headers, long timeout_ms,
          std::string &why);

}  // namespace webhook
