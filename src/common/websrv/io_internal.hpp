#pragma once
// The process's I/O threads, the one thread that accepts connections, and the
// watcher that keeps kIoThreads of the I/O threads free to serve while handlers
// wait. Started on first use.
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace nv::common::websrv::internal {

// As `top -H` shows them.
inline constexpr const char* kIoThreadName = "nv-io";
inline constexpr const char* kAcceptThreadName = "nv-accept";
inline constexpr const char* kWatchThreadName = "nv-io-watch";

// A handler that has run this long on an I/O thread is taken to be waiting (on
// storage, a lock, a child process, a remote server): a fresh thread takes its
// place among the serving ones, and the old one leaves once the handler returns.
inline constexpr std::chrono::milliseconds kHandlerStall{20};
// How often the watcher looks while handlers run.
inline constexpr std::chrono::milliseconds kWatchInterval{5};

// Sessions, handlers and WebSockets run here.
boost::asio::io_context& IoContext();
// Listeners accept here. Asio keeps each accepted socket's registration for reuse,
// allocated by the accepting thread, so these stay together instead of lying
// between the sessions' buffers on the I/O threads.
boost::asio::io_context& AcceptContext();
// Told by each connection's session as it ends.
void SessionEnded();

// Brackets a call into handler code (a route's chain, a WebSocket's callbacks), so
// the watcher can tell an I/O thread that waits in it. A capped scope is refused
// (Entered false) while kMaxWaitingHandlers handlers run already.
class HandlerScope {
public:
    explicit HandlerScope(bool capped);
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
    bool Entered() const { return entered_; }

private:
    bool entered_ = false;
    bool stamped_ = false;  // this scope marked its thread busy (scopes may nest)
};

}  // namespace nv::common::websrv::internal
