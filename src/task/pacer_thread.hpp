#pragma once
// What a pacing thread is made of beside its queue: the word it sleeps on, and its
// set-up. It wakes once per datagram after some 80 ms idle, when every cache line and
// page it touches is cold, so its wake path is kept to a few of them.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace nv::task {

// A futex word, slept on with an absolute deadline on the monotonic clock (the steady
// clock's).
class wakeWord {
public:
    using Clock = std::chrono::steady_clock;

    // Until the word moves from `seen` or the deadline (none: no deadline) passes.
    void sleepUntil(std::uint32_t seen, const Clock::time_point* deadline) {
        timespec at{};
        if (deadline) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
            at = {static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        ::syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline ? &at : nullptr, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
    }
    std::uint32_t seen() const { return word_.load(std::memory_order_relaxed); }
    // Wakes the sleeper, or makes its next sleep on an older `seen` return at once.
    void ring() {
        word_.fetch_add(1, std::memory_order_relaxed);
        ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

private:
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    std::atomic<std::uint32_t> word_{0};
};

// The pacer's lock. The streaming threads and the players, of normal priority, take it
// too; one that a busy machine preempts while holding it runs at the waiting pacer's
// real-time priority until it lets go (priority inheritance), so it delays a send by its
// own few microseconds under the lock, not by the time the scheduler keeps it off.
class inheritingMutex {
public:
    inheritingMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mu_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~inheritingMutex() { pthread_mutex_destroy(&mu_); }
    inheritingMutex(const inheritingMutex&) = delete;
    inheritingMutex& operator=(const inheritingMutex&) = delete;

    void lock() { pthread_mutex_lock(&mu_); }
    bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
    void unlock() { pthread_mutex_unlock(&mu_); }

private:
    pthread_mutex_t mu_;
};

// On the pacing thread, once: its name, and the real-time priority where the system
// allows it.
void preparePacerThread();

}  // namespace nv::task
