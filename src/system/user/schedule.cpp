#include "system/user/schedule.hpp"

#include <fmt/format.h>

#include <ctime>

namespace nv::system::user {
namespace {

std::tm localTm(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

std::string timeText(const std::tm& tm) { return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec); }

}  // namespace

void syncClock::tick(WallTime prev, std::chrono::duration<double> elapsed,
                     const std::function<bool(const std::string&)>& isSyncTime, const std::function<void()>& run) {
    const auto whole = static_cast<long long>(elapsed.count());
    for (long long i = 0; i <= whole; ++i) {
        const std::tm tm = localTm(prev + std::chrono::seconds(i));
        const std::string time = timeText(tm);
        // The weekday of the second itself, Monday 0: a time just before midnight looked
        // at again after it is still the same day's.
        std::string key = fmt::format("{}#{}", (tm.tm_wday + 6) % 7, time);
        if (key != lastKey_ && isSyncTime(time)) run();
        lastKey_ = std::move(key);
    }
}

}  // namespace nv::system::user
