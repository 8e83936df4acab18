// Validation of submitted tasks and course-swap days, and the random-play rule.
#include "task/model.hpp"

#include "common/utils/date.hpp"

#include <cstdio>
#include <ctime>

namespace nv::task {
namespace {

// Turns clock text into seconds since midnight and checks tasks and course-swap days.
// ParseTimeOfDay is the one strict reader; NormalizeTimeOfDay and ValidTaskDuration go through it
// and so agree on what a time is. Tasks of the caller type pass the task checks without their
// times or playlist being read.
constexpr int kSecondsPerDay = 86400;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Two digits at `text[at]`, or -1.
int twoDigits(std::string_view text, std::size_t at) {
    if (at + 2 > text.size() || !isDigit(text[at]) || !isDigit(text[at + 1])) return -1;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

std::optional<int> ParseTimeOfDay(std::string_view text) {
    // The length alone picks the form, which also keeps the fixed colon positions below in range.
    // "8:05:30" has one hour digit and gives 28800 + 300 + 30 = 29130.
    const std::size_t hourDigits = text.size() == 7 ? 1 : text.size() == 8 ? 2 : 0;
    if (hourDigits == 0) return std::nullopt;
    int hour = 0;
    for (std::size_t i = 0; i < hourDigits; ++i) {
        if (!isDigit(text[i])) return std::nullopt;
        hour = hour * 10 + (text[i] - '0');
    }
    if (text[hourDigits] != ':' || text[hourDigits + 3] != ':') return std::nullopt;
    const int minute = twoDigits(text, hourDigits + 1);
    const int second = twoDigits(text, hourDigits + 4);
    // The tests below zero catch the -1 of twoDigits; hour is built from digits and cannot be
    // negative.
    if (hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
    return hour * 3600 + minute * 60 + second;
}

std::string NormalizeTimeOfDay(std::string_view text) {
    const auto s = ParseTimeOfDay(text);
    if (!s) return std::string(text);
    char out[40];
    std::snprintf(out, sizeof out, "%02d:%02d:%02d", *s / 3600, *s / 60 % 60, *s % 60);
    return out;
}

std::string HexId(const std::string& id) { return id.empty() ? std::string(24, '0') : id; }

bool mTask::ValidTaskDuration() const {
    if (Type == kTypeCaller || Duration == 0) return true;
    const auto start = ParseTimeOfDay(PlaySetting.ExecuteTime);
    if (!start) return false;
    const std::int64_t end = *start + Duration;
    // Midnight itself is too late: from 23:00:00 (82800) a duration of 3599 passes and 3600 fails.
    return end >= 0 && end < kSecondsPerDay;
}

bool mTask::EmptyExecDate() const {
    if (Type == kTypeCaller) return false;
    // Blank entries are skipped, so one filled entry is enough; an empty list counts as no date.
    for (const auto& d : PlaySetting.ExecuteDate)
        if (!d.empty()) return false;
    return true;
}

RandomTag GetRandomTaskSetting(const mTask& task) {
    if (task.Type == kTypeCaller) return RandomListValidTag;
    if (task.Playlist.empty()) return RandomListEmptyTag;
    // The first offending item decides, and a control item is reported as such even if its Start
    // is also set.
    for (const auto& item : task.Playlist) {
        if (item.Type == kItemControl) return RandomListContainCtrlTag;
        if (item.Start != 0) return RandomListTimeInvalidTag;
    }
    return RandomListValidTag;
}

bool mAdjCourse::Valid() const {
    if (Week < 0 || Week > 6) return false;
    if (!common::utils::ParseDate(Date, '/')) return false;
    const std::string today = common::utils::FormatDate(common::utils::LocalDate(std::time(nullptr)), '/');
    return Date >= today;  // the fixed-width text sorts as the date does
}

}  // namespace nv::task
