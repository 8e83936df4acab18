#pragma once
// A mutex whose lock can be waited for until a deadline on the steady clock, for
// service locks that a call waits for no longer than its deadline. Made of a plain
// mutex and a condition variable: std::timed_mutex waits in pthread_mutex_clocklock,
// which the thread sanitizer does not see, so every lock through it would look like
// no lock at all.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nv::common::utils {

class TimedMutex {
public:
    void lock() {
        std::unique_lock lk(mu_);
        free_.wait(lk, [this] { return !held_; });
        held_ = true;
    }

    bool try_lock() {
        std::scoped_lock lk(mu_);
        if (held_) return false;
        held_ = true;
        return true;
    }

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lk(mu_);
        if (!free_.wait_until(lk, deadline, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }

    void unlock() {
        {
            std::scoped_lock lk(mu_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable free_;
    bool held_ = false;
};

}  // namespace nv::common::utils
