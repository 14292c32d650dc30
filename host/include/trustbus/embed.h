// The embedding API: runs a real node inside the calling process, for tests and tools.
// It is the real runtime with the calling thread as an outside party: it pushes messages into
// modules or routes, and reads what the modules sent and what reached the end of a route.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trustbus {

// A message owned by the caller; read it with the host API (message_get_record, ...).
class OwnedMessage {
public:
    OwnedMessage() = default;
    explicit OwnedMessage(void *m) : msg_(m) {}
    OwnedMessage(OwnedMessage &&o) noexcept : msg_(o.msg_) { o.msg_ = nullptr; }
    OwnedMessage &operator=(OwnedMessage &&o) noexcept;
    OwnedMessage(const OwnedMessage &) = delete;
    OwnedMessage &operator=(const OwnedMessage &) = delete;
    ~OwnedMessage();
    void *get() const { return msg_; }
    explicit operator bool() const { return msg_ != nullptr; }

private:
    void *msg_ = nullptr;
};

struct SentMessage {
    std::string module;  // who sent it (or, for ended messages, the last sender)
    OwnedMessage msg;
};

class EmbeddedNode {
public:
    // Builds a node from a configuration file, or from JSON text whose relative paths are
    // taken from `base_dir`. Loads and inits its modules; throws std::runtime_error with the
    // configuration error. Several nodes may run in one process: the host API calls of a thread
    // outside the modules act for the node it attached to (the creating thread attaches to the
    // node it creates; attach() changes that).
    static std::unique_ptr<EmbeddedNode> from_file(const std::string &path);
    static std::unique_ptr<EmbeddedNode> from_json(const std::string &json_text,
                                                   const std::string &base_dir,
                                                   bool record_sends = true);
    ~EmbeddedNode();  // stops the node and unloads its modules

    void start();  // starts every module's loop
    // Makes the calling thread act for this node in its host API calls (message_create,
    // memdb_*, ...) and in push/inject. REQUIRES: the node outlives the attachment.
    void attach();
    void stop();

    // Takes a message made on the calling thread with message_create(type, subtype, NULL).
    // push: into one module's queue (sender: 32 bytes, or the node's own identity); what the
    // module sends on ends there. inject: onto the route whose start names `from`, as if
    // `sender` (32 bytes, or the node's own identity) had sent it.
    bool push(const std::string &module, void *msg, const uint8_t *sender = nullptr);
    bool inject(void *msg, const std::string &from = "ctl", const uint8_t *sender = nullptr);

    // What modules sent, in order (a copy of each message at the moment it was sent). Kept
    // unless `record_sends` is false at creation.
    std::optional<SentMessage> next_sent(std::chrono::milliseconds wait = std::chrono::seconds(3));
    // Messages that reached the end of their route, in order.
    std::optional<SentMessage> next_ended(std::chrono::milliseconds wait = std::chrono::seconds(3));
    // Waits until every queue is empty and no module is in a handler, twice in a row.
    bool wait_idle(std::chrono::milliseconds wait = std::chrono::seconds(5));
    size_t sent_count() const;  // 0 when sends are not recorded

    std::vector<std::string> audit_lines() const;
    std::vector<std::string> error_lines() const;

    std::vector<uint8_t> identity() const;

    struct Impl;

private:
    explicit EmbeddedNode(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace trustbus
