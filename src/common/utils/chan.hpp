#pragma once
// Bounded, closable queue between threads. Capacity 0 is a hand-over: Post waits
// until a reader has taken the value.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

namespace nv::common::utils {

// A wake-up counter shared by the queues one reader watches at once (see Select).
class Signal {
public:
    void Notify() {
        {
            std::scoped_lock lk(mu_);
            ++seq_;
        }
        cv_.notify_all();
    }
    std::uint64_t Seq() const {
        std::scoped_lock lk(mu_);
        return seq_;
    }
    // Waits until a notification after `seen` or the deadline; false on timeout.
    template <class Clock, class Dur>
    bool WaitUntil(std::uint64_t seen, std::chrono::time_point<Clock, Dur> deadline) {
        std::unique_lock lk(mu_);
        return cv_.wait_until(lk, deadline, [&] { return seq_ != seen; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t seq_ = 0;
};

template <class T>
class Chan {
public:
    explicit Chan(std::size_t capacity) : capacity_(capacity) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    std::size_t Capacity() const { return capacity_; }

    // Waits while the queue is full; false when the queue is closed.
    bool Post(T value) {
        std::unique_lock lk(mu_);
        notFull_.wait(lk, [&] { return closed_ || hasRoom(); });
        if (closed_) return false;
        const std::uint64_t mine = push(std::move(value), lk);
        if (capacity_ == 0) {
            // A hand-over completes only once a reader has taken this very value.
            taken_.wait(lk, [&] { return closed_ || popped_ >= mine; });
            return popped_ >= mine;
        }
        return true;
    }

    // Never waits: false when the value was dropped (full, no reader waiting, or closed).
    bool TryPost(T value) {
        std::unique_lock lk(mu_);
        if (closed_) return false;
        if (capacity_ == 0 ? waitingReaders_ <= items_.size() : items_.size() >= capacity_) return false;
        push(std::move(value), lk);
        return true;
    }

    // Waits for a value; nullopt once the queue is closed and empty.
    std::optional<T> Pop() {
        std::unique_lock lk(mu_);
        ++waitingReaders_;
        notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
        --waitingReaders_;
        return take(lk);
    }

    // Waits at most `timeout`; nullopt on timeout or when closed and empty.
    template <class Rep, class Period>
    std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(mu_);
        ++waitingReaders_;
        notEmpty_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); });
        --waitingReaders_;
        return take(lk);
    }

    std::optional<T> TryPop() {
        std::unique_lock lk(mu_);
        return take(lk);
    }

    bool Closed() const {
        std::scoped_lock lk(mu_);
        return closed_;
    }

    // Wakes every waiter; later posts fail, values already queued can still be read.
    void Close() {
        std::vector<std::shared_ptr<Signal>> watchers;
        {
            std::scoped_lock lk(mu_);
            closed_ = true;
            watchers = watchers_;
        }
        for (const auto& w : watchers) w->Notify();
        notEmpty_.notify_all();
        notFull_.notify_all();
        taken_.notify_all();
    }

    std::size_t Len() const {
        std::scoped_lock lk(mu_);
        return items_.size();
    }

    // The signal is notified after every post and at Close.
    void AddWatcher(std::shared_ptr<Signal> s) {
        std::scoped_lock lk(mu_);
        watchers_.push_back(std::move(s));
    }
    void RemoveWatcher(const std::shared_ptr<Signal>& s) {
        std::scoped_lock lk(mu_);
        std::erase(watchers_, s);
    }
    // Counts as a waiting reader while a selecting reader waits, so a hand-over's
    // TryPost can reach it.
    void AddReader(int delta) {
        std::scoped_lock lk(mu_);
        waitingReaders_ = static_cast<std::size_t>(static_cast<long>(waitingReaders_) + delta);
    }

private:
    bool hasRoom() const { return items_.size() < (capacity_ == 0 ? 1 : capacity_); }

    std::uint64_t push(T value, std::unique_lock<std::mutex>& lk) {
        items_.push_back(std::move(value));
        const std::uint64_t seq = ++pushed_;
        auto watchers = watchers_;
        lk.unlock();
        notEmpty_.notify_one();
        for (const auto& w : watchers) w->Notify();
        lk.lock();
        return seq;
    }

    std::optional<T> take(std::unique_lock<std::mutex>& lk) {
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        ++popped_;
        lk.unlock();
        notFull_.notify_one();
        if (capacity_ == 0) taken_.notify_all();
        return value;
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_, notFull_, taken_;
    std::deque<T> items_;
    std::uint64_t pushed_ = 0, popped_ = 0;
    std::size_t waitingReaders_ = 0;
    bool closed_ = false;
    std::vector<std::shared_ptr<Signal>> watchers_;
};

}  // namespace nv::common::utils
