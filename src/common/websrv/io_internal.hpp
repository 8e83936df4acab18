#pragma once
// The process's I/O threads and handler workers, started on first use.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace nv::common::websrv::internal {

boost::asio::io_context& IoContext();
boost::asio::thread_pool& Workers();

}  // namespace nv::common::websrv::internal
