// The scheduler's clock under a clock source the test moves: one weekly and one dated
// key a second, catch-up after a stall, the midnight roll-over, the bounded key queue
// and the daily statistics event.
#include "common/queues.hpp"
#include "fake_clock.hpp"
#include "task/model.hpp"
#include "task/sentry.hpp"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

namespace nv::task {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LocalInstant;

// Takes what is queued without waiting, so it relies on the keys being there once Advance returns.
std::vector<std::string> drain(Sentry& sentry) {
    std::vector<std::string> keys;
    while (auto key = sentry.clock.TryPop()) keys.push_back(*key);
    return keys;
}

// The two keys of each second, weekly first.
std::vector<std::string> keysOf(std::initializer_list<std::pair<std::string, std::string>> seconds) {
    std::vector<std::string> keys;
    for (const auto& [weekly, dated] : seconds) {
        keys.push_back(weekly);
        keys.push_back(dated);
    }
    return keys;
}

class SentryClock : public ::testing::Test {
protected:
    void start(std::chrono::system_clock::time_point at) {
        clock_ = std::make_unique<FakeClock>(at);
        sentry_ = std::make_unique<Sentry>(clock_->Source());
        sentry_->StartClock();
        clock_->WaitStarted();
    }
    // The sentry goes first: if the shared statistics queue were emptied before that, a late event
    // could reach the next test.
    void TearDown() override {
        sentry_.reset();
        while (common::StatisticChan().TryPop()) {
        }
    }

    std::unique_ptr<FakeClock> clock_;
    std::unique_ptr<Sentry> sentry_;
};

TEST_F(SentryClock, KeysEachSecondOnceFromTheStartSecond) {
    // Two ticks give three seconds, since the start second is keyed too. The later drain holds one
    // new second, so nothing is keyed twice.
    start(LocalInstant(2026, 12, 24, 9, 59, 58));  // a Thursday
    clock_->Advance(1s);
    clock_->Advance(1s);
    EXPECT_EQ(drain(*sentry_), keysOf({{"3#09:59:58", "2026-12-24#09:59:58"},
                                       {"3#09:59:59", "2026-12-24#09:59:59"},
                                       {"3#10:00:00", "2026-12-24#10:00:00"}}));
    clock_->Advance(1s);
    EXPECT_EQ(drain(*sentry_), keysOf({{"3#10:00:01", "2026-12-24#10:00:01"}}));
}

TEST_F(SentryClock, StallGivesTheSkippedSecondsInOrder) {
    start(LocalInstant(2026, 12, 24, 7, 59, 57));
    clock_->Advance(1s);
    // Discards 07:59:57 and 07:59:58. The next move lands on 08:00:03, and the five seconds up to
    // it must each be keyed, or a task due during a stall would not start.
    drain(*sentry_);
    clock_->Advance(5s);  // four ticks missed
    EXPECT_EQ(drain(*sentry_), keysOf({{"3#07:59:59", "2026-12-24#07:59:59"},
                                       {"3#08:00:00", "2026-12-24#08:00:00"},
                                       {"3#08:00:01", "2026-12-24#08:00:01"},
                                       {"3#08:00:02", "2026-12-24#08:00:02"},
                                       {"3#08:00:03", "2026-12-24#08:00:03"}}));
}

TEST_F(SentryClock, LastSecondOfTheDayKeepsItsDateWhenKeyedAfterMidnight) {
    start(LocalInstant(2026, 12, 31, 23, 59, 58));  // Thursday; the new year is a Friday
    // Date and weekday belong to the second being keyed, not to the moment of the tick: at
    // 00:00:00 the two seconds before midnight still get weekday 3 and the old year.
    clock_->Advance(2s);  // the first tick comes after midnight
    EXPECT_EQ(drain(*sentry_), keysOf({{"3#23:59:58", "2026-12-31#23:59:58"},
                                       {"3#23:59:59", "2026-12-31#23:59:59"},
                                       {"4#00:00:00", "2027-01-01#00:00:00"}}));
}

TEST_F(SentryClock, FullKeyQueueDropsNewKeysAndTheClockGoesOn) {
    start(LocalInstant(2026, 12, 24, 12, 0, 0));
    clock_->Advance(69s);  // 70 seconds, 140 keys, for a queue of 120
    // 120 keys are 60 seconds, so 12:00:59 is the last one kept and the 20 keys from 12:01:00 to
    // 12:01:09 are lost. They are not made up later: the next tick keys 12:01:10.
    const auto kept = drain(*sentry_);
    ASSERT_EQ(kept.size(), kSentryClockCapacity);
    EXPECT_EQ(kept.front(), "3#12:00:00");
    EXPECT_EQ(kept.back(), "2026-12-24#12:00:59");
    clock_->Advance(1s);
    EXPECT_EQ(drain(*sentry_), keysOf({{"3#12:01:10", "2026-12-24#12:01:10"}}));
}

TEST_F(SentryClock, DailyStatisticEventAtHalfAMinutePastMidnight) {
    auto& stats = common::StatisticChan();
    start(LocalInstant(2027, 3, 1, 0, 0, 28));
    // Second 29 gives nothing, second 30 gives the event, and 31 to 33 add no other. Its date is
    // the day before, written with slashes: 1 March 2027 gives 2027/02/28.
    clock_->Advance(1s);
    EXPECT_EQ(stats.Len(), 0u);
    clock_->Advance(1s);
    clock_->Advance(3s);
    ASSERT_EQ(stats.Len(), 1u);
    const auto event = stats.TryPop();
    EXPECT_EQ(std::any_cast<std::string>(event->at("type")), "device/time");
    EXPECT_EQ(std::any_cast<std::string>(event->at("date")), "2027/02/28");
    EXPECT_EQ(event->size(), 2u);
}

TEST_F(SentryClock, FullStatisticsQueueDropsTheEventWithoutWaiting) {
    auto& stats = common::StatisticChan();
    // Fills the queue so that the event of 00:00:30 finds no room. The clock must still key
    // 00:00:31, and the fillers must be left as they were.
    for (std::size_t i = 0; i < stats.Capacity(); ++i) ASSERT_TRUE(stats.TryPost({{"type", std::string("filler")}}));
    start(LocalInstant(2027, 1, 1, 0, 0, 29));
    clock_->Advance(2s);
    EXPECT_EQ(stats.Len(), stats.Capacity());
    EXPECT_EQ(drain(*sentry_).back(), "2027-01-01#00:00:31");
    for (std::size_t i = 0; i < stats.Capacity(); ++i)
        EXPECT_EQ(std::any_cast<std::string>(stats.TryPop()->at("type")), "filler");
}

TEST(SentrySystemClock, KeysFollowTheWallClockSecondBySecond) {
    Sentry sentry;
    sentry.StartClock();
    std::vector<std::string> keys;
    // Four keys cover two seconds: 0 and 1 are the weekly and dated key of the first, 2 and 3
    // those of the next.
    while (keys.size() < 4) {
        auto key = sentry.clock.PopFor(5s);
        ASSERT_TRUE(key);
        keys.push_back(*key);
    }
    const auto time = [](const std::string& key) { return ParseTimeOfDay(key.substr(key.find('#') + 1)); };
    ASSERT_TRUE(time(keys[0]) && time(keys[2]));
    EXPECT_EQ(keys[1].substr(keys[1].find('#')), keys[0].substr(keys[0].find('#')));
    // The modulus covers a run across midnight: 23:59:59 is second 86399, and one more gives 0.
    EXPECT_EQ((*time(keys[0]) + 1) % 86400, *time(keys[2]));
    EXPECT_EQ(keys[1].size(), std::string("2026-12-24#10:00:00").size());
}

}  // namespace
}  // namespace nv::task
