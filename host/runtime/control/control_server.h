// The node's control socket: a Unix socket, owner-only, through which trustbusctl issues
// messages, watches what reaches the end of a route, and reads and edits the record store.
// One JSON object a line each way (docs/control.md).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "loading/node.h"

namespace tb {

// JSON of a message: kind, records, expansions, sender, route and trace.
nlohmann::json message_to_json(const Message &m, const RouteTable &routes);

class ControlServer {
public:
  // Creates the socket, replacing a stale socket but nothing else. Throws ConfigError.
  ControlServer(Node &node, const std::string &path);
  ~ControlServer();
  void stop();

private:
    void accept_loop();
    void serve(int fd);
    static std::string parse_request(const std::string &line, nlohmann::json &req);
    nlohmann::json answer(const nlohmann::json &req, int fd);  // never throws
    nlohmann::json handle(const nlohmann::json &req, int fd);
    nlohmann::json inject(const nlohmann::json &req);
    nlohmann::json store_op(const nlohmann::json &req);
    void on_end(const Message &m);
    void on_send(const std::string &module, const Message &m);
    void on_drop(uint64_t trace, const std::string &reason);
    void watch(int fd);

    Node &node_;
    std::string path_;
    int listen_fd_ = -1;
    ino_t socket_inode_ = 0;  // of the socket this server made, the only thing it removes
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> clients_;
    std::vector<int> client_fds_;
    // Ended messages, newest last, for waiters and watchers.
    std::deque<std::pair<uint64_t, nlohmann::json>> ended_;
    uint64_t ended_seq_ = 0;
    // Traces of messages the host dropped, with the reason, newest last, for waiters.
    std::deque<std::pair<uint64_t, std::pair<uint64_t, std::string>>> dropped_;
    uint64_t dropped_seq_ = 0;
    // The last message a module of this node sent for each recent trace.
    std::map<uint64_t, nlohmann::json> last_sent_;
    std::deque<uint64_t> last_sent_order_;
};

}  // namespace tb
