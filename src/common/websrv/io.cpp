// The I/O threads grow while handlers wait and shrink when they return, as a
// goroutine runtime hands a blocked thread's work to a fresh one: handlers run on
// the thread that read their request (no hand-over per request), and the watcher
// replaces a thread whose handler has run for kHandlerStall, so kIoThreads threads
// are always free to accept, handshake, serve files and write WebSockets.
#include "common/websrv/io_internal.hpp"

#include "common/websrv/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace nv::common::websrv::internal {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Sessions free their buffers into the allocator's per-thread arenas, where each
// I/O thread's cache of freed chunks and the small blocks it keeps for itself pin
// the pages around them: a burst of connections (every classroom's page at the
// bell, a thousand WebSockets) would hold the server near its peak for good. So a
// while after sessions ended, the I/O threads are replaced by fresh ones; once the
// old ones are gone, with their caches, the free pages go back to the system.
constexpr auto kUpkeepInterval = std::chrono::seconds(5);
// An idle thread told to leave notices within this.
constexpr auto kIdleWake = std::chrono::seconds(1);

std::int64_t ticks() { return Clock::now().time_since_epoch().count(); }

struct Worker {
    std::thread thread;
    // When the running handler began (Clock ticks); 0 while none runs.
    std::atomic<std::int64_t> handlerSince{0};
    std::atomic<bool> leave{false};
    std::atomic<bool> done{false};
    // Watcher only: left because its handler waits, not to renew the threads.
    bool stalled = false;
};

thread_local Worker* tWorker = nullptr;

class Runtime {
public:
    Runtime() {
        for (int i = 0; i < kIoThreads; ++i) spawn();
        acceptThread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), kAcceptThreadName);
            accept.run();
        });
        watchThread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), kWatchThreadName);
            watch();
        });
    }

    ~Runtime() {
        {
            std::scoped_lock lk(wakeMu_);
            stopping_ = true;
        }
        wake_.notify_one();
        watchThread_.join();
        acceptWork_.reset();
        accept.stop();
        acceptThread_.join();
        ioWork_.reset();
        io.stop();
        for (auto& w : workers_) w->thread.join();
    }

    bool Enter(bool capped, bool& stamped) {
        const int running = inFlight_.fetch_add(1) + 1;
        if (capped && running > kMaxWaitingHandlers) {
            inFlight_.fetch_sub(1);
            return false;
        }
        if (Worker* w = tWorker; w && w->handlerSince.load(std::memory_order_relaxed) == 0) {
            w->handlerSince.store(ticks(), std::memory_order_relaxed);
            stamped = true;
        }
        // Pairs with the watcher's store before it sleeps: one of the two sees the other.
        if (watcherAsleep_.load()) wakeWatcher();
        return true;
    }

    void Leave(bool stamped) {
        if (stamped) tWorker->handlerSince.store(0, std::memory_order_relaxed);
        inFlight_.fetch_sub(1);
    }

    net::io_context io{kIoThreads};
    net::io_context accept{1};
    std::atomic<bool> sessionsEnded{false};

private:
    // Watcher and constructor only.
    void spawn() {
        auto& w = *workers_.emplace_back(std::make_unique<Worker>());
        w.thread = std::thread([this, &w] { serve(w); });
    }

    void serve(Worker& w) {
        tWorker = &w;
        pthread_setname_np(pthread_self(), kIoThreadName);
        while (!w.leave.load(std::memory_order_relaxed)) {
            io.run_one_for(kIdleWake);
            if (io.stopped()) break;
        }
        w.done.store(true);
        wakeWatcher();
    }

    void wakeWatcher() {
        {
            std::scoped_lock lk(wakeMu_);
            watcherAsleep_.store(false);
            woken_ = true;
        }
        wake_.notify_one();
    }

    void watch() {
        auto nextUpkeep = Clock::now() + kUpkeepInterval;
        for (;;) {
            replaceStalled();
            reap();
            if (Clock::now() >= nextUpkeep) {
                renew();
                nextUpkeep = Clock::now() + kUpkeepInterval;
            }
            if (!sleep(nextUpkeep)) return;
        }
    }

    // Waits a watch interval while handlers run, else until the next upkeep, a
    // handler's start or a thread's end; false once the runtime stops.
    bool sleep(Clock::time_point nextUpkeep) {
        std::unique_lock lk(wakeMu_);
        if (stopping_) return false;
        woken_ = false;
        // Pairs with Enter: a handler that starts after this store sees it and wakes us.
        watcherAsleep_.store(true);
        if (inFlight_.load() > 0) {
            watcherAsleep_.store(false);
            wake_.wait_until(lk, std::min(nextUpkeep, Clock::now() + kWatchInterval), [&] { return stopping_; });
        } else {
            wake_.wait_until(lk, nextUpkeep, [&] { return stopping_ || woken_; });
            watcherAsleep_.store(false);
        }
        return !stopping_;
    }

    // A thread already told to leave (to renew the threads) has had its successor.
    void replaceStalled() {
        const std::int64_t stallTicks = std::chrono::duration_cast<Clock::duration>(kHandlerStall).count();
        const std::int64_t now = ticks();
        for (auto& w : workers_) {
            const std::int64_t since = w->handlerSince.load(std::memory_order_relaxed);
            if (w->stalled || since == 0 || now - since < stallTicks) continue;
            w->stalled = true;
            if (!w->leave.exchange(true)) spawn();
        }
    }

    void reap() {
        bool renewing = false;
        for (auto it = workers_.begin(); it != workers_.end();) {
            Worker& w = **it;
            if (!w.done.load()) {
                renewing = renewing || (w.leave.load() && !w.stalled);
                ++it;
                continue;
            }
            w.thread.join();
            it = workers_.erase(it);
        }
        if (trimPending_ && !renewing) {
            trimPending_ = false;
            malloc_trim(0);
        }
    }

    // The new threads serve at once; each old one leaves after the handler it runs,
    // an idle one within kIdleWake.
    void renew() {
        if (trimPending_ || !sessionsEnded.exchange(false)) return;
        for (auto& w : workers_) w->leave.store(true);
        for (int i = 0; i < kIoThreads; ++i) spawn();
        trimPending_ = true;
        for (int i = 0; i < kIoThreads; ++i) net::post(io, [] {});
    }

    net::executor_work_guard<net::io_context::executor_type> ioWork_{io.get_executor()};
    net::executor_work_guard<net::io_context::executor_type> acceptWork_{accept.get_executor()};
    std::atomic<int> inFlight_{0};
    std::list<std::unique_ptr<Worker>> workers_;  // the watcher's, after construction
    bool trimPending_ = false;

    std::mutex wakeMu_;
    std::condition_variable wake_;
    std::atomic<bool> watcherAsleep_{false};
    bool woken_ = false;
    bool stopping_ = false;

    std::thread acceptThread_;
    std::thread watchThread_;
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

}  // namespace

boost::asio::io_context& IoContext() { return runtime().io; }
boost::asio::io_context& AcceptContext() { return runtime().accept; }
void SessionEnded() { runtime().sessionsEnded.store(true, std::memory_order_relaxed); }

HandlerScope::HandlerScope(bool capped) : entered_(runtime().Enter(capped, stamped_)) {}

HandlerScope::~HandlerScope() {
    if (entered_) runtime().Leave(stamped_);
}

}  // namespace nv::common::websrv::internal
