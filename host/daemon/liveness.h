// What trustbusd tells systemd's watchdog: that the node answers, not only that it exists.
#pragma once

#include <string>

namespace tbd {

// True when the control socket at `path` answers a status request within `timeout_ms`: its
// event loop runs and the node behind it can say how it stands.
bool control_socket_answers(const std::string &path, int timeout_ms);

}  // namespace tbd
