// The export's cells: times in the process's zone, and the workbook's private folder.
#include "process.hpp"
#include "system/operation/operation_internal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace nv::system::operation {
namespace {

// Checks the text made from a time in several zones and the bytes of a built workbook. The zone is
// a setting of the whole process, and tzset makes the C library read TZ again after each change.
// The workbook tests point TMPDIR at a directory of their own, so leftovers can be seen after both
// success and failure.
void useZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

TEST(TimeText, LocalCalendarTimeOfTheZone) {
    struct Case {
        const char* zone;
        std::int64_t t;
        const char* text;
    };
    // 1693547100 is 05:45 in UTC and 07:45 in Berlin, two hours ahead in summer. Across the spring
    // change one second leads from 01:59:59 to 03:00:00, as the offset grows from one hour to two.
    const Case kCases[] = {
        {"Europe/Berlin", 1693547100, "2023-09-01 07:45:00"},   // summer time
        {"Europe/Berlin", 1704095100, "2024-01-01 08:45:00"},   // winter time
        {"Europe/Berlin", 1711846799, "2024-03-31 01:59:59"},   // the last second before the change
        {"Europe/Berlin", 1711846800, "2024-03-31 03:00:00"},
        {"UTC", 1693547100, "2023-09-01 05:45:00"},
        {"UTC", -62135596800, "0001-01-01 00:00:00"},           // the year keeps four digits
        {"UTC", 1000000000000000000, "1000000000000000000"},   // no calendar date: the seconds
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.zone << " " << c.t);
        useZone(c.zone);
        EXPECT_EQ(timeText(c.t), c.text);
    }
    // Keeps the last zone of the table from reaching later tests in the process.
    useZone("UTC");
}

class Workbook : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TMPDIR", tmp_.Path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    bool tmpIsEmpty() const { return std::filesystem::is_empty(tmp_.Path()); }
    testsupport::TempDir tmp_;
};

TEST_F(Workbook, IsAnXlsxFileAndLeavesNothingBehind) {
    const std::vector<opRecord> entries{{.Id = "a", .Time = 1, .Location = "地点", .Solve = true},
                                        {.Id = "b", .Action = "reboot"}};
    // The null pointer stands for an empty list, which must also give a complete workbook.
    for (const auto* list : {&entries, static_cast<const std::vector<opRecord>*>(nullptr)}) {
        auto book = buildWorkbook(list ? *list : std::vector<opRecord>{});
        ASSERT_TRUE(book) << book.error().msg;
        // An xlsx file is a zip archive, and these four bytes open a zip's first entry.
        EXPECT_EQ(book->substr(0, 4), std::string("PK\x03\x04", 4));
        EXPECT_TRUE(tmpIsEmpty());
    }
}

TEST_F(Workbook, ATextBeyondTheCellLimitFailsAndLeavesNothingBehind) {
    // One character more than the 32,767 a cell can hold; the build must fail, not shorten the
    // text.
    auto book = buildWorkbook({{.Id = "a", .Action = std::string(32768, 'x')}});
    ASSERT_FALSE(book);
    EXPECT_NE(book.error().msg.find("32,767"), std::string::npos) << book.error().msg;
    EXPECT_TRUE(tmpIsEmpty());
}

}  // namespace
}  // namespace nv::system::operation
