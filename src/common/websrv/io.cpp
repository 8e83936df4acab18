#include "common/websrv/io_internal.hpp"

#include "common/websrv/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace nv::common::websrv::internal {
namespace {

namespace net = boost::asio;

// Sessions free their buffers into the allocator's per-thread arenas, where each
// I/O thread's cache of freed chunks and the small blocks it keeps for itself pin
// the pages around them: a burst of connections (every classroom's page at the
// bell, a thousand WebSockets) would hold the server near its peak for good. So a
// while after sessions ended, the I/O threads are replaced by fresh ones; once the
// old ones are gone, with their caches, the free pages go back to the system.
constexpr auto kUpkeepInterval = std::chrono::seconds(5);

class Runtime {
public:
    Runtime() {
        startIoThreads();
        scheduleUpkeep();
        acceptThread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), kAcceptThreadName);
            accept.run();
        });
    }

    ~Runtime() {
        acceptWork_.reset();
        accept.stop();
        acceptThread_.join();
        ioWork_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
        for (auto& t : retiring_) t.join();
    }

    net::io_context io{kIoThreads};
    net::io_context accept{1};
    std::atomic<bool> sessionsEnded{false};

private:
    void startIoThreads() {
        const int generation = ++generation_;
        for (int i = 0; i < kIoThreads; ++i)
            threads_.emplace_back([this, generation] {
                pthread_setname_np(pthread_self(), kIoThreadName);
                // A thread of an older generation leaves within a second of being replaced,
                // or once the handler it runs returns.
                while (generation == generation_.load(std::memory_order_relaxed)) {
                    io.run_one_for(std::chrono::seconds(1));
                    if (io.stopped()) return;
                }
                if (++retired_ == kIoThreads) net::post(accept, [this] { finishReplacement(); });
            });
    }

    // The new threads serve at once; each old one leaves after the handler it runs.
    void replaceIoThreads() {
        retiring_ = std::exchange(threads_, {});
        retired_ = 0;
        startIoThreads();
        // Wakes the idle ones.
        for (int i = 0; i < kIoThreads; ++i) net::post(io, [] {});
    }

    void finishReplacement() {
        for (auto& t : retiring_) t.join();
        retiring_.clear();
        malloc_trim(0);
    }

    // Runs on the accept thread, which alone touches the list of retiring threads.
    void scheduleUpkeep() {
        upkeepTimer_.expires_after(kUpkeepInterval);
        upkeepTimer_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            if (retiring_.empty() && sessionsEnded.exchange(false)) replaceIoThreads();
            scheduleUpkeep();
        });
    }

    net::executor_work_guard<net::io_context::executor_type> ioWork_{io.get_executor()};
    net::executor_work_guard<net::io_context::executor_type> acceptWork_{accept.get_executor()};
    net::steady_timer upkeepTimer_{accept};
    std::atomic<int> generation_{0};
    std::atomic<int> retired_{0};
    std::vector<std::thread> threads_;
    std::vector<std::thread> retiring_;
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
