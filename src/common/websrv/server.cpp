// Listeners and HTTP sessions. A session is kept alive by its pending operations
// and runs on its own strand, handler chain included.
#include "common/websrv/server.hpp"

#include "common/websrv/io_internal.hpp"
#include "common/websrv/limits_internal.hpp"
#include "common/websrv/pools_internal.hpp"
#include "common/websrv/session_internal.hpp"
#include "common/websrv/spool_internal.hpp"
#include "common/websrv/tls_internal.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

namespace nv::common::websrv {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using internal::BeastRequest;

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kShutdownTimeout{5};
// How often a body that waits for room in memory looks again.
constexpr std::chrono::milliseconds kBodyMemoryRetry{20};
constexpr const char* kTooLarge = "request body too large";
constexpr const char* kUnavailable = "503 Service Unavailable";

std::string endpointText(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
}

template <class Derived>
class HttpSession {
public:
    HttpSession(std::shared_ptr<const Engine> engine, std::string remote, internal::ConnectionSlot slot)
        : engine_(std::move(engine)), remote_(std::move(remote)), slot_(std::move(slot)) {}
    ~HttpSession() { internal::SessionEnded(); }

protected:
    void doRead() {
        inMemory_.reset();
        spooled_.reset();
        discarded_.reset();
        memory_ = {};
        growing_ = false;
        answered_ = false;
        header_.emplace();
        header_->header_limit(kMaxHeaderSize);
        // The route's own limit applies once the header has named the route.
        header_->body_limit(boost::none);
        beast::get_lowest_layer(stream()).expires_after(kReadTimeout);
        http::async_read_header(stream(), buffer_, *header_, beast::bind_front_handler(&HttpSession::onHeader, self()));
    }

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
    auto& stream() { return derived().Stream(); }
    std::shared_ptr<Derived> self() { return derived().shared_from_this(); }

    // The HTTP version of the request being read, whichever parser holds it.
    unsigned version() const {
        if (inMemory_) return inMemory_->get().version();
        if (spooled_) return spooled_->get().version();
        if (discarded_) return discarded_->get().version();
        return header_ ? header_->get().version() : 11;
    }

    // Decides on the header: a request with a body but without a route, or one its
    // route refuses on the header, is answered at once; a body whose announced length
    // is over the route's limit is refused at once (unless the route answers such a
    // request itself: then the body is dropped); else the body goes into memory, once
    // there is room for it, or into a spool file.
    void onHeader(beast::error_code ec, std::size_t) {
        if (ec) return onReadError(ec);
        const auto& h = header_->get();
        route_ = engine_->BodyFor(h.method_string(), internal::TargetPath(h.target()).value_or(""));
        const bool hasBody = header_->chunked() || header_->content_length().value_or(0) > 0;
        if (hasBody && (!route_.Routed || route_.CheckedOnHeader)) return checkHeader();
        readBodyFor();
    }

    void readBodyFor() {
        const auto length = header_->content_length();
        const BodyOptions& body = route_.Options;
        const bool over = length && *length > body.Limit;
        if (over && (!body.AnswerOverLimit || *length > kMaxDroppedBody)) return fail(413, kTooLarge);
        if (over) {
            discarded_.emplace(std::move(*header_));
            header_.reset();
            return readBody(*discarded_, kMaxDroppedBody);
        }
        if (body.SpoolDir.empty()) return readIntoMemory(length.value_or(0), body.Limit, Clock::now());
        auto file = SpooledBody::Create(body.SpoolDir);
        if (!file) return fail(500, "Internal Server Error");
        spooled_.emplace(std::move(*header_), std::move(*file));
        header_.reset();
        readBody(*spooled_, body.Limit);
    }

    // The engine's check of the header alone, run where the route's handlers run (it
    // may read the stored user). Its answer, when it gives one, is written at once,
    // then the body is read and dropped as it comes (up to kMaxDroppedBody, else the
    // connection closes after the answer), so a request without a valid login or the
    // right never has its body kept in memory or on disk.
    void checkHeader() {
        BeastRequest head(header_->get().base());
        auto request = internal::ToRequest(head, remote_, Derived::kTls);
        if (!request) return fail(400, "400 Bad Request");
        inClass([engine = engine_, request = std::move(*request)]() mutable -> std::optional<Reply> {
            return internal::Refusal(*engine, std::move(request));
        }, [self = self(), head = std::move(head)](std::optional<Reply> refused) mutable {
            if (!refused) return self->readBodyFor();
            self->answerOnHeader(std::move(head), std::move(*refused));
        });
    }

    void answerOnHeader(BeastRequest head, Reply refused) {
        const auto length = header_->content_length();
        const bool drain = !length || *length <= kMaxDroppedBody;
        discarded_.emplace(std::move(*header_));
        header_.reset();
        answered_ = true;
        draining_ = drain;
        onHandled(std::move(head), std::move(refused), !drain);
    }

    // Runs `work` where the route's class says and hands its result to `then` on the
    // connection's strand; a class that holds all it may, or a request that waited in
    // its queue past kMaxQueueWait, answers 503 instead.
    template <class Work, class Then>
    void inClass(Work work, Then then) {
        const RouteClass cls = route_.Routed ? route_.Class : RouteClass::Inline;
        if (cls == RouteClass::Inline) return then(work());
        auto job = [strand = stream().get_executor(), work = std::move(work),
                    then](bool late) mutable -> internal::Delivery {
            auto hand = [strand, then = std::move(then)](auto result) mutable {
                net::post(strand, [result = std::move(result), then = std::move(then)]() mutable {
                    then(std::move(result));
                });
            };
            if (late) return [hand = std::move(hand)]() mutable { hand(internal::Unavailable()); };
            return [hand = std::move(hand), result = work()]() mutable { hand(std::move(result)); };
        };
        if (!internal::Offload(cls, slot_.Address(), std::move(job))) then(internal::Unavailable());
    }

    // Every body read into memory holds its share of kMaxBodyMemory until it has been
    // handled: its announced length, taken before it is read; a chunked body's share
    // grows as it comes, and one that finds no room is answered 503 at once.
    void readIntoMemory(std::uint64_t bytes, std::size_t limit, Clock::time_point since) {
        if (auto share = internal::BodyMemory::Reserve(bytes)) {
            memory_ = std::move(*share);
            growing_ = header_->chunked();
            inMemory_.emplace(std::move(*header_));
            header_.reset();
            return readBody(*inMemory_, limit);
        }
        if (Clock::now() - since >= kBodyMemoryWait) return fail(503, kUnavailable);
        if (!wait_) wait_.emplace(stream().get_executor());
        wait_->expires_after(kBodyMemoryRetry);
        wait_->async_wait([self = self(), bytes, limit, since](beast::error_code ec) {
            if (!ec) self->readIntoMemory(bytes, limit, since);
        });
    }

    template <class Parser>
    void readBody(Parser& parser, std::uint64_t limit) {
        parser.body_limit(limit);
        bodyStart_ = Clock::now();
        bodyBytes_ = 0;
        readSome(parser);
    }

    template <class Parser>
    void readSome(Parser& parser) {
        if (parser.is_done()) return onRead(parser.release());
        beast::get_lowest_layer(stream()).expires_at(bodyDeadline());
        http::async_read_some(stream(), buffer_, parser, [self = self(), &parser](beast::error_code ec, std::size_t n) {
            if (ec) return self->onReadError(ec);
            self->bodyBytes_ += n;
            if (self->growing_ && !self->memory_.Cover(self->bodyBytes_)) return self->fail(503, kUnavailable);
            self->readSome(parser);
        });
    }

    // What has come of the body so far earns it time at kMinBodyRate beyond
    // kBodyGrace; a pause never lasts longer than kReadTimeout.
    Clock::time_point bodyDeadline() const {
        const std::chrono::duration<double> earned(static_cast<double>(bodyBytes_) / kMinBodyRate);
        return std::min(bodyStart_ + kBodyGrace + std::chrono::duration_cast<Clock::duration>(earned),
                        Clock::now() + kReadTimeout);
    }

    void onReadError(beast::error_code ec) {
        if (ec == http::error::end_of_stream) return derived().DoEof();
        if (answered_) return;  // a body dropped after its answer: the connection just ends
        if (ec == http::error::body_limit) return fail(413, kTooLarge);
        if (ec == http::error::header_limit) return fail(431, "request header fields too large");
        // Timeout, reset, garbage or a spool file that could not be written: nothing to answer.
    }

    void onRead(http::request<internal::SpoolBody> msg) {
        auto spooled = std::make_shared<SpooledBody>(std::move(msg.body()));
        BeastRequest req(std::move(msg.base()));
        if (auto st = spooled->Map(); !st) return fail(500, "Internal Server Error");
        auto request = internal::ToRequest(req, remote_, Derived::kTls);
        if (!request) return fail(400, "400 Bad Request");
        request->Spooled = std::move(spooled);
        handle(std::move(req), std::move(*request));
    }

    void onRead(http::request<internal::DiscardBody> msg) {
        // The body of a request answered on its header: the connection goes on in step.
        if (answered_) return close_ ? derived().DoEof() : doRead();
        // A body over the route's limit, dropped: the route answers without it.
        BeastRequest req(std::move(msg.base()));
        auto request = internal::ToRequest(req, remote_, Derived::kTls);
        if (!request) return fail(400, "400 Bad Request");
        request->BodyOverLimit = true;
        handle(std::move(req), std::move(*request));
    }

    void onRead(BeastRequest req) {
        auto request = internal::ToRequest(req, remote_, Derived::kTls);
        if (!request) return fail(400, "400 Bad Request");
        handle(std::move(req), std::move(*request));
    }

    // The chain runs where the route's class says; its reply is written from the
    // connection's strand.
    void handle(BeastRequest req, Request request) {
        // The handler takes as long as it takes; the write sets its own deadline.
        beast::get_lowest_layer(stream()).expires_never();
        inClass([engine = engine_, request = std::move(request)]() mutable {
            return internal::Run(*engine, std::move(request));
        }, [self = self(), req = std::move(req)](Reply rep) mutable {
            self->memory_ = {};
            self->onHandled(std::move(req), std::move(rep));
        });
    }

    void onHandled(BeastRequest req, Reply rep, bool close = false) {
        try {
            reply(std::move(req), std::move(rep), close);
        } catch (...) {
            // A reply Beast cannot write: drop the connection, never the I/O thread.
            beast::error_code ec;
            beast::get_lowest_layer(stream()).socket().close(ec);
        }
    }

    void reply(BeastRequest req, Reply rep, bool close) {
        if (rep.Upgrade) {
            // WebSockets are served on TLS listeners only: the hub lives on the HTTPS front.
            if constexpr (Derived::kTls) {
                if (beast::websocket::is_upgrade(req))
                    return internal::StartWebSocket(derived().ReleaseStream(), std::move(req), std::move(rep.Upgrade),
                                                    std::move(slot_));
            }
            return write(internal::SimpleResponse(req.version(), 400, "Bad Request"), true);
        }
        write(internal::MakeResponse(req, std::move(rep)), close);
    }

    // Answers an unreadable request and closes the connection.
    void fail(int status, std::string text) {
        draining_ = false;
        write(internal::SimpleResponse(version(), status, std::move(text)), true);
    }

    void write(http::message_generator msg, bool close) {
        close_ = close || !msg.keep_alive();
        out_.emplace(std::move(msg));
        writeSome();
    }

    // Writes chunk by chunk, so the deadline bounds a stalled reader, not a long download.
    void writeSome() {
        beast::error_code ec;
        auto buffers = out_->prepare(ec);
        if (ec) return;
        beast::get_lowest_layer(stream()).expires_after(kWriteTimeout);
        stream().async_write_some(buffers, beast::bind_front_handler(&HttpSession::onWrite, self()));
    }

    void onWrite(beast::error_code ec, std::size_t n) {
        if (ec) return;
        out_->consume(n);
        if (!out_->is_done()) return writeSome();
        out_.reset();
        if (std::exchange(draining_, false)) return readBody(*discarded_, kMaxDroppedBody);
        if (close_) return derived().DoEof();
        doRead();
    }

    std::shared_ptr<const Engine> engine_;
    std::string remote_;
    internal::ConnectionSlot slot_;
    RouteBody route_;  // of the request being read
    beast::flat_buffer buffer_;
    // The header is read first; the body then goes on in the parser the route wants.
    std::optional<http::request_parser<http::empty_body>> header_;
    std::optional<http::request_parser<http::string_body>> inMemory_;
    std::optional<http::request_parser<internal::SpoolBody>> spooled_;
    std::optional<http::request_parser<internal::DiscardBody>> discarded_;
    internal::BodyMemory memory_;  // of the body in inMemory_
    bool growing_ = false;         // with the chunked body it covers
    std::optional<net::steady_timer> wait_;  // for room in memory
    Clock::time_point bodyStart_;
    std::uint64_t bodyBytes_ = 0;
    bool answered_ = false;  // on the header: the body being dropped is only drained
    bool draining_ = false;  // the answer being written is followed by the drain
    std::optional<http::message_generator> out_;
    bool close_ = false;
};

class PlainSession : public HttpSession<PlainSession>, public std::enable_shared_from_this<PlainSession> {
public:
    static constexpr bool kTls = false;
    PlainSession(tcp::socket socket, std::shared_ptr<const Engine> engine, std::string remote,
                 internal::ConnectionSlot slot)
        : HttpSession(std::move(engine), std::move(remote), std::move(slot)), stream_(std::move(socket)) {}

    void Run() {
        net::dispatch(stream_.get_executor(), beast::bind_front_handler(&PlainSession::doRead, shared_from_this()));
    }
    internal::PlainStream& Stream() { return stream_; }
    internal::PlainStream ReleaseStream() { return std::move(stream_); }
    void DoEof() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

private:
    friend class HttpSession<PlainSession>;
    internal::PlainStream stream_;
};

class TlsSession : public HttpSession<TlsSession>, public std::enable_shared_from_this<TlsSession> {
public:
    static constexpr bool kTls = true;
    TlsSession(tcp::socket socket, std::shared_ptr<ssl::context> ctx, std::shared_ptr<const Engine> engine,
               std::string remote, internal::ConnectionSlot slot)
        : HttpSession(std::move(engine), std::move(remote), std::move(slot)),
          ctx_(std::move(ctx)),
          stream_(std::move(socket), *ctx_) {}

    void Run() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            beast::get_lowest_layer(self->stream_).expires_after(kReadTimeout);
            self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
                if (!ec) self->doRead();
            });
        });
    }
    internal::TlsStream& Stream() { return stream_; }
    internal::TlsStream ReleaseStream() { return std::move(stream_); }
    void DoEof() {
        beast::get_lowest_layer(stream_).expires_after(kShutdownTimeout);
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
    }

private:
    friend class HttpSession<TlsSession>;
    std::shared_ptr<ssl::context> ctx_;  // outlives the stream that points into it
    internal::TlsStream stream_;
};

class TcpListener : public Listener, public std::enable_shared_from_this<TcpListener> {
public:
    TcpListener(std::shared_ptr<const Engine> engine, std::shared_ptr<ssl::context> ctx)
        : engine_(std::move(engine)), ctx_(std::move(ctx)), acceptor_(internal::AcceptContext()) {}

    beast::error_code Bind(const tcp::endpoint& ep) {
        beast::error_code ec;
        acceptor_.open(ep.protocol(), ec);
        if (!ec && ep.address().is_v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (!ec) port_ = acceptor_.local_endpoint(ec).port();
        if (ec) {
            beast::error_code ignored;
            acceptor_.close(ignored);
        }
        return ec;
    }

    void Accept() {
        acceptor_.async_accept(net::make_strand(internal::IoContext()),
                               beast::bind_front_handler(&TcpListener::onAccept, shared_from_this()));
    }

    int Port() const override { return port_; }
    void Close() override {
        net::post(acceptor_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            self->acceptor_.close(ec);
        });
    }

private:
    void onAccept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors (or memory): accepting again at once would only spin.
            backoff_.expires_after(kAcceptBackoff);
            backoff_.async_wait([self = shared_from_this()](beast::error_code) { self->Accept(); });
            return;
        }
        beast::error_code epErr;
        const auto remote = socket.remote_endpoint(epErr);
        auto slot = epErr ? std::nullopt : internal::ConnectionSlot::Take(remote.address());
        if (!slot) {
            socket.close(epErr);
            return Accept();
        }
        // Replies go out in several writes; Nagle would hold each tail back for an ACK.
        socket.set_option(tcp::no_delay(true), epErr);
        // The session is made on its own strand, so its memory comes from the I/O threads.
        auto strand = socket.get_executor();
        net::post(strand, [self = shared_from_this(), socket = std::move(socket), text = endpointText(remote),
                           slot = std::move(*slot)]() mutable {
            if (self->ctx_)
                std::make_shared<TlsSession>(std::move(socket), self->ctx_, self->engine_, std::move(text),
                                             std::move(slot))
                    ->Run();
            else
                std::make_shared<PlainSession>(std::move(socket), self->engine_, std::move(text), std::move(slot))
                    ->Run();
        });
        Accept();
    }

    std::shared_ptr<const Engine> engine_;
    std::shared_ptr<ssl::context> ctx_;
    tcp::acceptor acceptor_;
    net::steady_timer backoff_{internal::AcceptContext()};
    int port_ = 0;
};

}  // namespace

Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<const Engine> engine, const std::string& address, int port,
                                         const std::optional<TlsFiles>& tls) {
    std::shared_ptr<ssl::context> ctx;
    if (tls) {
        auto made = internal::TlsContext(*tls);
        if (!made) return std::unexpected(made.error());
        ctx = std::move(*made);
    }
    if (port < 0 || port > 65535) return Fail(fmt::format("listen tcp {}:{}: invalid port", address, port));
    const auto p = static_cast<unsigned short>(port);
    std::vector<tcp::endpoint> candidates;
    if (address.empty()) {
        // Dual-stack where the host has IPv6, else IPv4 alone.
        candidates = {tcp::endpoint(net::ip::address_v6::any(), p), tcp::endpoint(net::ip::address_v4::any(), p)};
    } else {
        beast::error_code ec;
        const auto addr = net::ip::make_address(address, ec);
        if (ec) return Fail(fmt::format("listen tcp {}:{}: {}", address, port, ec.message()));
        candidates = {tcp::endpoint(addr, p)};
    }
    auto listener = std::make_shared<TcpListener>(std::move(engine), std::move(ctx));
    beast::error_code ec;
    for (const auto& ep : candidates) {
        ec = listener->Bind(ep);
        if (!ec || ec != net::error::address_family_not_supported) break;
    }
    if (ec) return Fail(fmt::format("listen tcp {}:{}: {}", address, port, ec.message()));
    listener->Accept();
    return listener;
}

}  // namespace nv::common::websrv
