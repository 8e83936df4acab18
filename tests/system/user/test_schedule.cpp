// The clock of the daily sync: each configured second starts one run a day.
#include "system/user/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

namespace nv::system::user {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock::time_point;

// 2024-01-01 (a Monday) at `hms` seconds after midnight, UTC.
Wall monday(long long hms) { return Wall(std::chrono::seconds(1704067200 + hms)); }

class SyncClock : public ::testing::Test {
protected:
    void SetUp() override {
        // Pins local time to UTC, so that clock texts such as 08:00:00 match the seconds monday()
        // counts on any machine. tzset makes the C library take in the new zone.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Ticks from `start` at the given steps (seconds) and counts the runs.
    int runs(Wall start, std::initializer_list<double> steps, const std::set<std::string>& times) {
        int n = 0;
        Wall prev = start;
        for (double step : steps) {
            clock_.tick(prev, std::chrono::duration<double>(step), [&](const std::string& t) { return times.contains(t); },
                        [&] { ++n; });
            // Moves the start by exactly the step just ticked, so the spans join without gaps. The
            // cast is needed because fractional seconds do not convert implicitly to the clock's
            // whole ticks.
            prev += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(step));
        }
        return n;
    }
    // Shared by all runs() calls of one test, and new for each test.
    syncClock clock_;
};

TEST_F(SyncClock, EachTimeRunsOnceADay) {
    const std::set<std::string> eight{"08:00:00"};
    EXPECT_EQ(runs(monday(8 * 3600 - 3), {1, 1, 1, 1, 1, 1}, eight), 1) << "seconds looked at twice count once";
    EXPECT_EQ(runs(monday(8 * 3600 - 2) + 400ms, {1.2, 0.9, 1.1, 1.0}, eight), 1) << "uneven ticks";
    // From 07:59:50, 95 seconds reach 08:01:25: two of the three times are passed.
    EXPECT_EQ(runs(monday(8 * 3600 - 10), {95}, {"08:00:00", "08:01:00", "09:00:00"}), 2)
        << "seconds passed during a long run are looked at";
    EXPECT_EQ(runs(monday(86400 + 8 * 3600 - 1), {1, 1}, eight), 1) << "the next day's";
    EXPECT_EQ(runs(monday(9 * 3600), {1, 1}, {"9:00:00", "09:00:0"}), 0) << "times not written HH:MM:SS";
}

TEST_F(SyncClock, ATimeJustBeforeMidnightRunsOnce) {
    // Starts at 23:59:58.5 and ends at 00:00:01.5, so the ticks cross into the next day.
    EXPECT_EQ(runs(monday(86400 - 2) + 500ms, {1, 1, 1}, {"23:59:59"}), 1);
    EXPECT_EQ(runs(monday(7 * 3600 + 4), {1, 1}, {"07:00:05"}), 1);
}

}  // namespace
}  // namespace nv::system::user
