// WebSocket sessions. Everything runs on the connection's strand: the read loop,
// the queue of outgoing messages (one write at a time) and the read deadline.
#include "common/websrv/io_internal.hpp"
#include "common/websrv/server.hpp"
#include "common/websrv/session_internal.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <deque>

namespace nv::common::websrv::internal {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

template <class NextLayer>
class WsSession : public WebSocket, public std::enable_shared_from_this<WsSession<NextLayer>> {
public:
    WsSession(NextLayer stream, BeastRequest req, std::shared_ptr<const WebSocketHandlers> handlers,
              ConnectionSlot slot)
        : ws_(std::move(stream)),
          timer_(ws_.get_executor()),
          req_(std::move(req)),
          handlers_(std::move(handlers)),
          slot_(std::move(slot)) {}
    ~WsSession() override { SessionEnded(); }

    void Run() {
        // The WebSocket keeps its own timeouts (handshake, and idle with pings).
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kWebSocketMaxMessage);
        ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
    }

    // Runs at once when called on an I/O thread while the socket's strand is idle
    // (a lane of SendToAll), else later on the strand.
    void Send(SharedText text) override {
        net::dispatch(ws_.get_executor(),
                      [self = this->shared_from_this(), text = std::move(text)]() mutable { self->enqueue(std::move(text)); });
    }

    void SetReadDeadline(std::chrono::system_clock::time_point deadline) override {
        net::post(ws_.get_executor(), [self = this->shared_from_this(), deadline] {
            if (self->closed_) return;
            self->timer_.expires_after(deadline - std::chrono::system_clock::now());
            self->timer_.async_wait([self](beast::error_code ec) {
                if (ec) return;  // moved or cancelled
                self->deadlinePassed_ = true;
                self->shutdown();
            });
        });
    }

    void Close() override {
        net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->shutdown(); });
    }

    std::uint64_t Dropped() const override { return dropped_.load(); }

private:
    void onAccept(beast::error_code ec) {
        if (ec) return;
        req_ = {};
        notify(handlers_->OnOpen);
        doRead();
    }

    void doRead() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            const std::string error = deadlinePassed_ ? "i/o timeout" : ec.message();
            shutdown();
            notify(handlers_->OnClose, error);
            return;
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        notify(handlers_->OnMessage, std::move(text));
        doRead();
    }

    void enqueue(SharedText text) {
        if (closed_) return;
        if (queue_.size() >= kWebSocketQueue) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(text));
        if (queue_.size() == 1) doWrite();
    }

    void doWrite() {
        ws_.text(true);
        ws_.async_write(net::buffer(*queue_.front()),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        if (ec) {
            if (!closed_) notify(handlers_->OnWriteError, ec.message());
            shutdown();
            return;
        }
        queue_.pop_front();
        if (!queue_.empty()) doWrite();
    }

    // Runs a callback of the owner; one that throws closes the socket instead of
    // ending the I/O thread it runs on.
    template <class Fn, class... Args>
    void notify(const Fn& fn, Args&&... args) {
        if (!fn) return;
        try {
            fn(this->shared_from_this(), std::forward<Args>(args)...);
        } catch (...) {
            shutdown();
        }
    }

    // Closes the connection; the pending read then ends, which reports OnClose.
    void shutdown() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        beast::get_lowest_layer(ws_).close();
    }

    websocket::stream<NextLayer> ws_;
    net::steady_timer timer_;
    BeastRequest req_;  // the handshake, kept until it is answered
    std::shared_ptr<const WebSocketHandlers> handlers_;
    ConnectionSlot slot_;  // the connection's, for as long as it is open
    beast::flat_buffer buffer_;
    std::deque<SharedText> queue_;  // front: the message being written
    std::atomic<std::uint64_t> dropped_{0};
    bool closed_ = false;
    bool deadlinePassed_ = false;
};

// SendToAll hands its sockets over in lanes, each a strand on the I/O threads. A
// socket always falls in the same lane, so its messages are queued in the order
// they were sent. There are more lanes than threads, so a busy thread holds back
// only a few sockets.
constexpr std::size_t kSendLanes = 4 * kIoThreads;
using Lane = net::strand<net::io_context::executor_type>;

Lane& lane(std::size_t i) {
    static std::vector<Lane> lanes = [] {
        std::vector<Lane> all;
        for (std::size_t n = 0; n < kSendLanes; ++n) all.push_back(net::make_strand(IoContext()));
        return all;
    }();
    return lanes[i];
}

// Mixes the address: sockets are allocated on aligned boundaries.
std::size_t laneOf(const WebSocket* socket) {
    const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(socket)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(key >> 32) % kSendLanes;
}

}  // namespace

void StartWebSocket(TlsStream stream, BeastRequest req, std::shared_ptr<const WebSocketHandlers> handlers,
                    ConnectionSlot slot) {
    std::make_shared<WsSession<TlsStream>>(std::move(stream), std::move(req), std::move(handlers), std::move(slot))
        ->Run();
}

}  // namespace nv::common::websrv::internal

namespace nv::common::websrv {

void SendToAll(std::vector<WebSocketPtr> sockets, std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    std::vector<std::vector<WebSocketPtr>> byLane(internal::kSendLanes);
    for (auto& socket : sockets) byLane[internal::laneOf(socket.get())].push_back(std::move(socket));
    for (std::size_t i = 0; i < byLane.size(); ++i) {
        if (byLane[i].empty()) continue;
        boost::asio::post(internal::lane(i), [group = std::move(byLane[i]), shared] {
            for (const auto& socket : group) socket->Send(shared);
        });
    }
}

}  // namespace nv::common::websrv
