/*
 * Plays one end of a node's TLS link by hand, so that a test decides exactly what goes over it. A
 * RogueMessage is turned from JSON into records by the loaded formats, encoded against the route
 * table, and written as a length-prefixed frame; receive does the reverse, collecting bytes in a
 * buffer until a whole frame is there. The socket, the TLS session and that buffer belong to one
 * connection, so connect must succeed before anything is sent, received or probed.
 */
#include "rogue_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "formats/walker.h"
#include "network/wire.h"
#include "test_node.h"

namespace tbtest {

// Formats and routes are read once, here, so both must be on disk before the object is made.
RoguePeer::RoguePeer(const std::string &key_file, const std::string &formats_dir, const std::string &routes_file)
    : identity_(tb::load_or_make_identity(key_file, key_file + ".crt", "rogue")),
      formats_(tb::FormatRegistry::load_dir(formats_dir)),
      routes_(tb::RouteTable::load(routes_file)) {
    ctx_ = tb::make_tls_context(identity_, false);
}

// SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is closed
// separately.
RoguePeer::~RoguePeer() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
}

std::string RoguePeer::fingerprint_hex() const { return tb::to_hex(identity_.fingerprint.data(), 32); }

// May be called again to replace the link. Bytes left from the old one are cleared, since half a
// frame would shift every frame boundary on the new one.
bool RoguePeer::connect(int port) {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    // If the dial fails, this keeps the destructor or the next connect from freeing the old
    // session twice.
    ssl_ = nullptr;
    inbuf_.clear();
    fd_ = dial_loopback(port);
    if (fd_ < 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return false;
    // Reads from here on must not block on records that carry no data (session tickets).
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
    return true;
}

// The encoded header is cut off because send_payload writes its own.
void RoguePeer::send(const tb::Message &m) { send_payload(tb::encode_frame(m, routes_).substr(tb::kFrameHeader)); }

// Peeking consumes nothing. Unread data counts as open, so drain the link with receive before
// asking whether the node closed it.
bool RoguePeer::open() {
    char c;
    int n = SSL_peek(ssl_, &c, 1);
    if (n > 0) return true;
    int err = SSL_get_error(ssl_, n);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

// Takes any bytes, decodable or not, and frames them with a correct length, high byte first: 300
// becomes 0, 0, 1, 44.
void RoguePeer::send_payload(const std::string &payload) {
    std::string frame(tb::kFrameHeader, '\0');
    uint32_t len = uint32_t(payload.size());
    for (int i = 0; i < 4; i++) frame[size_t(i)] = char(len >> (24 - 8 * i));
    frame += payload;
    size_t done = 0;
    while (done < frame.size()) {
        // After a wait `done` is unchanged, so the retry passes the same buffer and length, as
        // OpenSSL requires.
        int n = SSL_write(ssl_, frame.data() + done, int(frame.size() - done));
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        int err = SSL_get_error(ssl_, n);
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ)
            throw std::runtime_error("rogue: the node closed the connection");
        pollfd p{fd_, short(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        poll(&p, 1, 100);
    }
}

void RoguePeer::send(const RogueMessage &rm) {
    tb::Message m(rm.type, rm.subtype);
    tb::Arena scratch(4096);
    // All records share the message's kind, while each expansion names its own. An unknown kind
    // throws before anything is sent.
    const tb::Format *f = formats_->find(rm.type, rm.subtype);
    if (!f) throw std::runtime_error("rogue: unknown kind");
    for (const auto &r : rm.records)
        m.records.push_back(std::make_unique<tb::RecordBox>(f, tb::from_json(*f, r, scratch, "rogue record")));
    for (const auto &[kind, r] : rm.expansions) {
        const tb::Format *ef = formats_->find(kind.first, kind.second);
        if (!ef) throw std::runtime_error("rogue: unknown expansion kind");
        m.expands.push_back(std::make_unique<tb::ExpandBox>(ef, tb::from_json(*ef, r, scratch, "rogue expansion")));
    }
    // Step, origin, hops and trace are copied unchecked, so a test can claim any position on a
    // road.
    m.route.route = routes_.find(rm.route);
    m.route.step = rm.step;
    m.route.origin = rm.origin;
    m.route.hops = rm.hops;
    m.route.trace = rm.trace;
    send(m);
}

// Returns null when time runs out or the link ends, and throws on a frame that does not decode.
std::unique_ptr<tb::Message> RoguePeer::receive(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The buffer is checked before reading, because one read can bring several frames.
        if (inbuf_.size() >= tb::kFrameHeader) {
            uint32_t len = tb::frame_length(inbuf_.data());
            if (inbuf_.size() >= tb::kFrameHeader + len) {
                std::string error;
                auto m = tb::decode_payload(std::string_view(inbuf_).substr(tb::kFrameHeader, len), *formats_,
                                            routes_, error);
                // Erased only after decoding, which reads from a view into this buffer, but before
                // the throw, so a bad frame is not met again.
                inbuf_.erase(0, tb::kFrameHeader + len);
                if (!m) throw std::runtime_error("rogue: undecodable frame: " + error);
                return m;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return nullptr;
        // Bytes OpenSSL has already decrypted do not wake poll, so it is skipped while some are
        // pending.
        if (SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) return nullptr;
        }
        char buf[16384];
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            inbuf_.append(buf, size_t(n));
        } else {
            int err = SSL_get_error(ssl_, n);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return nullptr;
        }
    }
}

// The password is padded with zeros or cut to 32 bytes before hashing: "alice-pass" is 10 bytes
// followed by 22 zeros.
std::string password_digest(const std::string &password) {
    uint8_t block[32] = {0};
    std::memcpy(block, password.data(), std::min<size_t>(password.size(), 32));
    auto d = sm3(block, 32);
    return tb::to_hex(d.data(), d.size());
}

// Only builds the message. It enters the road at step 1 with the peer's own fingerprint as origin
// and machine_uuid.
RogueMessage sign_on_request(const std::string &user, const std::string &password, const RoguePeer &node,
                             uint64_t trace) {
    RogueMessage m{4112, 1,
                   {{{"user_name", user}, {"passwd", password_digest(password)}, {"machine_uuid", node.fingerprint_hex()}}},
                   {}, "signon", 1, node.fingerprint()};
    m.trace = trace;
    return m;
}

// An index past the last record throws, through at.
nlohmann::json RoguePeer::record_json(const tb::Message &m, size_t index) const {
    return tb::to_json(*m.records.at(index)->fmt, m.records.at(index)->data);
}

}  // namespace tbtest
