// Dates (YYYY-MM-DD, YYYY/MM/DD) and times of day (H:MM:SS, HH:MM:SS) as records and
// schedule keys carry them. What reads writes back as itself, the day before sorts
// before it, and noon of a date falls on that date on the local clock.
#include "common/utils/date.hpp"
#include "fuzz.hpp"
#include "task/model.hpp"

namespace utils = nv::common::utils;
using nv::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = nv::fuzz::Text(data, size);
    for (char sep : {'-', '/'}) {
        const auto date = utils::ParseDate(text, sep);
        if (!date) continue;
        Check(utils::FormatDate(*date, sep) == text, "a date writes back as it was read");
        Check(utils::LocalDate(utils::LocalTimeOf(*date, 12, 0, 0)) == *date, "noon of a date is on that date");
        if (date->Year > 0) {
            const std::string before = utils::FormatDate(utils::PreviousDay(*date), sep);
            Check(utils::ParseDate(before, sep).has_value() && before < text, "the day before is a date before");
        }
    }
    if (const auto seconds = nv::task::ParseTimeOfDay(text)) {
        Check(*seconds >= 0 && *seconds < 86400, "a time of day lies in the day");
        const std::string normal = nv::task::NormalizeTimeOfDay(text);
        Check(normal.size() == 8 && nv::task::ParseTimeOfDay(normal) == seconds, "a time of day writes back as itself");
    } else {
        Check(nv::task::NormalizeTimeOfDay(text) == text, "other text is left as it is");
    }
    return 0;
}
