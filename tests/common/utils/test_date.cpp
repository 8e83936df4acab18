// Calendar dates in their fixed-width text forms, and local days.
#include "common/utils/date.hpp"

#include <gtest/gtest.h>

namespace nv::common::utils {
namespace {

TEST(Date, ParsesOnlyFourTwoTwoDigitsOfARealDate) {
    // The separator is part of the row, so one table covers both text forms and a text whose
    // separator is not the one asked for.
    struct Case {
        std::string_view text;
        char sep;
        std::optional<CivilDate> want;
    };
    // The year 2000 divides by 400 and has a 29 February; 1900 divides by 100 only and has none.
    // The row with +3 has the right length but a sign in place of a digit, and the one with a
    // trailing space shows that the whole text must match.
    const Case kCases[] = {
        {"2024/03/07", '/', CivilDate{2024, 3, 7}},
        {"2024-02-29", '-', CivilDate{2024, 2, 29}},
        {"2000/02/29", '/', CivilDate{2000, 2, 29}},
        {"1900/02/29", '/', std::nullopt},
        {"2023-02-29", '-', std::nullopt},
        {"2024/04/31", '/', std::nullopt},
        {"2024/00/10", '/', std::nullopt},
        {"2024/13/10", '/', std::nullopt},
        {"2024/12/00", '/', std::nullopt},
        {"2024/3/07", '/', std::nullopt},
        {"24/03/07", '/', std::nullopt},
        {"2024/03/07", '-', std::nullopt},
        {"2024-03/07", '-', std::nullopt},
        {"2024/03/07 ", '/', std::nullopt},
        {"2024/+3/07", '/', std::nullopt},
        {"", '/', std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseDate(c.text, c.sep), c.want);
    }
}

TEST(Date, FormatsAndStepsBackAcrossMonthAndYearEnds) {
    EXPECT_EQ(FormatDate({2024, 3, 7}, '/'), "2024/03/07");
    EXPECT_EQ(FormatDate({2024, 3, 7}, '-'), "2024-03-07");
    // The day before 1 March depends on the year: the 29th in 2024, a leap year, and the 28th in
    // 2023.
    EXPECT_EQ(PreviousDay({2024, 3, 1}), (CivilDate{2024, 2, 29}));
    EXPECT_EQ(PreviousDay({2023, 3, 1}), (CivilDate{2023, 2, 28}));
    EXPECT_EQ(PreviousDay({2027, 1, 1}), (CivilDate{2026, 12, 31}));
    EXPECT_EQ(PreviousDay({2026, 12, 24}), (CivilDate{2026, 12, 23}));
}

TEST(Date, LocalTimeOfADayRoundTrips) {
    const std::time_t start = LocalTimeOf({2024, 3, 7}, 0, 0, 0);
    const std::time_t end = LocalTimeOf({2024, 3, 7}, 23, 59, 59);
    EXPECT_EQ(LocalDate(start), (CivilDate{2024, 3, 7}));
    EXPECT_EQ(LocalDate(end), (CivilDate{2024, 3, 7}));
    EXPECT_EQ(LocalDate(end + 1), (CivilDate{2024, 3, 8}));
    // 23 * 3600 + 59 * 60 + 59 = 86399. This holds for a local day without a clock change, so take
    // care when choosing another date.
    EXPECT_EQ(end - start, 86399);
}

}  // namespace
}  // namespace nv::common::utils
