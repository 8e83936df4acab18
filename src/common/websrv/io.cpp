// kIoThreads threads serve every connection; nothing a handler waits for runs on
// them unless its route is Inline (pools.cpp has the others).
#include "common/websrv/io_internal.hpp"

#include "common/websrv/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <utility>
#include <thread>
#include <vector>

namespace nv::common::websrv::internal {
namespace {

namespace net = boost::asio;

class Runtime {
public:
    Runtime() {
        for (int i = 0; i < kIoThreads; ++i)
            ioThreads_.emplace_back([this] {
                pthread_setname_np(pthread_self(), kIoThreadName);
                io.run();
            });
        acceptThread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), kAcceptThreadName);
            accept.run();
        });
        armTrim();
    }

    ~Runtime() {
        acceptWork_.reset();
        accept.stop();
        acceptThread_.join();
        ioWork_.reset();
        io.stop();
        for (auto& t : ioThreads_) t.join();
    }

    net::io_context io{kIoThreads};
    net::io_context accept{1};
    std::atomic<bool> sessionsEnded{false};

private:
    // The buffers of the sessions that ended lie free in the arenas, between pages
    // still in use: malloc_trim hands back every free page, not only the heap's top,
    // so the memory of a burst of connections goes back to the system. It runs once
    // a whole interval has passed without a session ending, so not under traffic.
    void armTrim() {
        trim_.expires_after(kTrimInterval);
        trim_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            if (sessionsEnded.exchange(false, std::memory_order_relaxed))
                trimDue_ = true;
            else if (std::exchange(trimDue_, false))
                malloc_trim(0);
            armTrim();
        });
    }

    net::executor_work_guard<net::io_context::executor_type> ioWork_{io.get_executor()};
    net::executor_work_guard<net::io_context::executor_type> acceptWork_{accept.get_executor()};
    net::steady_timer trim_{io};
    bool trimDue_ = false;  // the trim timer's
    std::vector<std::thread> ioThreads_;
    std::thread acceptThread_;
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

}  // namespace

boost::asio::io_context& IoContext() { return runtime().io; }
boost::asio::io_context& AcceptContext() { return runtime().accept; }
void SessionEnded() { runtime().sessionsEnded.store(true, std::memory_order_relaxed); }

}  // namespace nv::common::websrv::internal
