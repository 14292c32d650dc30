/*
 * Drives one client connection over blocking TLS, and separately builds sign-on requests and reads
 * their answers. A caller connects once, then sends a frame from signon_frame and receives the
 * answer's payload, which signon_code can decode outside the timed exchange. Frames are delimited
 * by a fixed header that gives the payload's length.
 */
#include "wire_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <hex_text.h>
#include <password_hash.h>
#include <user_define.h>

#include "formats/walker.h"
#include "memory/arena.h"
#include "messages/message.h"
#include "network/wire.h"
#include "test_node.h"

namespace tbbench {

WireClient::WireClient(const tb::TlsIdentity &identity)
    : identity_(identity), ctx_(tb::make_tls_context(identity, false)) {}

// SSL_set_fd leaves the socket's ownership with the caller, so freeing ssl_ does not close fd_.
// The checks cover a client that never connected or failed to dial.
WireClient::~WireClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
}

bool WireClient::connect(int port) {
    fd_ = tbtest::dial_loopback(port);
    if (fd_ < 0) return false;
    int one = 1;
    // Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
    // acknowledged and so distort the latency.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // An answer that never comes fails the read rather than hanging the benchmark.
    timeval patience{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
}

bool WireClient::write_all(const std::string &bytes) {
    return SSL_write(ssl_, bytes.data(), int(bytes.size())) == int(bytes.size());
}

bool WireClient::read_exact(char *p, size_t n) {
    // One SSL_read yields at most one TLS record, so longer payloads take several turns. With `n`
    // = 0 nothing is read and the result is true, which lets an empty payload succeed.
    while (n) {
        int r = SSL_read(ssl_, p, int(n));
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool WireClient::read_frame(std::string &payload) {
    char header[tb::kFrameHeader];
    if (!read_exact(header, sizeof header)) return false;
    // Resizing the caller's string lets a buffer reused across exchanges keep its capacity.
    payload.resize(tb::frame_length(header));
    return read_exact(payload.data(), payload.size());
}

std::string signon_frame(const tb::FormatRegistry &formats, const tb::RouteTable &routes, const std::string &user,
                         const std::string &password, const tb::TlsIdentity &from, uint64_t trace) {
    BYTE digest[32];
    tb_password::password_digest(password.c_str(), digest);
    nlohmann::json login{{"user_name", user},
                         {"passwd", hex_text(digest, 32)},
                         {"machine_uuid", hex_text(from.fingerprint.data(), 32)}};
    const tb::Format *f = formats.find(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_LOGIN);
    // Declared before the message so that it is destroyed after it: the record is built with this
    // arena and must last until encode_frame has run.
    tb::Arena scratch(4096);
    tb::Message m(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_LOGIN);
    m.records.push_back(std::make_unique<tb::RecordBox>(f, tb::from_json(*f, login, scratch, "sign-on request")));
    m.route.route = routes.find("signon");
    m.route.step = 1;
    m.route.origin = from.fingerprint;
    m.route.trace = trace;
    return tb::encode_frame(m, routes);
}

int signon_code(const std::string &payload, const tb::FormatRegistry &formats, const tb::RouteTable &routes) {
    std::string error;
    auto m = tb::decode_payload(payload, formats, routes, error);
    if (!m || m->type != DTYPE_USER_DEFINE || m->subtype != SUBTYPE_USER_DEFINE_RETURN || m->records.empty())
        return -1;
    // The cast relies on the checks above: type and subtype decide the record's layout, and the
    // list must hold a first record.
    return static_cast<const record_USER_DEFINE_RETURN *>(m->records[0]->data)->return_code;
}

}  // namespace tbbench
