/*
 * Turns fixed-width date text into checked calendar dates and back, and moves dates to and from
 * Unix seconds on the local clock. Parsing and stepping back a day use the same month lengths and
 * leap rule, so they agree on where a month ends. The clock conversions go through the C library's
 * tm, which counts years from 1900 and months from 0.
 */
#include "common/utils/date.hpp"

#include <chrono>

#include <cstdio>

namespace nv::common::utils {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number written by `count` digits at `at`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    // Does no bounds check: ParseDate has fixed the length at 10 before it calls.
    int n = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!isDigit(text[i])) return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1..12, because it indexes the table.
int daysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<CivilDate> ParseDate(std::string_view text, char sep) {
    if (text.size() != 10 || text[4] != sep || text[7] != sep) return std::nullopt;
    const CivilDate d{digits(text, 0, 4), digits(text, 5, 2), digits(text, 8, 2)};
    // The month range is tested before daysInMonth indexes with it, and a -1 from digits fails
    // these tests too.
    if (d.Year < 0 || d.Month < 1 || d.Month > 12 || d.Day < 1 || d.Day > daysInMonth(d.Year, d.Month))
        return std::nullopt;
    return d;
}

std::string FormatDate(const CivilDate& date, char sep) {
    // Three ints of at most 11 characters, two separators and the terminator need 36 bytes.
    char out[40];
    std::snprintf(out, sizeof out, "%04d%c%02d%c%02d", date.Year, sep, date.Month, sep, date.Day);
    return out;
}

CivilDate LocalDate(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

CivilDate PreviousDay(const CivilDate& date) {
    if (date.Day > 1) return {date.Year, date.Month, date.Day - 1};
    // 2024-03-01 gives 2024-02-29, and 2023-03-01 gives 2023-02-28.
    if (date.Month > 1) return {date.Year, date.Month - 1, daysInMonth(date.Year, date.Month - 1)};
    return {date.Year - 1, 12, 31};
}

std::time_t LocalTimeOf(const CivilDate& date, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = date.Year - 1900;
    local.tm_mon = date.Month - 1;
    local.tm_mday = date.Day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;  // let the zone's rules say whether summer time applies
    return std::mktime(&local);
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace nv::common::utils
