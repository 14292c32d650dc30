/*
 * Serves HTTP over plain TCP or TLS with asynchronous handlers on a small pool of threads. start()
 * queues the first accept; an accepted socket becomes a Session, which loops through reading a
 * request, handing it to the caller's handler and writing the answer, or turns into an event
 * stream fed by publish(). Replies, published entries and evictions may come from other threads,
 * so they are posted to the session's strand instead of locking it. What sessions share (counts,
 * waiting list, stream clients) lives in Server::Impl. Queued handlers hold their session and
 * sessions hold Impl, which sets the teardown order.
 */
#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tb::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Returning 1 lets the handshake finish whatever certificate the client shows, so a completed
// handshake says nothing about who the client is; the identify hook gets the SSL handle to judge
// that.
int accept_for_pinning(int, X509_STORE_CTX *) { return 1; }  // the pin is checked per request

// Gives 0 to 15, or -1 for any other character, which url_decode uses to tell a real escape from a
// stray '%'.
int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Decodes one name or value of a query: "a%2Fb+c" gives "a/b c", since 2 << 4 | 15 is 47, the code
// of '/'. An escape that is cut short or not hexadecimal is kept as it stands, so "100%" comes
// back unchanged and decoding never fails.
std::string url_decode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += char(hex_digit(s[i + 1]) << 4 | hex_digit(s[i + 2]));
            i += 2;
        } else out += s[i];
    }
    return out;
}

// Fills r.path and r.query from r.target. "/a?x=1&&y" gives the path "/a" and the pairs ("x", "1")
// and ("y", ""): empty pairs are dropped, repeated names are kept. The path is left undecoded.
void split_target(Request &r) {
    size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q == std::string::npos) return;
    std::string rest = r.target.substr(q + 1);
    size_t at = 0;
    // With a trailing '&', `at` ends up equal to the size; substr accepts that and gives an empty
    // pair, and the loop then leaves through the break.
    while (at <= rest.size()) {
        size_t amp = rest.find('&', at);
        std::string pair = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            // Splitting comes before decoding, so an escaped '&' or '=' (%26, %3D) stays part of
            // its name or value.
            r.query.emplace_back(url_decode(pair.substr(0, eq)),
                                 eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1)));
        }
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
}

std::string json_error(const std::string &why) { return nlohmann::json{{"error", why}}.dump(); }

// Headers every answer carries: nothing cached, nothing sniffed, framed or referred.
template <typename Message>
void common_headers(Message &res, const std::string &server) {
    res.set(bhttp::field::server, server);
    res.set(bhttp::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
}

}  // namespace

// A connection, as the server's hub sees it: a stream client to hand entries to, or one
// waiting for its request that may have to make room.
struct SessionBase {
    virtual ~SessionBase() = default;
    // The entries are shared and const, so one publish serves every stream client from a single
    // copy.
    virtual void deliver(std::shared_ptr<const Entries> entries) = 0;
    virtual void evict() = 0;  // any thread: closes it on its own
};

// State shared by the server, its sessions and the accept handler, all of which hold it by
// shared_ptr. It must therefore be made with make_shared before accept() is called, and it can
// outlive the Server object's own hold on it.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(const Settings &s, Hooks k, Handler h) : settings(s), hooks(std::move(k)), handler(std::move(h)) {}

    Settings settings;
    Hooks hooks;
    Handler handler;
    // Held by pointer so that ~Server can destroy it while Impl still exists: handlers queued in
    // the context own sessions, which own Impl, which owns the context, and that cycle has to be
    // cut by hand.
    std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
    std::optional<ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    // Raised in accept() and lowered in ~Session, not in close(), so a closed connection keeps its
    // place until its last handler has let go of it.
    std::atomic<int> connections{0};
    std::atomic<int> streams{0};
    // Needs no lock: it is used only from the accept handler, and the next accept is queued only
    // when that handler is finished.
    std::chrono::steady_clock::time_point last_refusal_line{};
    std::mutex sinks_mu;
    // Weak, so that being listed does not keep a finished session alive; add_sink clears out the
    // expired ones.
    std::vector<std::weak_ptr<SessionBase>> sinks;
    // Connections waiting for a handshake or a request, by when they began to wait.
    std::mutex waiting_mu;
    // Keyed by rising ticket number, so begin() is the one that has waited longest.
    std::map<unsigned long long, std::weak_ptr<SessionBase>> waiting;
    unsigned long long waits = 0;

    void accept();
    bool make_room();
    void refuse_connection(tcp::socket &s);
    void notice(const std::string &line) const {
        if (hooks.notice) hooks.notice(line);
    }
    void work_done() const {
        if (hooks.work_done) hooks.work_done();
    }

    void add_sink(const std::shared_ptr<SessionBase> &s) {
        std::lock_guard<std::mutex> lock(sinks_mu);
        std::erase_if(sinks, [](const std::weak_ptr<SessionBase> &w) { return w.expired(); });
        sinks.push_back(s);
    }
    // Tickets start at 1 because the counter is raised first, which leaves 0 free to mean "not
    // waiting".
    unsigned long long wait_begin(const std::shared_ptr<SessionBase> &s) {
        std::lock_guard<std::mutex> lock(waiting_mu);
        waiting[++waits] = s;
        return waits;
    }
    // Zeroes the caller's ticket, so a second call, such as the one from ~Session, does nothing.
    // It is also harmless when make_room has already taken the entry out, since erasing a missing
    // key has no effect.
    void wait_end(unsigned long long &ticket) {
        if (!ticket) return;
        std::lock_guard<std::mutex> lock(waiting_mu);
        waiting.erase(ticket);
        ticket = 0;
    }
};

// Closes the connection that has waited longest for its handshake or request; false when
// none waits (every one is being answered).
bool Server::Impl::make_room() {
    // Declared outside the lock's scope on purpose: if this turned out to be the last reference,
    // ~Session would run and call wait_end, which takes waiting_mu again and would deadlock if it
    // were still held here.
    std::shared_ptr<SessionBase> oldest;
    {
        std::lock_guard<std::mutex> lock(waiting_mu);
        while (!waiting.empty() && !oldest) {
            // lock() gives null for a session already being destroyed; its entry is dropped and
            // the next oldest is tried. Taking the entry out also means two callers never pick the
            // same session.
            oldest = waiting.begin()->second.lock();
            waiting.erase(waiting.begin());
        }
    }
    if (!oldest) return false;
    oldest->evict();
    return true;
}

void Server::Impl::refuse_connection(tcp::socket &s) {
    beast::error_code ec;
    // The client gets no HTTP answer, only a closed connection; over TLS the handshake has not
    // even begun.
    s.close(ec);
    // One line per burst of refusals, not one per connection.
    auto now = std::chrono::steady_clock::now();
    if (now - last_refusal_line > std::chrono::seconds(10)) {
        last_refusal_line = now;
        notice("connection refused: " + std::to_string(settings.max_connections) + " connections open, the most allowed");
    }
}

// ------------------------------------------------------------------ sessions

template <typename Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(std::shared_ptr<Server::Impl> server, Stream stream, std::string remote)
        : server_(std::move(server)), stream_(std::move(stream)), remote_(std::move(remote)) {}
    // Gives back what the session took: its waiting entry, its stream place if begin_stream
    // granted one, and the connection place that accept() counted before constructing it.
    ~Session() override {
        server_->wait_end(ticket_);
        if (streaming_) server_->streams.fetch_sub(1);
        server_->connections.fetch_sub(1);
    }

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the session. Over TLS the handshake has a ticket and a time limit of its own; the first
    // request then starts with fresh ones.
    void run() {
        if constexpr (kTls) {
            ticket_ = server_->wait_begin(this->shared_from_this());
            layer().expires_after(timeout());
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                self->server_->wait_end(self->ticket_);
                // On failure nothing further is queued, so the session goes away with this handler
                // and its destructor closes the socket.
                if (!ec) self->read_request();
            });
        } else {
            read_request();
        }
    }

    // Callable from any thread: posting to the stream's executor, the strand made in accept(),
    // keeps queue_entries from running beside the session's other handlers.
    void deliver(std::shared_ptr<const Entries> entries) override {
        net::post(stream_.get_executor(), [self = this->shared_from_this(), entries] { self->queue_entries(*entries); });
    }

    void evict() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
    }

private:
    static constexpr bool kTls = std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>;

    beast::tcp_stream &layer() { return beast::get_lowest_layer(stream_); }
    std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(server_->settings.request_timeout_ms); }

    SSL *ssl_handle() {
        if constexpr (kTls) return stream_.native_handle();
        else return nullptr;
    }

    // Starts each round of the connection, the first and every keep-alive one after it. The time
    // limit runs from here, so it also bounds how long a kept-alive connection may sit idle before
    // its next request.
    void read_request() {
        // An eviction may have closed the session since this step was arranged; a closed one must
        // not join the waiting list again.
        if (closed_) return;
        // A Beast parser takes one message only, so each request needs a new one. buffer_ is kept,
        // as it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(uint64_t(server_->settings.max_body_bytes));
        parser_->header_limit(uint32_t(server_->settings.max_header_bytes));
        ticket_ = server_->wait_begin(this->shared_from_this());
        layer().expires_after(timeout());
        bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            self->server_->wait_end(self->ticket_);
            self->on_request(ec);
        });
    }

    void on_request(beast::error_code ec) {
        // Checked before the general error case because a client over a limit still gets an
        // answer, while other errors (a timeout, a hang-up, malformed HTTP) just close the
        // connection.
        if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) return refuse_oversized(ec);
        if (ec) return close();
        auto &req = parser_->get();
        Request r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        r.body = std::move(req.body());
        r.remote = remote_;
        r.last_event_id = std::string(req["Last-Event-ID"]);
        split_target(r);
        keep_alive_ = req.keep_alive();
        version_ = req.version() == 10 ? 10 : 11;  // an HTTP/1.0 client is answered in its own
        if (server_->hooks.identify)
            server_->hooks.identify(r, ssl_handle(), std::string(req[bhttp::field::authorization]));
        // Copied after identify has run, so it carries the caller or the refusal. The handler is
        // given a reference to this member, which the connection's next request overwrites: a
        // handler that needs it after replying must keep its own copy.
        request_ = r;
        // Shared by all copies of the Reply, so the first call wins and later ones do nothing,
        // whichever threads they come from.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        Reply reply = [self = this->shared_from_this(), answered](Response res) {
            if (answered->exchange(true)) return;
            // Always posted, even when the handler replies at once, so respond runs on the strand
            // and after the handler has returned. The Reply holds the session; if it is dropped
            // uncalled, the session goes with it and the client sees the connection close.
            net::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable { self->respond(std::move(res)); });
        };
        server_->handler(request_, std::move(reply));
        server_->work_done();
    }

    // Answers 413 or 431 without running identify or the handler. Method and target are "?" unless
    // the headers were read completely, because before that the parser cannot vouch for them.
    void refuse_oversized(beast::error_code ec) {
        Request r;
        r.remote = remote_;
        r.method = "?";
        r.target = "?";
        if (parser_->is_header_done()) {
            r.method = std::string(parser_->get().method_string());
            r.target = std::string(parser_->get().target());
        }
        bool body = ec == bhttp::error::body_limit;
        Response res;
        res.status = body ? 413 : 431;
        res.body = json_error(body ? "the body is longer than " + std::to_string(server_->settings.max_body_bytes) + " bytes"
                                   : "the headers are longer than " + std::to_string(server_->settings.max_header_bytes) +
                                         " bytes");
        // The rest of the oversized request is still unread and would be taken for the start of
        // the next one, so the connection cannot be reused.
        keep_alive_ = false;
        request_ = r;
        respond(std::move(res));
    }

    // Also for a connection closed meanwhile: its request is still told as answered.
    void respond(Response res) {
        if (res.stream) return begin_stream(res.stream_after);
        if (server_->hooks.answered) server_->hooks.answered(request_, res.status);
        // Shared with the completion handler because async_write only refers to the message, which
        // must live until the write ends.
        auto out = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status(res.status), version_);
        common_headers(*out, server_->settings.server_name);
        out->set(bhttp::field::content_type, res.content_type);
        // Set after the common headers, so a handler's header of the same name replaces the common
        // one.
        for (const auto &[k, v] : res.headers) out->set(k, v);
        out->body() = std::move(res.body);
        out->keep_alive(keep_alive_);
        // Works out Content-Length from the body, so it has to come after the body is in place.
        out->prepare_payload();
        layer().expires_after(timeout());
        bhttp::async_write(stream_, *out, [self = this->shared_from_this(), out](beast::error_code ec, size_t) {
            if (ec || !out->keep_alive()) return self->close();
            self->read_request();
        });
    }

    // ---------------------------------------------------------- the event stream

    void begin_stream(unsigned long long after) {
        // Adding first and undoing on refusal keeps two sessions from both taking the last place.
        // With a limit of 8, the eighth client sees 7 and gets in, the ninth sees 8 and is
        // answered 503.
        if (server_->streams.fetch_add(1) >= server_->settings.max_stream_clients) {
            server_->streams.fetch_sub(1);
            Response busy;
            busy.status = 503;
            busy.headers.push_back({"Retry-After", "30"});
            busy.body = json_error("already " + std::to_string(server_->settings.max_stream_clients) +
                                   " event-stream clients, the most allowed");
            keep_alive_ = false;
            return respond(std::move(busy));
        }
        // Set only once the place is granted, since ~Session gives a place back whenever this is
        // true.
        streaming_ = true;
        if (server_->hooks.answered) server_->hooks.answered(request_, 200);
        stream_head_.emplace(bhttp::status::ok, 11);
        common_headers(*stream_head_, server_->settings.server_name);
        stream_head_->set(bhttp::field::content_type, "text/event-stream");
        stream_head_->chunked(true);
        // The serializer refers to stream_head_ and the write outlasts this call, which is why
        // both are members and not locals.
        serializer_.emplace(*stream_head_);
        // Registered before the backlog is read: what comes meanwhile queues behind it, and
        // what both give is sent once (by its number).
        server_->add_sink(this->shared_from_this());
        Entries entries = server_->hooks.backlog ? server_->hooks.backlog(after) : Entries{};
        // Computed after the hook because the hook may raise `after`: if a client asks from 3 and
        // the hook raises it to 50, the first number accepted is 51.
        next_ = after + 1;
        server_->work_done();
        layer().expires_after(timeout());
        bhttp::async_write_header(stream_, *serializer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->head_sent_ = true;
            self->watch_for_close();
            self->arm_heartbeat();
            self->write_next();
        });
        // Runs before the head is written, so the entries only queue up here; the head's
        // completion handler starts sending them.
        queue_entries(entries);
    }

    void queue_entries(const Entries &entries) {
        if (closed_) return;
        for (const auto &[seq, text] : entries) {
            // Drops what was already queued. If the backlog gave 11 to 13, next_ is 14, so a
            // publish of 13 and 14 made meanwhile adds only 14.
            if (seq < next_) continue;
            next_ = seq + 1;
            // The text goes into a single data line and the blank line ends the event, so an
            // entry's text must not contain a line feed.
            std::string event =
                "id: " + std::to_string(seq) + "\nevent: " + server_->settings.stream_event + "\ndata: " + text + "\n\n";
            queued_bytes_ += event.size();
            out_.push_back(std::move(event));
        }
        if (queued_bytes_ > size_t(server_->settings.max_stream_backlog)) {
            server_->notice("event-stream client " + remote_ + " fell " + std::to_string(queued_bytes_) +
                            " bytes behind: dropped");
            return close();
        }
        write_next();
    }

    // Sends one event and calls itself again from the completion handler until the queue is empty.
    // writing_ ensures a single write at a time, as overlapping writes would mix their bytes;
    // callers may therefore call it freely.
    void write_next() {
        if (!head_sent_ || writing_ || out_.empty() || closed_) return;
        writing_ = true;
        layer().expires_after(timeout());  // a client that stops reading lets go of its place
        auto chunk = std::make_shared<std::string>(std::move(out_.front()));
        out_.pop_front();
        queued_bytes_ -= chunk->size();
        // make_chunk only frames the buffer as one HTTP chunk and does not copy it, so the handler
        // holds `chunk` until the write is done.
        net::async_write(stream_, bhttp::make_chunk(net::buffer(*chunk)),
                         [self = this->shared_from_this(), chunk](beast::error_code ec, size_t) {
                             self->writing_ = false;
                             if (ec) return self->close();
                             self->layer().expires_never();
                             self->write_next();
                         });
    }

    void arm_heartbeat() {
        heartbeat_.emplace(stream_.get_executor());
        heartbeat_->expires_after(std::chrono::seconds(server_->settings.heartbeat_s));
        heartbeat_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
            // close() cancels the timer, but an expiry that was already queued arrives without an
            // error, hence the check of closed_ as well.
            if (ec || self->closed_) return;
            if (self->out_.empty() && !self->writing_) self->out_.push_back(": keep-alive\n\n");
            self->write_next();
            self->arm_heartbeat();
        });
    }

    // A stream client sends nothing more: a read that ends tells that it went away.
    void watch_for_close() {
        stream_.async_read_some(net::buffer(sink_byte_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->watch_for_close();
        });
    }

    // Safe to repeat: closing makes pending reads and writes end with errors, and their handlers
    // call this again. The session itself is destroyed once those handlers have let go of it.
    void close() {
        if (closed_) return;
        closed_ = true;
        if (heartbeat_) heartbeat_->cancel();
        beast::error_code ec;
        layer().socket().shutdown(tcp::socket::shutdown_both, ec);
        layer().close();
    }

    std::shared_ptr<Server::Impl> server_;
    Stream stream_;
    std::string remote_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    Request request_;
    bool keep_alive_ = false;
    unsigned version_ = 11;
    bool closed_ = false;
    // 0 while it is not waiting.
    unsigned long long ticket_ = 0;  // its place among those waiting, while it waits
    // The stream:
    bool streaming_ = false, head_sent_ = false, writing_ = false;
    // The lowest entry number still to be queued; anything below it is skipped.
    unsigned long long next_ = 0;
    std::deque<std::string> out_;
    size_t queued_bytes_ = 0;
    std::optional<bhttp::response<bhttp::empty_body>> stream_head_;
    std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer_;
    std::optional<net::steady_timer> heartbeat_;
    char sink_byte_[64];
};

void Server::Impl::accept() {
    // Each accepted socket gets its own strand, so one connection's handlers never run at the same
    // time, while different connections can use different threads.
    acceptor->async_accept(net::make_strand(*ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
        if (ec == net::error::operation_aborted) return;  // stopping
        if (!ec) {
            // At the bound, one that has waited longest makes room if allowed; it lets go of its
            // place as it closes, so the count stays above the bound for that moment.
            bool over = self->connections.fetch_add(1) >= self->settings.max_connections;
            // fetch_add gives the count before this connection: with a limit of 64, the 65th sees
            // 64 and is over. It is refused when make_room is off or no connection is waiting.
            if (over && !(self->settings.make_room && self->make_room())) {
                self->connections.fetch_sub(1);
                self->refuse_connection(s);
            } else {
                beast::error_code e;
                // Read before the socket is moved into the session. It fails when the client has
                // already gone, and the address is then "?".
                auto ep = s.remote_endpoint(e);
                std::string remote = e ? "?" : ep.address().to_string() + ":" + std::to_string(ep.port());
                if (self->tls) {
                    using S = beast::ssl_stream<beast::tcp_stream>;
                    // Nothing here keeps the session; the handlers that run() queues are what hold
                    // it from now on.
                    std::make_shared<Session<S>>(self, S(beast::tcp_stream(std::move(s)), *self->tls), remote)->run();
                } else {
                    std::make_shared<Session<beast::tcp_stream>>(self, beast::tcp_stream(std::move(s)), remote)->run();
                }
            }
        }
        self->accept();
    });
}

// ------------------------------------------------------------------ the server

Server::Server(const Settings &settings, Hooks hooks, Handler handler)
    : impl_(std::make_shared<Impl>(settings, std::move(hooks), std::move(handler))) {
    Impl &s = *impl_;
    if (settings.tls) {
        s.tls.emplace(ssl::context::tls_server);
        SSL_CTX *ctx = s.tls->native_handle();
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file.c_str()) != 1)
            throw std::runtime_error(settings.cert_file + ": not a PEM certificate chain");
        if (SSL_CTX_use_PrivateKey_file(ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1)
            throw std::runtime_error(settings.key_file + ": not the PEM private key of " + settings.cert_file);
        // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT, a client that sends no certificate also
        // completes the handshake.
        if (settings.ask_client_certificate) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_for_pinning);
        // With no tickets sent, a client has nothing to resume from, so every connection goes
        // through a full handshake.
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    beast::error_code ec;
    // Takes only a literal address; a name such as "localhost" is refused, as nothing is resolved
    // here.
    auto address = net::ip::make_address(settings.host, ec);
    if (ec) throw std::runtime_error("listen: '" + settings.host + "' is not an IP address");
    tcp::endpoint at(address, uint16_t(settings.port));
    s.acceptor.emplace(*s.ioc);
    s.acceptor->open(at.protocol(), ec);
    // Must be set before bind: it lets a restarted server take its port again while old
    // connections linger in TIME_WAIT.
    if (!ec) s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor->bind(at, ec);
    if (!ec) s.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("cannot listen on " + settings.host + ":" + std::to_string(settings.port) + ": " +
                                 ec.message());
}

Server::~Server() {
    // Stopping drops answers not yet written. The threads are joined next, so the Server must not
    // be destroyed from one of its own handlers.
    impl_->ioc->stop();
    for (std::thread &t : impl_->threads)
        if (t.joinable()) t.join();
    // The sessions and timers still waiting hold the server: dropping what waits lets them go,
    // the acceptor first, since it belongs to the context.
    impl_->acceptor.reset();
    // Destroying the context destroys the queued handlers and the sessions they hold, whose
    // destructors still use Impl; impl_ keeps it alive meanwhile. No Reply may be called after
    // this, as it would post to a context that is gone.
    impl_->ioc.reset();
}

// Asks the socket, so with settings.port 0 it gives the port the system picked, even before
// start().
int Server::port() const { return impl_->acceptor->local_endpoint().port(); }

void Server::start() {
    // Queued before the threads begin, because run() returns at once when the context has no work;
    // the accept, renewed each time, keeps the threads running.
    impl_->accept();
    for (int i = 0; i < impl_->settings.threads; i++)
        impl_->threads.emplace_back([impl = impl_.get()] {
            if (impl->hooks.thread_start) impl->hooks.thread_start();
            impl->ioc->run();
        });
}

void Server::after(int ms, std::function<void()> fn) {
    // The handler holds the timer, since destroying it would cancel the wait. It runs on no
    // strand, so `fn` may run beside other handlers, and it is dropped unrun if the server stops
    // first.
    auto timer = std::make_shared<net::steady_timer>(*impl_->ioc, std::chrono::milliseconds(ms));
    timer->async_wait([timer, fn = std::move(fn), impl = impl_.get()](beast::error_code ec) {
        if (ec) return;
        fn();
        impl->work_done();
    });
}

// Entries have to be published in rising order of number: a session skips one that reaches it
// after a higher one. The lock is held only while the deliveries are posted, not while clients are
// written to.
void Server::publish(const Entries &entries) {
    auto shared = std::make_shared<const Entries>(entries);
    std::lock_guard<std::mutex> lock(impl_->sinks_mu);
    for (const auto &w : impl_->sinks)
        if (auto s = w.lock()) s->deliver(shared);
}

int Server::stream_clients() const { return impl_->streams.load(); }

}  // namespace tb::http
