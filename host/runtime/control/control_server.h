// The node's control socket: a Unix socket, owner-only, through which trustbusctl issues
// messages, watches what reaches the end of a route, and reads and edits the record store.
// One JSON object a line each way (docs/control.md).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/event_loop.h"
#include "common/thread_annotations.h"
#include "node/node.h"

namespace tb {

// JSON of a message: kind, records, expansions, sender, route and trace.
nlohmann::json message_to_json(const Message &m, const RouteTable &routes);

// All clients are served by one thread on an epoll loop: requests are answered in turn, a
// waiting request is answered when its route ends (or its time is up) without holding a
// thread, and watchers are fed as routes end. Messages become JSON only when a watcher or a
// waiter wants them; what is queued for watchers is bounded in bytes.
class ControlServer {
public:
    // Creates the socket, replacing a stale socket but nothing else. Throws ConfigError.
    ControlServer(Node &node, const std::string &path);
    ~ControlServer();
    void stop();

    // Connections at most. At the bound a new one takes the place of the one idle longest (no
    // request of its own under way, not watching), so that the operator's own command is
    // served however many idle connections are held; one idle past kIdleTimeout is closed.
    static constexpr size_t kMaxClients = 256;
    static constexpr std::chrono::seconds kIdleTimeout{60};
    static constexpr size_t kMaxQueuedBytes = 16u << 20;      // ended messages not yet delivered
    static constexpr size_t kMaxClientOutput = 8u << 20;      // per client, before it is dropped

    struct Client;

private:
    void loop();
    void accept_all();
    void on_readable(Client &c);
    void process_lines(Client &c);
    void send_line(Client &c, std::string line);
    bool flush(Client &c);
    void close_client(int fd);
    void deliver_events();
    void answer_waiter(uint64_t trace, const std::string &answer, std::vector<int> &touched);
    // Answers the waits whose time is up, or every wait once the node stopped.
    void expire_waits(bool node_stopped = false);
    void close_idle();
    bool make_room();
    int next_timeout() const;
    // Whether a waiter or a watcher may hear of a message on this route: only a request this
    // node began is its own, whatever trace a peer's message carries.
    bool ours(const Uuid &origin) const { return origin == node_.address(); }
    void update_interest(Client &c);
    static std::string parse_request(const std::string &line, nlohmann::json &req);
    // Never throws. Empty: the answer comes later (a waiting request).
    std::optional<nlohmann::json> answer(const nlohmann::json &req, Client &c);
    std::optional<nlohmann::json> handle(const nlohmann::json &req, Client &c);
    std::optional<nlohmann::json> inject(const nlohmann::json &req, Client &c);
    nlohmann::json store_op(const nlohmann::json &req);
    static nlohmann::json configured_peers(const nlohmann::json &network);
    void on_end(const Message &m);
    void on_send(const std::string &module, const Message &m);
    void on_drop(const Uuid &origin, uint64_t trace, const std::string &reason);

    Node &node_;
    std::string path_;
    int listen_fd_ = -1;
    EventLoop io_;  // woken when routes end, drops are told, or on stop
    ino_t socket_inode_ = 0;  // of the socket this server made, the only thing it removes
    std::atomic<bool> stop_{false};
    bool stopped_ = false;
    std::thread thread_;
    // Who listens, read by the module threads before they call an observer, so that a node
    // nobody watches or waits on pays a load per message. A line of their own: they change
    // only when a client starts or stops listening. Changed through count_watcher and
    // count_wait, which keep listeners_ their sum.
    alignas(64) std::atomic<size_t> watchers_{0};
    std::atomic<size_t> waits_{0};
    std::atomic<size_t> listeners_{0};  // watchers and waits: whether an ended message is wanted
    void count_watcher(int delta);
    void count_wait(int delta);
    // Shared with the module threads, under mu_:
    alignas(64) Mutex mu_;
    // Trace of a request this node began -> the client waiting for it.
    std::map<uint64_t, int> waiting_ GUARDED_BY(mu_);
    // For waited traces: the last message a module sent, kept as it is and written out only
    // when a wait ends without an answer.
    struct LastSent {
        std::string module;
        std::unique_ptr<Message> message;
    };
    std::map<uint64_t, LastSent> last_sent_ GUARDED_BY(mu_);
    // Ended messages as JSON text, each with the trace a waiter may wait for (0: none may: the
    // route began on another node).
    std::deque<std::pair<uint64_t, std::string>> events_ GUARDED_BY(mu_);
    std::deque<std::pair<uint64_t, std::string>> drops_ GUARDED_BY(mu_);   // waited traces dropped, with why
    // A refusal at ingress may be of a peer's duplicate or forgery while the road goes on:
    // it answers its waiter only in place of a time-out.
    std::map<uint64_t, std::string> refused_at_ingress_ GUARDED_BY(mu_);
    size_t events_bytes_ GUARDED_BY(mu_) = 0;
    uint64_t events_dropped_ GUARDED_BY(mu_) = 0;
    // Loop thread only:
    std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace tb
