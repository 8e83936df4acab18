#pragma once
// Waiting on several queues at once, as one loop over many inputs needs it:
//
//   Select sel;
//   sel.On(events, [&](std::string e) { ... }).On(samples, [&](Sample s) { ... });
//   while (running) sel.WaitFor(5s);   // runs the handler of one ready queue
//
// When several queues hold a value, the one served is picked at random, so no input
// starves the others. The queues must outlive the Select.
#include "common/utils/chan.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace nv::common::utils {

class Select {
public:
    Select() = default;
    Select(const Select&) = delete;
    Select& operator=(const Select&) = delete;
    ~Select() {
        for (auto& in : inputs_) in.detach();
    }

    template <class T, class F>
    Select& On(Chan<T>& ch, F handler) {
        ch.AddWatcher(signal_);
        inputs_.push_back(Input{
            [&ch, h = std::move(handler)]() mutable {
                auto v = ch.TryPop();
                if (!v) return false;
                h(std::move(*v));
                return true;
            },
            [&ch, s = signal_] { ch.RemoveWatcher(s); },
            [&ch](int d) { ch.AddReader(d); }});
        return *this;
    }

    // Serves one ready queue; false when none had a value before the deadline.
    template <class Clock, class Dur>
    bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline) {
        for (;;) {
            const std::uint64_t seen = signal_->Seq();
            if (serveOne()) return true;
            readers(+1);
            const bool woken = signal_->WaitUntil(seen, deadline);
            readers(-1);
            if (!woken) return serveOne();
        }
    }
    template <class Rep, class Period>
    bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
        return WaitUntil(std::chrono::steady_clock::now() + timeout);
    }
    // Serves one queue that holds a value now, without waiting.
    bool Poll() { return serveOne(); }

private:
    struct Input {
        std::function<bool()> serve;
        std::function<void()> detach;
        std::function<void(int)> reader;
    };

    bool serveOne() {
        if (inputs_.empty()) return false;
        const std::size_t first = std::uniform_int_distribution<std::size_t>(0, inputs_.size() - 1)(rng_);
        for (std::size_t i = 0; i < inputs_.size(); ++i)
            if (inputs_[(first + i) % inputs_.size()].serve()) return true;
        return false;
    }
    void readers(int d) {
        for (auto& in : inputs_) in.reader(d);
    }

    std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
    std::vector<Input> inputs_;
    std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace nv::common::utils
