#include "task/pacer.hpp"

#include "task/log.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace nv::task {
namespace {

using Clock = std::chrono::steady_clock;

// A busy machine must not make the wire late: the pacer runs at a real-time priority
// where the system allows it (a service running as root does), above every normal
// thread, and it only ever waits for its next due time.
constexpr int kPacerPriority = 10;
constexpr unsigned kMaxPacers = 4;
// How often a first sample that nobody hears yet looks again.
constexpr auto kListenerPoll = std::chrono::milliseconds(1);

class stream;

// A stream to serve at `due`; scheduling it anew makes its earlier entry stale.
struct entry {
    Clock::time_point due;
    std::uint64_t generation;
    std::shared_ptr<stream> target;
    bool operator>(const entry& o) const { return due > o.due; }
};

// A pacer thread and its timer queue. Streams are dealt out over a few of them, so
// streams started at one moment (every task at the bell) go out side by side rather
// than one after another on a single thread.
class pacer {
public:
    static pacer& pick() {
        static const std::vector<pacer*> all = [] {
            const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxPacers);
            std::vector<pacer*> made;
            for (unsigned i = 0; i < n; ++i) made.push_back(new pacer);  // they serve until the process ends
            return made;
        }();
        static std::atomic<std::size_t> next{0};
        return *all[next.fetch_add(1, std::memory_order_relaxed) % all.size()];
    }

    std::mutex mu;

    // With mu held.
    void schedule(const std::shared_ptr<stream>& s, Clock::time_point due, std::uint64_t generation) {
        const bool earliest = queue_.empty() || due < queue_.top().due;
        queue_.push({due, generation, s});
        if (earliest) wake_.notify_one();
    }

private:
    pacer() { std::thread([this] { run(); }).detach(); }
    [[noreturn]] void run();
    void serveEntry(std::unique_lock<std::mutex>& lk, const entry& e);

    std::condition_variable wake_;
    std::priority_queue<entry, std::vector<entry>, std::greater<>> queue_;
};

class stream : public pacedStream, public std::enable_shared_from_this<stream> {
public:
    stream(pacer& owner, Pull pull, BaseTime base, Send send, Drained drained, Heard heard)
        : owner_(owner),
          pull_(std::move(pull)),
          baseOf_(std::move(base)),
          send_(std::move(send)),
          drained_(std::move(drained)),
          heard_(std::move(heard)) {}

    void Ready() override {
        std::scoped_lock lk(owner_.mu);
        ++readySeq_;
        if (waiting_) wakeNow();
    }

    void End() override {
        std::scoped_lock lk(owner_.mu);
        ended_ = true;
        if (waiting_) wakeNow();
    }

    void Hold() override {
        std::unique_lock lk(owner_.mu);
        held_ = true;
        ++generation_;
        idle_.wait(lk, [this] { return !serving_; });
    }

    void Go() override {
        std::scoped_lock lk(owner_.mu);
        held_ = false;
        baseMoved_ = true;  // the due times moved with the pipeline's base time
        wakeNow();
    }

    void Close() override {
        std::unique_lock lk(owner_.mu);
        closed_ = true;
        ++generation_;
        idle_.wait(lk, [this] { return !serving_; });
    }

    bool Sent() const override { return sent_.load(std::memory_order_relaxed); }

    // --- the pacer's side; mu held unless said otherwise

    bool current(const entry& e) const { return e.generation == generation_ && !held_ && !closed_; }
    // The base time to read again, once per resume.
    bool beginServing() {
        serving_ = true;
        return std::exchange(baseMoved_, false);
    }
    void endServing() {
        serving_ = false;
        idle_.notify_all();
    }
    std::uint64_t readySeq() const { return readySeq_; }

    // Without mu: sends the first sample when it is due. The next due time, or none
    // when the sink holds nothing more now.
    std::optional<Clock::time_point> serve(Clock::time_point now, bool baseMoved) {
        if (baseMoved || !baseKnown_) readBase();
        if (count_ == 0) fill();
        if (count_ == 0) return std::nullopt;
        const Clock::time_point due = dueOfFirst();
        if (due > now) return due;
        if (!started_) {
            const Clock::time_point giveUp = due + kFirstListenerWait;
            if (!heard_() && now < giveUp) return std::min(now + kListenerPoll, giveUp);
            started_ = true;
            shift_ = now - due;
        }
        send_(ring_[head_].bytes);
        sent_.store(true, std::memory_order_relaxed);
        head_ = (head_ + 1) % kSinkAhead;
        if (--count_ == 0) fill();
        if (count_ == 0) return std::nullopt;
        return dueOfFirst();
    }

    // After serve, with mu held again: schedules the next due time, or waits for the
    // sink; true when the stream has just drained (it is served until Drained returns).
    bool afterServe(std::optional<Clock::time_point> next, std::uint64_t seqBefore) {
        if (held_ || closed_) return false;
        if (next) {
            owner_.schedule(shared_from_this(), *next, ++generation_);
            return false;
        }
        if (readySeq_ != seqBefore) {  // a sample came while the sink was found empty
            wakeNow();
            return false;
        }
        if (ended_ && !drainedDone_) {
            drainedDone_ = true;
            return true;
        }
        waiting_ = true;
        return false;
    }

    void drained() { drained_(); }

private:
    struct slot {
        std::vector<std::uint8_t> bytes;
        std::uint64_t pts = 0;
    };

    void wakeNow() {
        waiting_ = false;
        owner_.schedule(shared_from_this(), Clock::now(), ++generation_);
    }

    // Takes what the sink holds, up to a batch (the pacer's thread owns the ring). The
    // first samples come once the pipeline plays, with its base time set.
    void fill() {
        while (count_ < kSinkAhead) {
            slot& s = ring_[(head_ + count_) % kSinkAhead];
            if (!pull_(s.bytes, s.pts)) return;
            if (!baseKnown_) readBase();
            ++count_;
        }
    }

    void readBase() {
        base_ = baseOf_();
        baseKnown_ = base_ != 0;
    }

    Clock::time_point dueOfFirst() const {
        return Clock::time_point(std::chrono::nanoseconds(base_ + ring_[head_].pts)) + shift_;
    }

    pacer& owner_;
    const Pull pull_;
    const BaseTime baseOf_;
    const Send send_;
    const Drained drained_;
    const Heard heard_;
    std::atomic<bool> sent_{false};
    // The pacer thread's own.
    std::array<slot, kSinkAhead> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint64_t base_ = 0;
    bool baseKnown_ = false;
    bool started_ = false;           // the first sample went out
    Clock::duration shift_{};        // how long the first sample waited to be heard
    // Under the pacer's lock.
    std::uint64_t generation_ = 0;
    std::uint64_t readySeq_ = 0;
    bool waiting_ = true;  // for the sink's next sample
    bool serving_ = false;
    bool baseMoved_ = false;
    bool held_ = false;
    bool ended_ = false;
    bool closed_ = false;
    bool drainedDone_ = false;
    std::condition_variable idle_;  // serving_ went false
};

void pacer::serveEntry(std::unique_lock<std::mutex>& lk, const entry& e) {
    stream& s = *e.target;
    if (!s.current(e)) return;
    const bool baseMoved = s.beginServing();
    const std::uint64_t seq = s.readySeq();
    lk.unlock();
    const auto next = s.serve(Clock::now(), baseMoved);
    lk.lock();
    if (s.afterServe(next, seq)) {
        lk.unlock();
        s.drained();
        lk.lock();
    }
    s.endServing();
}

void pacer::run() {
    pthread_setname_np(pthread_self(), "nv-pacer");
    sched_param param{};
    param.sched_priority = kPacerPriority;
    if (const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); err != 0)
        logger()->warn("pacer: no real-time priority (error {}): a busy machine may delay the audio", err);
    std::unique_lock lk(mu);
    for (;;) {
        if (queue_.empty()) {
            wake_.wait(lk);
            continue;
        }
        // A copy: the wait reads its time again once woken, and a stream scheduled
        // meanwhile may have moved the queue's storage.
        if (const Clock::time_point due = queue_.top().due; due > Clock::now()) {
            wake_.wait_until(lk, due);
            continue;
        }
        const entry e = queue_.top();
        queue_.pop();
        serveEntry(lk, e);
    }
}

}  // namespace

std::shared_ptr<pacedStream> pacedStream::Open(Pull pull, BaseTime base, Send send, Drained drained, Heard heard) {
    return std::make_shared<stream>(pacer::pick(), std::move(pull), std::move(base), std::move(send),
                                    std::move(drained), std::move(heard));
}

}  // namespace nv::task
