/*
 * Drives a two-node demo for tests and talks to its console over blocking HTTPS. A
 * ConsoleConnection connects in its constructor, then serves either whole request and answer
 * rounds or one stream, where open_stream() must come before read_until(). Both share one read
 * buffer, so bytes read ahead by one call are there for the next. ConsoleDemo::start() edits the
 * laid-out configuration, starts the nodes and learns the port and tokens that get(), post() and
 * the tests then use.
 */
#include "console_fixture.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fstream>
#include <regex>
#include <sstream>

namespace tbtest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using nlohmann::json;

// Members are destroyed in reverse order, so the stream goes before the context and io_context it
// was built on. Keep those two declared first.
struct ConsoleConnection::Impl {
    net::io_context ioc;
    ssl::context ctx{ssl::context::tls_client};
    // Optional because it can be built only once ctx holds the client certificate, if there is
    // one.
    std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::empty_body>> head;
    std::string pending;  // stream bytes read past what was asked for
};

ConsoleConnection::ConsoleConnection(int port, const std::string &client_cert, const std::string &client_key)
    : impl_(std::make_unique<Impl>()) {
    impl_->ctx.set_verify_mode(ssl::verify_none);
    beast::error_code ec;
    if (!client_cert.empty()) {
        impl_->ctx.use_certificate_file(client_cert, ssl::context::pem, ec);
        impl_->ctx.use_private_key_file(client_key, ssl::context::pem, ec);
    }
    // A TLS stream takes its certificate settings from the context when it is created, so files
    // loaded into ctx after this line would not be presented.
    impl_->stream.emplace(impl_->ioc, impl_->ctx);
    auto &tcp = beast::get_lowest_layer(*impl_->stream);
    tcp.expires_after(std::chrono::seconds(10));
    tcp.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), uint16_t(port)), ec);
    // The handshake runs only on a connected socket. Its error lands in the same ec, so connected_
    // is true only when both steps worked.
    if (!ec) impl_->stream->handshake(ssl::stream_base::client, ec);
    connected_ = !ec;
}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it. The TCP socket is
// shut down without a TLS goodbye, and the error is ignored because the peer may have closed first
// or the connect may have failed.
ConsoleConnection::~ConsoleConnection() {
    beast::error_code ec;
    beast::get_lowest_layer(*impl_->stream).socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
}

namespace {

// A template because request() passes a message with a string body and open_stream() one with an
// empty body. When a header name repeats, the last value wins.
template <typename Message>
void copy_headers(const Message &m, HttpAnswer &a) {
    for (const auto &f : m) {
        std::string name(f.name_string());
        // The cast matters: tolower() is undefined for a negative char.
        for (char &c : name) c = char(tolower(static_cast<unsigned char>(c)));
        a.headers[name] = std::string(f.value());
    }
}

}  // namespace

HttpAnswer ConsoleConnection::request(const std::string &method, const std::string &target, const std::string &token,
                                      const std::string &body, const std::vector<std::string> &extra_headers) {
    HttpAnswer a;
    if (!connected_) return a;
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    for (const std::string &h : extra_headers) {
        // Each extra header must read "Name: value", with one space. For "Origin: x" the colon is
        // at 6 and the value starts at 8. set() replaces a field of that name, so an extra header
        // can override Host or Authorization.
        size_t colon = h.find(':');
        req.set(h.substr(0, colon), h.substr(colon + 2));
    }
    req.body() = body;
    // An empty POST still gets Content-Length: 0, while a GET without a body carries no length.
    if (!body.empty() || method == "POST") req.prepare_payload();
    beast::error_code ec;
    beast::get_lowest_layer(*impl_->stream).expires_after(std::chrono::seconds(15));
    http::write(*impl_->stream, req, ec);
    http::response_parser<http::string_body> res;
    // Allows answers up to 64 MiB (64 << 20 bytes), above the parser's default limit.
    res.body_limit(64u << 20);
    http::read(*impl_->stream, impl_->buffer, res, ec);
    // Without a complete head the status stays 0. If the read fails later, the status, the headers
    // and the part of the body that came are still returned.
    if (!res.is_header_done()) return a;
    a.status = int(res.get().result_int());
    copy_headers(res.get(), a);
    a.body = res.get().body();
    return a;
}

HttpAnswer ConsoleConnection::open_stream(const std::string &target, const std::string &token) {
    HttpAnswer a;
    if (!connected_) return a;
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token);
    beast::error_code ec;
    beast::get_lowest_layer(*impl_->stream).expires_after(std::chrono::seconds(15));
    http::write(*impl_->stream, req, ec);
    // A parser handles one message only, so each call makes a new one.
    impl_->head.emplace();
    http::read_header(*impl_->stream, impl_->buffer, *impl_->head, ec);
    if (ec) return a;
    a.status = int(impl_->head->get().result_int());
    copy_headers(impl_->head->get(), a);
    if (a.status != 200) {  // an error answer has a body to read
        // read_header() stopped before the body, so the parser can still change its body type and
        // go on from the same buffer.
        http::response_parser<http::string_body> whole(std::move(*impl_->head));
        http::read(*impl_->stream, impl_->buffer, whole, ec);
        a.body = whole.get().body();
    }
    return a;
}

bool ConsoleConnection::read_until(const std::string &text, std::string *got) {
    beast::error_code ec;
    std::string &seen = impl_->pending;
    // What is in the parser's buffer already, then what comes (chunk framing included: the
    // texts looked for never span a chunk's head).
    seen += beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
    beast::get_lowest_layer(*impl_->stream).expires_after(std::chrono::seconds(20));
    while (seen.find(text) == std::string::npos) {
        char buf[4096];
        size_t n = impl_->stream->read_some(net::buffer(buf), ec);
        if (ec) break;
        seen.append(buf, n);
    }
    size_t at = seen.find(text);
    // With "one two" pending and "ne" sought, at is 1: got becomes "one" and " two" stays for the
    // next call. When the text never came, got receives everything seen and pending is kept whole.
    if (got) *got = seen.substr(0, at == std::string::npos ? seen.size() : at + text.size());
    if (at == std::string::npos) return false;
    seen.erase(0, at + text.size());
    return true;
}

bool ConsoleConnection::closed_by_server() {
    beast::error_code ec;
    char byte;
    beast::get_lowest_layer(*impl_->stream).expires_after(std::chrono::seconds(20));
    // Reads the TCP socket beneath TLS, so any raw byte gives false, as does an error other than
    // end of file or reset.
    beast::get_lowest_layer(*impl_->stream).socket().read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
}

// ------------------------------------------------------------------ the demo

ConsoleDemo::ConsoleDemo() = default;

// A failed ASSERT leaves only this function; the caller runs on, so port and the tokens may still
// be unset.
void ConsoleDemo::start(const json &console_para, const json &registry_para) {
    ASSERT_TRUE(cluster.lay_out_demo());
    json server = json::parse(read_file(dir.file("demo/server.json")));
    for (json &m : server["modules"]) {
        if (!m.is_object()) continue;
        // update() replaces whole top-level keys of para and keeps the others; nested objects are
        // not merged.
        if (m["name"] == "console" && !console_para.is_null()) m["para"].update(console_para);
        if (m["name"] == "attest_registry" && !registry_para.is_null()) m["para"].update(registry_para);
    }
    if (with_metrics_ports) {
        server["metrics_port"] = server_metrics_port = free_port();
        json client = json::parse(read_file(dir.file("demo/client.json")));
        // Draws again until the client's port differs from the server's.
        do client_metrics_port = free_port();
        while (client_metrics_port == server_metrics_port);
        client["metrics_port"] = client_metrics_port;
        std::ofstream(dir.file("demo/client.json")) << client.dump(2);
    }
    // Must be written before start_demo(), so that the nodes start with the edited files.
    std::ofstream(dir.file("demo/server.json")) << server.dump(2);
    ASSERT_TRUE(cluster.start_demo());
    ASSERT_TRUE(cluster.wait_for_text("server", "stdout.log", "console: listening on"));
    std::smatch m;
    std::string out = cluster.file("server", "stdout.log");
    ASSERT_TRUE(std::regex_search(out, m, std::regex("console: listening on https://127\\.0\\.0\\.1:([0-9]+)/")));
    port = std::stoi(m[1]);
    std::istringstream tokens(read_file(dir.file("demo/server/console_tokens")));
    std::string role, name, token;
    for (std::string line; std::getline(tokens, line);) {
        std::istringstream words(line);
        // Lines read "role name token"; shorter ones and those starting with # are skipped. Any
        // role but operator counts as viewer, and a later line for a role replaces the earlier
        // token.
        if (!(words >> role >> name >> token) || role[0] == '#') continue;
        (role == "operator" ? operator_token : viewer_token) = token;
    }
    ASSERT_FALSE(operator_token.empty());
    ASSERT_FALSE(viewer_token.empty());
}

HttpAnswer ConsoleDemo::get(const std::string &target, const std::string &token) {
    // Each call uses a connection of its own, closed on return. If connecting fails, the answer
    // has status 0.
    return ConsoleConnection(port).request("GET", target, token);
}

HttpAnswer ConsoleDemo::post(const std::string &target, const std::string &token, const std::string &body) {
    return ConsoleConnection(port).request("POST", target, token, body);
}

std::string ConsoleDemo::client_uuid() {
    std::string uuid;
    // The result of the wait is not checked: without a uuid the returned string is empty, which
    // callers must test for.
    wait_until([&] {
        json v = cluster.node_view("server", "client-1");
        if (v.is_null()) return false;
        uuid = v.value("node_uuid", "");
        return !uuid.empty();
    });
    return uuid;
}

}  // namespace tbtest
