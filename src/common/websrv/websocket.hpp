#pragma once
// An upgraded WebSocket connection as its owner sees it. The server reads and
// writes it on its I/O threads; the owner only queues messages and sets deadlines.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nv::common::websrv {

// Messages that may wait to be written to one socket; more are dropped, so a
// browser that stops reading never holds up the others.
inline constexpr std::size_t kWebSocketQueue = 64;
// The largest message a browser may send.
inline constexpr std::size_t kWebSocketMaxMessage = 64 * 1024;

// A message's text, shared by every socket it is queued on.
using SharedText = std::shared_ptr<const std::string>;

class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Queues one text message; safe from any thread, never waits. A full queue drops it.
    virtual void Send(SharedText text) = 0;
    // Reading ends (OnClose with "i/o timeout") when `deadline` passes; a later call moves it.
    virtual void SetReadDeadline(std::chrono::system_clock::time_point deadline) = 0;
    virtual void Close() = 0;
    // Messages dropped because the outgoing queue was full.
    virtual std::uint64_t Dropped() const = 0;
};
using WebSocketPtr = std::shared_ptr<WebSocket>;

// Queues the text on every socket, as Send does; never waits. The queuing runs on
// the I/O threads in a few lanes, each socket always in the same one, so a socket
// gets its messages in order and a message for many sockets wakes a few threads
// rather than one per socket.
void SendToAll(std::vector<WebSocketPtr> sockets, std::string text);

// The callbacks of one socket. They run on the socket's strand, one at a time,
// and must not block.
struct WebSocketHandlers {
    std::function<void(const WebSocketPtr&)> OnOpen;
    std::function<void(const WebSocketPtr&, std::string text)> OnMessage;
    // A write failed; the socket is closed next, so OnClose follows.
    std::function<void(const WebSocketPtr&, std::string error)> OnWriteError;
    // Reading ended (deadline, close by the browser, broken connection); the socket is closed.
    std::function<void(const WebSocketPtr&, std::string error)> OnClose;
};

}  // namespace nv::common::websrv
