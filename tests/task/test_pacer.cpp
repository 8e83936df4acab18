// The pacer on a sink of its own: when each sample goes out, the wait of a first sample
// for its listener, nothing out while held or after close, and many streams at once.
#include "task/pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace nv::task {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint64_t nowNs() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Samples whose first byte is their index, due `step` apart from a base time taken when
// the source is made; what went out and when.
class Source {
public:
    Source(int count, std::chrono::milliseconds step, std::chrono::milliseconds delay = {})
        : base_(nowNs() + std::uint64_t(std::chrono::nanoseconds(delay).count())) {
        for (int i = 0; i < count; ++i) pts_.push_back(std::uint64_t(i) * std::uint64_t(std::chrono::nanoseconds(step).count()));
    }

    std::shared_ptr<pacedStream> Open(pacedStream::Heard heard) {
        stream_ = pacedStream::Open(
            [this](std::vector<std::uint8_t>& bytes, std::uint64_t& pts) {
                std::scoped_lock lk(mu_);
                if (next_ >= pts_.size()) return false;
                bytes.assign(1, std::uint8_t(next_));
                pts = pts_[next_++];
                return true;
            },
            [this] { return base_; },
            [this](std::span<const std::uint8_t> sample) {
                std::scoped_lock lk(mu_);
                sent_.push_back({sample[0], Clock::now()});
                cv_.notify_all();
            },
            [this] {
                std::scoped_lock lk(mu_);
                ++drained_;
                cv_.notify_all();
            },
            std::move(heard));
        stream_->Ready();
        stream_->End();  // every sample is there already
        return stream_;
    }

    Clock::time_point DueOf(int i) const { return Clock::time_point(std::chrono::nanoseconds(base_ + pts_[std::size_t(i)])); }

    struct Sent {
        int index;
        Clock::time_point at;
    };
    std::vector<Sent> WaitSent(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, timeout, [&] { return sent_.size() >= n; });
        return sent_;
    }
    bool WaitDrained(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return drained_ > 0; });
    }
    int Drained() {
        std::scoped_lock lk(mu_);
        return drained_;
    }

private:
    const std::uint64_t base_;
    std::vector<std::uint64_t> pts_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t next_ = 0;
    std::vector<Sent> sent_;
    int drained_ = 0;
    std::shared_ptr<pacedStream> stream_;
};

// More streams than there are pacers: opened one after another, they are dealt to each.
constexpr int kOnEveryPacer = 8;

// Returns once every pacer has served what was due before the call. A pacer serves its
// streams in the order they are due, and a stream due now on each of them has ended.
void servedUpToNow() {
    std::vector<std::unique_ptr<Source>> marks;
    std::vector<std::shared_ptr<pacedStream>> streams;
    for (int i = 0; i < kOnEveryPacer; ++i) {
        marks.push_back(std::make_unique<Source>(1, 1ms));
        streams.push_back(marks.back()->Open([] { return true; }));
    }
    for (auto& mark : marks) ASSERT_TRUE(mark->WaitDrained());
}

// Sleeps until sample `i` of `source`, whose first one went out `sent0`, is due.
void untilDue(const Source& source, int i, Clock::time_point sent0) {
    // The first sample's wait to be heard moves every later one; it is at most what it
    // took the first to go out.
    std::this_thread::sleep_until(source.DueOf(i) + (sent0 - source.DueOf(0)));
}

TEST(Pacer, EachSampleGoesOutInOrderAndNeverBeforeItsTime) {
    Source source(80, 5ms);  // more than the pacer takes from a sink at once
    auto stream = source.Open([] { return true; });
    const auto sent = source.WaitSent(80);
    ASSERT_EQ(sent.size(), 80u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].index, int(i));
        EXPECT_GE(sent[i].at, source.DueOf(int(i))) << i;
    }
    ASSERT_TRUE(source.WaitDrained());
    EXPECT_TRUE(stream->Sent());
    servedUpToNow();
    EXPECT_EQ(source.Drained(), 1);
}

TEST(Pacer, TheFirstSampleWaitsForItsListenerAndTheRestKeepTheirDistance) {
    std::atomic<int> asked{0};
    std::atomic<bool> heard{false};
    Source source(3, 20ms);
    auto stream = source.Open([&] {
        if (++asked >= 3) heard = true;  // a device joins while the first sample waits
        return heard.load();
    });
    const auto sent = source.WaitSent(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(heard);
    const auto waited = sent[0].at - source.DueOf(0);
    EXPECT_GE(waited, 1ms);
    for (int i = 1; i < 3; ++i) EXPECT_GE(sent[std::size_t(i)].at, source.DueOf(i) + waited) << i;
}

TEST(Pacer, AFirstSampleNobodyHearsGoesOutAfterTheWait) {
    Source source(2, 10ms);
    auto stream = source.Open([] { return false; });
    const auto sent = source.WaitSent(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[0].at, source.DueOf(0) + kFirstListenerWait);
    EXPECT_TRUE(source.WaitDrained());
}

TEST(Pacer, NothingGoesOutWhileHeldOrAfterClose) {
    constexpr int kSamples = 40;
    Source source(kSamples, 10ms);
    auto stream = source.Open([] { return true; });
    const auto sent0 = source.WaitSent(5).at(0).at;
    stream->Hold();
    const std::size_t held = source.WaitSent(0).size();
    // Two samples come due while held, and the pacers get past them.
    untilDue(source, std::min(int(held) + 2, kSamples - 1), sent0);
    servedUpToNow();
    EXPECT_EQ(source.WaitSent(0).size(), held);
    stream->Go();
    source.WaitSent(held + 3);
    stream->Close();
    const std::size_t closed = source.WaitSent(0).size();
    EXPECT_GE(closed, held + 3);
    untilDue(source, std::min(int(closed) + 2, kSamples - 1), sent0);
    servedUpToNow();
    EXPECT_EQ(source.WaitSent(0).size(), closed);
    EXPECT_EQ(source.Drained(), 0);
}

// A pacer asleep until a stream's sample due later wakes for a stream due sooner.
TEST(Pacer, AStreamDueSoonerWakesAPacerWaitingForALaterOne) {
    constexpr auto kLater = 800ms;
    std::vector<std::unique_ptr<Source>> later;
    std::vector<std::shared_ptr<pacedStream>> streams;
    for (int i = 0; i < kOnEveryPacer; ++i) {  // every pacer waits for kLater
        later.push_back(std::make_unique<Source>(1, 10ms, kLater));
        streams.push_back(later.back()->Open([] { return true; }));
    }
    servedUpToNow();  // the pacers have taken the later streams and sleep
    Source soon(2, 10ms);
    auto stream = soon.Open([] { return true; });
    const auto sent = soon.WaitSent(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_LT(sent[1].at, later.front()->DueOf(0));
    for (auto& source : later) EXPECT_EQ(source->WaitSent(1).size(), 1u);
}

// Every task starts at the bell: streams join the timer queues while the pacers wait for
// samples due later, and each stream still goes out whole and in order.
TEST(Pacer, ManyStreamsOpenedAtOnceEachGoOutWhole) {
    constexpr int kStreams = 200, kSamples = 3;
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<std::shared_ptr<pacedStream>> streams;
    for (int i = 0; i < kStreams; ++i) {
        sources.push_back(std::make_unique<Source>(kSamples, 10ms));
        streams.push_back(sources.back()->Open([] { return true; }));
    }
    for (auto& source : sources) {
        const auto sent = source->WaitSent(kSamples);
        ASSERT_EQ(sent.size(), std::size_t(kSamples));
        for (int i = 0; i < kSamples; ++i) EXPECT_EQ(sent[std::size_t(i)].index, i);
        EXPECT_TRUE(source->WaitDrained());
    }
}

}  // namespace
}  // namespace nv::task
