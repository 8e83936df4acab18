#pragma once
// Calendar dates in the fixed-width text forms that records and schedule keys use
// (YYYY-MM-DD, YYYY/MM/DD), and their days on the local clock.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace nv::common::utils {

struct CivilDate {
    int Year = 0;
    int Month = 0;  // 1..12
    int Day = 0;    // 1..31
    bool operator==(const CivilDate&) const = default;
};

// Four-digit year, two-digit month and two-digit day joined by `sep`, and a real
// calendar date (2023/02/29 is refused); nothing for any other text.
std::optional<CivilDate> ParseDate(std::string_view text, char sep);

// The date with four, two and two digits joined by `sep`.
std::string FormatDate(const CivilDate& date, char sep);

// The date on the local clock at Unix second `t`.
CivilDate LocalDate(std::time_t t);

// The day before, across month and year ends.
CivilDate PreviousDay(const CivilDate& date);

// The wall clock's Unix seconds now.
std::int64_t UnixNow();

// Unix seconds of the given time of day on that date in the local time zone.
std::time_t LocalTimeOf(const CivilDate& date, int hour, int minute, int second);

}  // namespace nv::common::utils
