/*
 * Runs a blocking HTTPS server on one background thread, which takes each connection through TLS
 * handshake, one request, the handler's answer and shutdown before it accepts the next. Test
 * threads swap the certificate or handler and read the recordings under the mutex that the server
 * thread also takes. The socket listens before the thread starts, so a client may connect as soon
 * as the constructor returns. Destruction sets a flag, wakes the accept with a connection of its
 * own and joins the thread.
 */
#include "httpsfake.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>

namespace nv::testsupport {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 127 can be.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A peer that stops talking must not hold the server for long.
void limitWaits(tcp::socket& s) {
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// `mu` guards the certificate paths, the handler and both recordings. `stopping` is atomic because
// the loop reads it without the lock.
struct HttpsFake::Impl {
    asio::io_context ioc;
    // Port 0 lets the system pick a free port, which the constructor reads back.
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::mutex mu;
    std::string cert, key;
    Handler handler;
    std::vector<Request> requests;
    std::vector<Clock::time_point> connections;
    std::atomic<bool> stopping{false};
    std::thread thread;

    void run() {
        while (!stopping) {
            tcp::socket s(ioc);
            boost::system::error_code ec;
            acceptor.accept(s, ec);
            // Checked again after accept, so the destructor's wake-up connection is neither served
            // nor recorded.
            if (stopping) return;
            if (!ec) serve(s);
        }
    }

    void serve(tcp::socket& s) {
        limitWaits(s);
        // A context for each connection makes a changed certificate take effect at the next one.
        asio::ssl::context ctx(asio::ssl::context::tls_server);
        Handler h;
        boost::system::error_code ec;
        {
            std::scoped_lock lk(mu);
            ctx.use_certificate_chain_file(cert, ec);
            if (!ec) ctx.use_private_key_file(key, asio::ssl::context::pem, ec);
            // The handler is copied and later called without the lock, so it may itself call
            // Requests or SetHandler. It must not throw, as nothing on this thread catches.
            h = handler;
        }
        asio::ssl::stream<tcp::socket&> stream(s, ctx);
        {
            std::scoped_lock lk(mu);
            // Recorded before the handshake, so a client that rejects the certificate still counts
            // as a connection.
            connections.push_back(Clock::now());
        }
        if (!ec) stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(stream, buf, req, ec);
        if (ec) return;
        Request r{std::string(req.method_string()), std::string(req.target()), req.body(), {}, Clock::now()};
        // Names that differ just in case share one entry, and a repeated header keeps its last
        // value.
        for (const auto& f : req) r.headers[lower(std::string(f.name_string()))] = std::string(f.value());
        {
            std::scoped_lock lk(mu);
            // Stored before the handler runs, so WaitRequests can return while the answer is still
            // to be sent.
            requests.push_back(r);
        }
        const Answer a = h ? h(r) : Answer{404, "text/plain", "no handler"};
        http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
        res.set(http::field::content_type, a.contentType);
        res.body() = a.body;
        // Sets Content-Length from the body, so it must follow the body's assignment.
        res.prepare_payload();
        res.keep_alive(false);
        http::write(stream, res, ec);
        stream.shutdown(ec);
    }
};

HttpsFake::HttpsFake(std::string certFile, std::string keyFile, Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->cert = std::move(certFile);
    impl_->key = std::move(keyFile);
    impl_->handler = std::move(handler);
    port_ = impl_->acceptor.local_endpoint().port();
    // Started last: the fields above are set without the lock because no other thread exists yet.
    impl_->thread = std::thread([this] { impl_->run(); });
}

HttpsFake::~HttpsFake() {
    // The flag must be set before the connection below. Otherwise the thread could accept it, see
    // no stop and block again, and join would never return.
    impl_->stopping = true;
    // Wakes the blocked accept.
    boost::system::error_code ec;
    tcp::socket poke(impl_->ioc);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    impl_->thread.join();
}

void HttpsFake::SetCertificate(std::string certFile, std::string keyFile) {
    std::scoped_lock lk(impl_->mu);
    impl_->cert = std::move(certFile);
    impl_->key = std::move(keyFile);
}

void HttpsFake::SetHandler(Handler handler) {
    std::scoped_lock lk(impl_->mu);
    impl_->handler = std::move(handler);
}

std::vector<HttpsFake::Request> HttpsFake::Requests() {
    std::scoped_lock lk(impl_->mu);
    return impl_->requests;
}

std::vector<HttpsFake::Clock::time_point> HttpsFake::Connections() {
    std::scoped_lock lk(impl_->mu);
    return impl_->connections;
}

std::vector<HttpsFake::Request> HttpsFake::WaitRequests(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto all = Requests();
        // Returns all requests since the start, and fewer than `n` when the time runs out, so
        // callers must check the size.
        if (all.size() >= n || Clock::now() >= deadline) return all;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace nv::testsupport
