#pragma once
// The process's I/O threads, started on first use.
#include <boost/asio/io_context.hpp>

namespace nv::common::websrv::internal {

boost::asio::io_context& IoContext();
// Told by each connection's session as it ends.
void SessionEnded();

}  // namespace nv::common::websrv::internal
