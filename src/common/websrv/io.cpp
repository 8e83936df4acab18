#include "common/websrv/io_internal.hpp"

#include "common/websrv/server.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <thread>
#include <vector>

namespace nv::common::websrv::internal {
namespace {

struct Runtime {
    boost::asio::io_context ioc{kIoThreads};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;

    Runtime() {
        for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    ~Runtime() {
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
    }
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

}  // namespace

boost::asio::io_context& IoContext() { return runtime().ioc; }

}  // namespace nv::common::websrv::internal
