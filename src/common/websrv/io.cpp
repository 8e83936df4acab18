#include "common/websrv/io_internal.hpp"

#include "common/websrv/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace nv::common::websrv::internal {
namespace {

// Sessions free their buffers into the allocator's per-thread arenas, which keep
// them: a burst of connections (every classroom's page at the bell, a thousand
// WebSockets) would hold the server at its peak for good. A while after sessions
// ended, the free pages go back to the system.
constexpr auto kTrimInterval = std::chrono::seconds(5);

struct Runtime {
    boost::asio::io_context ioc{kIoThreads};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
    boost::asio::steady_timer trimTimer{ioc};
    std::atomic<bool> sessionsEnded{false};
    std::vector<std::thread> threads;

    Runtime() {
        scheduleTrim();
        for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([this] { ioc.run(); });
    }

    void scheduleTrim() {
        trimTimer.expires_after(kTrimInterval);
        trimTimer.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            if (sessionsEnded.exchange(false)) malloc_trim(0);
            scheduleTrim();
        });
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
void SessionEnded() { runtime().sessionsEnded.store(true, std::memory_order_relaxed); }

}  // namespace nv::common::websrv::internal
