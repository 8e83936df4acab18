#include "task/pacer.hpp"

#include "task/pacer_thread.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace nv::task {
namespace {

using Clock = std::chrono::steady_clock;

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

    // Over the queue and every stream's shared state. A stream is served with it held,
    // so Hold and Close return with no send of the stream under way.
    inheritingMutex mu;

    // With mu held; true when the pacer sleeps towards a later due time and is to be
    // rung once mu is let go.
    [[nodiscard]] bool schedule(const std::shared_ptr<stream>& s, Clock::time_point due, std::uint64_t generation) {
        const bool earliest = queue_.empty() || due < queue_.top().due;
        queue_.push({due, generation, s});
        return earliest && sleeping_;
    }
    // Without mu: a pacer woken with the lock still held would only wait for it.
    void ring() { wake_.ring(); }

private:
    pacer() { std::thread([this] { run(); }).detach(); }
    [[noreturn]] void run();
    // With mu held, until the earliest entry is due or an earlier one comes; `known`
    // becomes the time it woke.
    void sleep(std::unique_lock<inheritingMutex>& lk, Clock::time_point& known);

    wakeWord wake_;
    bool sleeping_ = false;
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
        changeAndWake([this] { return waiting_ && wakeNow(); });
    }

    void End() override {
        changeAndWake([this] {
            ended_ = true;
            return waiting_ && wakeNow();
        });
    }

    void Hold() override {
        std::scoped_lock lk(owner_.mu);
        held_ = true;
        ++generation_;
    }

    void Go() override {
        changeAndWake([this] {
            held_ = false;
            baseMoved_ = true;  // the due times moved with the pipeline's base time
            return wakeNow();
        });
    }

    void Close() override {
        std::scoped_lock lk(owner_.mu);
        closed_ = true;
        ++generation_;
    }

    bool Sent() const override { return sent_.load(std::memory_order_relaxed); }

    // On the pacer's thread with mu held, for an entry due by `known`, a time that has
    // passed.
    void serve(const entry& e, Clock::time_point known) {
        if (e.generation != generation_ || held_ || closed_) return;
        if (const auto next = sendDue(known)) {
            (void)owner_.schedule(shared_from_this(), *next, ++generation_);  // the pacer itself: awake
        } else if (ended_ && !drainedDone_) {
            drainedDone_ = true;
            drained_();
        } else {
            waiting_ = true;  // for the sink's next sample: Ready wakes the stream
        }
    }

private:
    struct slot {
        std::vector<std::uint8_t> bytes;
        std::uint64_t pts = 0;
    };

    // With the pacer's lock held; true when the pacer is to be rung.
    bool wakeNow() {
        waiting_ = false;
        return owner_.schedule(shared_from_this(), Clock::now(), ++generation_);
    }

    // Runs `change` with the pacer's lock held, and rings the pacer after the unlock when
    // the change asks for it.
    template <class Change>
    void changeAndWake(Change change) {
        bool ring = false;
        {
            std::scoped_lock lk(owner_.mu);
            ring = change();
        }
        if (ring) owner_.ring();
    }

    // Sends the first sample when it is due. The next due time, or none when the sink
    // holds nothing more now.
    std::optional<Clock::time_point> sendDue(Clock::time_point known) {
        if (std::exchange(baseMoved_, false) || !baseKnown_) readBase();
        if (count_ == 0) fill();
        if (count_ == 0) return std::nullopt;
        const Clock::time_point due = dueOfFirst();
        if (due > known) return due;
        if (!started_) {
            const Clock::time_point now = Clock::now();
            const Clock::time_point giveUp = due + kFirstListenerWait;
            if (!heard_() && now < giveUp) return std::min(now + kListenerPoll, giveUp);
            started_ = true;
            shift_ = now - due;
        }
        send_(ring_[head_].bytes);
        if (!sent_.load(std::memory_order_relaxed)) sent_.store(true, std::memory_order_relaxed);
        head_ = (head_ + 1) % kSinkAhead;
        if (--count_ == 0) fill();
        if (count_ == 0) return std::nullopt;
        return dueOfFirst();
    }

    // Takes what the sink holds, up to a batch. The first samples come once the
    // pipeline plays, with its base time set.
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
    // Under the pacer's lock.
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint64_t base_ = 0;
    bool baseKnown_ = false;
    bool started_ = false;     // the first sample went out
    Clock::duration shift_{};  // how long the first sample waited to be heard
    std::uint64_t generation_ = 0;
    bool waiting_ = true;  // for the sink's next sample
    bool baseMoved_ = false;
    bool held_ = false;
    bool ended_ = false;
    bool closed_ = false;
    bool drainedDone_ = false;
    std::array<slot, kSinkAhead> ring_;  // last: the fields above share a few cache lines
};

void pacer::sleep(std::unique_lock<inheritingMutex>& lk, Clock::time_point& known) {
    // A copy: the queue's storage may move while the lock is let go.
    const bool timed = !queue_.empty();
    const Clock::time_point due = timed ? queue_.top().due : Clock::time_point::max();
    const std::uint32_t seen = wake_.seen();
    sleeping_ = true;
    lk.unlock();
    wake_.sleepUntil(seen, timed ? &due : nullptr);
    lk.lock();
    sleeping_ = false;
    known = Clock::now();
}

void pacer::run() {
    preparePacerThread();
    std::unique_lock lk(mu);
    Clock::time_point known = Clock::now();
    for (;;) {
        if (queue_.empty() || queue_.top().due > known) {
            sleep(lk, known);
            continue;
        }
        const entry e = queue_.top();
        queue_.pop();
        e.target->serve(e, known);
    }
}

}  // namespace

std::shared_ptr<pacedStream> pacedStream::Open(Pull pull, BaseTime base, Send send, Drained drained, Heard heard) {
    return std::make_shared<stream>(pacer::pick(), std::move(pull), std::move(base), std::move(send),
                                    std::move(drained), std::move(heard));
}

}  // namespace nv::task
