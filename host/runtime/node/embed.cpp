/*
 * Wraps one tb::Node for a program that runs the node inside its own process, and turns
 * configuration errors into std::runtime_error. Messages go in through push or inject, which take
 * them out of the calling thread's context. They come back through two mailboxes, filled by
 * callbacks that are registered before start(): one holds a copy of each message a module sends,
 * when recording is on, the other the messages that reached the end of their route. next_sent and
 * next_ended empty these, waiting up to a given time.
 */
#include <trustbus/embed.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "json/json_reader.h"
#include "node/node.h"
#include "modules/thread_ctx.h"

namespace trustbus {

using tb::Message;

// Frees the message held so far before taking the other's. Without the self check, assigning an
// object to itself would delete its message and then lose the pointer.
OwnedMessage &OwnedMessage::operator=(OwnedMessage &&o) noexcept {
    if (this != &o) {
        delete tb::as_message(msg_);
        msg_ = o.msg_;
        o.msg_ = nullptr;
    }
    return *this;
}

OwnedMessage::~OwnedMessage() { delete tb::as_message(msg_); }

namespace {

// A queue from the threads that run the node's callbacks to the embedder's threads; mu guards
// items and waiting alike.
struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::unique_ptr<Message>>> items;
    int waiting = 0;  // takers asleep: only they need a wake-up

    void put(const std::string &from, const Message &m) { put(from, m.clone()); }
    void put(const std::string &from, std::unique_ptr<Message> m) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mu);
            items.emplace_back(from, std::move(m));
            // Read under the lock: a taker counts itself in waiting and looks at items under the
            // same lock, so it either finds this item or is woken for it.
            wake = waiting > 0;
        }
        if (wake) cv.notify_all();
    }
    std::optional<SentMessage> take(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mu);
        waiting++;
        // A wait of zero looks once and gives nothing when the queue is empty.
        bool got = cv.wait_for(lock, wait, [&] { return !items.empty(); });
        waiting--;
        if (!got) return std::nullopt;
        SentMessage s{items.front().first, OwnedMessage(items.front().second.release())};
        items.pop_front();
        return s;
    }
};

}  // namespace

struct EmbeddedNode::Impl {
    std::unique_ptr<tb::Node> node;
    Mailbox sent;
    Mailbox ended;
    std::atomic<size_t> sent_total{0};
};

EmbeddedNode::EmbeddedNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {
std::unique_ptr<EmbeddedNode::Impl> make_impl(const tb::NodeConfig &config, bool record_sends = true) {
    auto impl = std::make_unique<EmbeddedNode::Impl>();
    try {
        impl->node = tb::Node::create(config);
    } catch (const tb::ConfigError &e) {
        throw std::runtime_error(e.what());
    }
    // The callbacks keep this plain pointer. It stays good when the unique_ptr is moved on,
    // because the Impl itself stays where it is.
    EmbeddedNode::Impl *raw = impl.get();
    // Without recording, next_sent has nothing to give, sent_count stays 0 and no copies pile up.
    if (record_sends)
        impl->node->add_send_observer([raw](const std::string &from, const Message &m) {
            raw->sent.put(from, m);
            raw->sent_total++;
        });
    // The end taker owns its message, so it is moved in; the send observer has to clone one that
    // is still on its way.
    impl->node->set_end_taker(
        [raw](const std::string &from, std::unique_ptr<Message> m) { raw->ended.put(from, std::move(m)); });
    return impl;
}
}  // namespace

std::unique_ptr<EmbeddedNode> EmbeddedNode::from_file(const std::string &path) {
    tb::NodeConfig config;
    try {
        config = tb::NodeConfig::load(path);
    } catch (const tb::ConfigError &e) {
        throw std::runtime_error(e.what());
    }
    return std::unique_ptr<EmbeddedNode>(new EmbeddedNode(make_impl(config)));
}

std::unique_ptr<EmbeddedNode> EmbeddedNode::from_json(const std::string &json_text,
                                                      const std::string &base_dir, bool record_sends) {
    tb::NodeConfig config;
    try {
        config = tb::NodeConfig::parse(tb::parse_json_text(json_text, "<inline>", "configuration"), "<inline>", base_dir);
    } catch (const tb::ConfigError &e) {
        throw std::runtime_error(e.what());
    }
    return std::unique_ptr<EmbeddedNode>(new EmbeddedNode(make_impl(config, record_sends)));
}

EmbeddedNode::~EmbeddedNode() {
    if (!impl_) return;
    // The module threads are joined here, so none of them fills a mailbox later. The node then
    // goes before the mailboxes, because its callbacks point into them.
    impl_->node->stop();
    if (tb::ThreadCtx *ctx = tb::thread_ctx_if_alive()) ctx->reclaim();  // messages never handed over
    impl_->node.reset();
}

void EmbeddedNode::start() { impl_->node->start(); }
void EmbeddedNode::attach() { tb::attach_thread(impl_->node.get()); }
void EmbeddedNode::stop() { impl_->node->stop(); }

// The message must be one that the calling thread's context can release; otherwise the result is
// false. Once released it is consumed, even when push_direct then refuses it. A sender, when
// given, must point to 32 readable bytes.
bool EmbeddedNode::push(const std::string &module, void *msg, const uint8_t *sender) {
    Message *m = tb::as_message(msg);
    if (!m) return false;
    std::unique_ptr<Message> owned = tb::thread_ctx().release(m);
    if (!owned) return false;
    if (sender) std::memcpy(owned->sender.data(), sender, 32);
    return impl_->node->push_direct(module, std::move(owned));
}

bool EmbeddedNode::inject(void *msg, const std::string &from, const uint8_t *sender) {
    Message *m = tb::as_message(msg);
    if (!m) return false;
    std::unique_ptr<Message> owned = tb::thread_ctx().release(m);
    if (!owned) return false;
    if (sender) std::memcpy(owned->sender.data(), sender, 32);
    // The trace number becomes a plain yes or no: 0 means that no route took the message.
    return impl_->node->inject(std::move(owned), from) != 0;
}

// What the embedder is handed comes after the lines written before it, in the files as in
// memory, as if the lines had been written on their writers' threads.
std::optional<SentMessage> EmbeddedNode::next_sent(std::chrono::milliseconds wait) {
    std::optional<SentMessage> s = impl_->sent.take(wait);
    impl_->node->log().settle();
    return s;
}

std::optional<SentMessage> EmbeddedNode::next_ended(std::chrono::milliseconds wait) {
    std::optional<SentMessage> s = impl_->ended.take(wait);
    impl_->node->log().settle();
    return s;
}

size_t EmbeddedNode::sent_count() const { return impl_->sent_total.load(); }

// Wants two idle looks in a row, at least 2 ms apart; a busy look starts the count again. With a
// wait of 50 ms, the looks idle, busy, idle, idle give true at the fourth. A wait of 1 ms is over
// before a second look and gives false.
bool EmbeddedNode::wait_idle(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    int quiet = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (impl_->node->idle()) {
            if (++quiet >= 2) {
                impl_->node->log().settle();
                return true;
            }
        } else {
            quiet = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::vector<std::string> EmbeddedNode::audit_lines() const {
    return impl_->node->log().captured(tb::LogStream::Audit);
}

std::vector<std::string> EmbeddedNode::error_lines() const {
    return impl_->node->log().captured(tb::LogStream::Error);
}

std::vector<uint8_t> EmbeddedNode::identity() const {
    tb::Uuid id = impl_->node->identity();
    return std::vector<uint8_t>(id.begin(), id.end());
}

}  // namespace trustbus
