/*
 * Runs Beast's asynchronous HTTP and WebSocket operations on a background thread, so that the
 * calling thread can wait for each with a deadline. Fetch and SendCut make a Loop and a connection
 * for a single call and take it step by step through Await. WsClient keeps its Loop for its whole
 * life: a self-renewing read puts messages into a queue that Next empties, while Write posts to
 * the loop and waits. Once an Await has timed out its loop is stopped for good, so nothing more
 * can run on that connection.
 */
#include "webclient.hpp"

#include "timescale.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nv::testsupport {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// An io_context on a thread of its own, so calls can wait on futures with deadlines.
struct Loop {
    net::io_context ioc;
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    // Declared last, since the thread starts at once and uses the two members above; without the
    // guard run() could return before the first operation.
    std::thread thread{[this] { ioc.run(); }};
    // Lets the pending handlers finish, then ends the thread.
    void Finish() {
        // run() returns only when nothing is pending, so whatever is still waiting on a socket
        // must be closed or done first, or the join hangs.
        work.reset();
        if (thread.joinable()) thread.join();
    }
    // Ends the thread without running what is still pending.
    void Halt() {
        ioc.stop();
        // The check lets this follow a Finish or an earlier Halt, as it does in the destructor.
        if (thread.joinable()) thread.join();
    }
    ~Loop() { Halt(); }

    // The result of one of the loop's operations, waiting at most `timeout` (times
    // NV_TIME_SCALE). On a timeout the loop halts before the error leaves: the operation
    // stays pending and must never complete into the caller's buffers as they go.
    template <class T>
    T Await(std::future<T> f, std::chrono::milliseconds timeout, const char* what) {
        if (f.wait_for(Scaled(timeout)) != std::future_status::ready) {
            Halt();
            throw std::runtime_error(std::string(what) + ": timeout");
        }
        // An operation started with use_future that failed rethrows its error here, as a
        // boost::system::system_error.
        return f.get();
    }
};

tcp::endpoint local(int port) { return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

template <class Stream>
HttpReply exchange(Loop& loop, Stream& stream, const HttpCall& call, int port, std::chrono::milliseconds timeout) {
    http::request<http::string_body> req{http::string_to_verb(call.method), call.target, 11};
    // string_to_verb gives unknown for a method Beast does not list; its text is then sent as it
    // stands.
    if (req.method() == http::verb::unknown) req.method_string(call.method);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // set() replaces a field of the same name: a caller's Host wins over the one above, and of two
    // pairs with one name only the second is sent.
    for (const auto& [k, v] : call.headers) req.set(k, v);
    req.body() = call.body;
    // A Content-Length from the caller is kept, even if it does not match the body. A POST with an
    // empty body gets a length of 0.
    if ((!call.body.empty() || call.method == "POST") && req.count(http::field::content_length) == 0)
        req.prepare_payload();
    req.keep_alive(false);
    loop.Await(http::async_write(stream, req, net::use_future), timeout, "write");
    // Taken before the callback runs, so the time spent in it counts as part of the exchange.
    const auto sent = std::chrono::steady_clock::now();
    if (call.sent) call.sent();
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // 1 GiB, because the parser's own default limit would turn a large reply into an error.
    parser.body_limit(1ull << 30);
    // A HEAD reply may state a length but carries no body; without this the read would wait for
    // bytes that never come.
    parser.skip(call.method == "HEAD");
    loop.Await(http::async_read(stream, buf, parser, net::use_future), timeout, "read");
    auto res = parser.release();
    HttpReply out;
    out.sent = sent;
    out.status = res.result_int();
    for (const auto& f : res) {
        std::string name(f.name_string());
        // Lower case lets Header find a name however the server wrote it. When a field is
        // repeated, the last value stays.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out.headers[name] = std::string(f.value());
    }
    out.body = std::move(res.body());
    return out;
}

}  // namespace

// A missing header and an empty one both give an empty string.
std::string HttpReply::Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
}

// The timeout holds for each step, not for the whole: at 10 s, connect, handshake, write and read
// may together take up to 40 s before scaling. The loop is declared before the streams so that
// they go first, while their io_context still exists.
HttpReply Fetch(int port, const HttpCall& call, bool tls, std::chrono::milliseconds timeout) {
    Loop loop;
    if (!tls) {
        beast::tcp_stream stream(loop.ioc);
        loop.Await(stream.async_connect(local(port), net::use_future), timeout, "connect");
        return exchange(loop, stream, call, port, timeout);
    }
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(loop.ioc, ctx);
    loop.Await(beast::get_lowest_layer(stream).async_connect(local(port), net::use_future), timeout, "connect");
    loop.Await(stream.async_handshake(ssl::stream_base::client, net::use_future), timeout, "handshake");
    return exchange(loop, stream, call, port, timeout);
}

void SendCut(int port, const HttpCall& call, std::size_t bodyBytes) {
    const auto timeout = std::chrono::seconds(10);
    Loop loop;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(loop.ioc, ctx);
    loop.Await(beast::get_lowest_layer(stream).async_connect(local(port), net::use_future), timeout, "connect");
    loop.Await(stream.async_handshake(ssl::stream_base::client, net::use_future), timeout, "handshake");
    http::request<http::empty_body> req{http::string_to_verb(call.method), call.target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : call.headers) req.set(k, v);
    // Set after the caller's headers, so it replaces a Content-Length among them. With a body of
    // 1000 bytes and bodyBytes 400, the header announces 1000 and 400 follow.
    req.content_length(call.body.size());
    // An empty-body request with its own serializer lets the header go out alone; the body bytes
    // are then written raw.
    http::request_serializer<http::empty_body> header(req);
    loop.Await(http::async_write_header(stream, header, net::use_future), timeout, "write header");
    // The smaller of the two sizes keeps the buffer inside the body: a larger bodyBytes sends all
    // of it.
    loop.Await(net::async_write(stream, net::buffer(call.body.data(), std::min(bodyBytes, call.body.size())),
                           net::use_future),
          timeout, "write body");
    // Closes the TCP socket with no TLS shutdown, so the server sees the stream break off.
    beast::get_lowest_layer(stream).close();
}

struct WsClient::Impl {
    Loop loop;
    ssl::context ctx{ssl::context::tls_client};
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{loop.ioc, ctx};
    beast::flat_buffer buf;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Event> events;

    // Called on the loop's thread, while Next takes events on the caller's; mu guards only the
    // queue between them.
    void push(Event e) {
        {
            std::scoped_lock lk(mu);
            events.push_back(std::move(e));
        }
        cv.notify_all();
    }
    // Runs on the loop's thread only.
    static void read(const std::shared_ptr<Impl>& self) {
        // Each pending read holds a reference to the Impl. After an error no new read starts, so
        // the close is the last event and that reference goes.
        self->ws.async_read(self->buf, [self](beast::error_code ec, std::size_t) {
            if (ec) return self->push({true, ec.message()});
            self->push({false, beast::buffers_to_string(self->buf.data())});
            // async_read appends to the buffer: without this, "ab" followed by "c" would arrive as
            // "ab" and "abc".
            self->buf.consume(self->buf.size());
            read(self);
        });
    }
};

WsClient::WsClient(int port, const std::string& target, bool reading) : impl_(std::make_shared<Impl>()) {
    const auto timeout = std::chrono::seconds(10);
    impl_->ctx.set_verify_mode(ssl::verify_none);
    auto& lowest = beast::get_lowest_layer(impl_->ws);
    impl_->loop.Await(lowest.async_connect(local(port), net::use_future), timeout, "connect");
    impl_->loop.Await(impl_->ws.next_layer().async_handshake(ssl::stream_base::client, net::use_future), timeout,
                      "tls");
    impl_->loop.Await(impl_->ws.async_handshake("127.0.0.1:" + std::to_string(port), target, net::use_future), timeout,
          "websocket handshake");
    // Starts only after the handshakes, and on the loop's thread, where the later reads run too.
    // Without reading, no event is ever queued, so Next can only time out and a close goes
    // unnoticed.
    if (reading) net::post(impl_->loop.ioc, [self = impl_] { Impl::read(self); });
}

WsClient::~WsClient() {
    // Posted because a read may be pending on the stream, which two threads must not use at once.
    // The TCP socket is closed without a WebSocket close frame.
    net::post(impl_->loop.ioc, [impl = impl_] { beast::get_lowest_layer(impl->ws).close(); });
    // The read loop ends on the close; the Impl is then released on this thread.
    impl_->loop.Finish();
}

void WsClient::Write(const std::string& text) {
    // The promise and the text are shared with the handlers, so they outlast this call if it times
    // out with the write still pending.
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    auto data = std::make_shared<const std::string>(text);
    net::post(impl_->loop.ioc, [impl = impl_, done, data] {
        impl->ws.text(true);
        impl->ws.async_write(net::buffer(*data),
                             [done, data](beast::error_code ec, std::size_t) { done->set_value(ec); });
    });
    // Waiting here keeps writes from overlapping, as the stream takes one at a time; calls from
    // several threads at once would break that.
    const auto ec = impl_->loop.Await(std::move(result), std::chrono::seconds(10), "websocket write");
    if (ec) throw std::runtime_error("websocket write: " + ec.message());
}

std::optional<WsClient::Event> WsClient::Next(std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    // The timeout is used as given, without the scale. Events already queued are returned at once,
    // in order of arrival; after the close event nothing more comes.
    if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->events.empty(); })) return std::nullopt;
    Event e = std::move(impl_->events.front());
    impl_->events.pop_front();
    return e;
}

}  // namespace nv::testsupport
