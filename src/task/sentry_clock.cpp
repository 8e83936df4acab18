// The scheduler's clock: one weekly and one dated key for every wall-clock second, in
// order, and the daily statistics event.
#include "common/queues.hpp"
#include "common/utils/date.hpp"
#include "task/sentry.hpp"

#include <condition_variable>
#include <cstdio>
#include <ctime>

namespace nv::task {
namespace {

using namespace std::chrono;
using common::utils::CivilDate;
using common::utils::FormatDate;

// Waking a little after the second begins makes sure the wall clock has turned over.
constexpr auto kWakeAfterSecond = milliseconds(1);
constexpr const char* kDailyStatisticTime = "00:00:30";

void postDailyStatistic(const CivilDate& day) {
    // Dropped when the statistics queue is full: the clock never waits.
    common::StatisticChan().TryPost({{"type", std::string("device/time")}, {"date", FormatDate(day, '/')}});
}

}  // namespace

ClockSource SystemClockSource() {
    return {
        [] { return system_clock::now(); },
        [] { return steady_clock::now(); },
        [](steady_clock::duration d, std::stop_token stop) {
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lk(mu);
            cv.wait_for(lk, stop, d, [] { return false; });
            return !stop.stop_requested();
        },
    };
}

std::string WeekKey(int weekday, const std::string& time) { return std::to_string(weekday) + "#" + time; }

std::string DateKey(const std::string& date, const std::string& time) { return date + "#" + time; }

void Sentry::StartClock() {
    if (clockThread_.joinable()) return;
    clockThread_ = std::jthread([this](std::stop_token stop) { clockRoutine(stop); });
}

void Sentry::clockRoutine(std::stop_token stop) {
    auto lastWall = source_.Wall();
    auto lastMono = source_.Mono();
    for (;;) {
        const auto now = source_.Wall();
        const auto wake = floor<seconds>(now) + seconds(1) + kWakeAfterSecond;
        if (!source_.SleepFor(duration_cast<steady_clock::duration>(wake - now), stop)) return;
        const auto wall = source_.Wall();
        const auto mono = source_.Mono();
        if (floor<seconds>(wall) == floor<seconds>(lastWall) && wall >= lastWall) continue;  // woke early

        // The seconds run on from the last tick by the monotonic time elapsed, so a stall
        // gives every second it skipped and a step of the wall clock gives no burst.
        const auto first = floor<seconds>(lastWall);
        const auto last = floor<seconds>(lastWall + duration_cast<system_clock::duration>(mono - lastMono));
        for (auto second = first; second <= last; second += seconds(1)) keySecond(second);
        lastWall = wall;
        lastMono = mono;
    }
}

void Sentry::keySecond(sys_seconds second) {
    const std::time_t t = system_clock::to_time_t(second);
    std::tm local{};
    localtime_r(&t, &local);
    char time[16];
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    const CivilDate date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
    const int weekday = weekdayOf(FormatDate(date, '/'), (local.tm_wday + 6) % 7);

    std::string weekKey = WeekKey(weekday, time);
    std::string dateKey = DateKey(FormatDate(date, '-'), time);
    if (weekKey != lastWeekKey_) {
        clock.TryPost(weekKey);  // a full queue drops the key
        if (std::string_view(time) == kDailyStatisticTime) postDailyStatistic(common::utils::PreviousDay(date));
    }
    if (dateKey != lastDateKey_) clock.TryPost(dateKey);
    lastWeekKey_ = std::move(weekKey);
    lastDateKey_ = std::move(dateKey);
}

int Sentry::weekdayOf(const std::string& courseDate, int ownWeekday) {
    std::scoped_lock lk(locker);
    const auto swap = course.find(courseDate);
    return swap != course.end() ? swap->second : ownWeekday;
}

}  // namespace nv::task
