#pragma once
// The process's I/O threads and the one thread that accepts connections. Started
// on first use.
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace nv::common::websrv::internal {

// As `top -H` shows them.
inline constexpr const char* kIoThreadName = "nv-io";
inline constexpr const char* kAcceptThreadName = "nv-accept";

// Once connections have ended, the allocator hands its free pages back this often.
inline constexpr std::chrono::seconds kTrimInterval{1};

// Sessions and WebSockets run here, and the handlers of Inline routes.
boost::asio::io_context& IoContext();
// Listeners accept here. Asio keeps each accepted socket's registration for reuse,
// allocated by the accepting thread, so these stay together instead of lying
// between the sessions' buffers on the I/O threads.
boost::asio::io_context& AcceptContext();
// Told by each connection's session as it ends.
void SessionEnded();

}  // namespace nv::common::websrv::internal
