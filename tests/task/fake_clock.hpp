#pragma once
// A clock source the test moves by hand: wall and monotonic time advance together,
// and each advance returns once the clock routine has handled it and sleeps again.
#include "common/utils/date.hpp"
#include "task/sentry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nv::task::testing {

using namespace std::chrono_literals;

// Half a second into the local second given, so every one-second step crosses one boundary.
inline std::chrono::system_clock::time_point LocalInstant(int y, int mo, int d, int h, int mi, int s) {
    const std::time_t t = common::utils::LocalTimeOf({y, mo, d}, h, mi, s);
    return std::chrono::system_clock::from_time_t(t) + 500ms;
}

class FakeClock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start) : wall_(start) {}

    ClockSource Source() {
        return {
            [this] {
                std::scoped_lock lk(mu_);
                return wall_;
            },
            [this] {
                std::scoped_lock lk(mu_);
                return mono_;
            },
            [this](std::chrono::steady_clock::duration d, std::stop_token stop) {
                std::unique_lock lk(mu_);
                const auto until = mono_ + d;
                ++sleeps_;
                cv_.notify_all();
                return cv_.wait(lk, stop, [&] { return mono_ >= until; });
            },
        };
    }

    // Waits until the clock routine has started and sleeps.
    void WaitStarted() {
        std::unique_lock lk(mu_);
        ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return sleeps_ > 0; }));
    }

    // Moves both clocks on by `d` (a stall when d spans several seconds).
    void Advance(std::chrono::milliseconds d) {
        std::unique_lock lk(mu_);
        const auto seen = sleeps_;
        wall_ += d;
        mono_ += d;
        cv_.notify_all();
        ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return sleeps_ > seen; }));
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point mono_{};
    int sleeps_ = 0;
};

}  // namespace nv::task::testing
