// Storage of the course-swap days against the real test server.
#include "common/db/db.hpp"
#include "common/utils/date.hpp"
#include "servers.hpp"
#include "task/course.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace nv::task {
namespace {

namespace db = common::db;
namespace utils = common::utils;

// Read from the clock at each call, because whether a day is accepted depends on the current date.
std::string today() { return utils::FormatDate(utils::LocalDate(std::time(nullptr)), '/'); }
std::string yesterday() { return utils::FormatDate(utils::PreviousDay(utils::LocalDate(std::time(nullptr))), '/'); }

class CourseStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ConnectSharedDb(); }
    // Each test starts from an empty collection, so the exact list sizes below hold. If the
    // deletion fails, GoogleTest skips the test body.
    void SetUp() override { ASSERT_TRUE(db::Collection(kCourseCollection).DeleteMany(db::D{})); }

    static std::vector<mAdjCourse> list() {
        auto days = dbGetCourseList();
        // A fatal assertion cannot be used in a function that returns a value. On failure the list
        // is empty, and the caller's size check or at() fails next.
        EXPECT_TRUE(days) << days.error().msg;
        return days ? *days : std::vector<mAdjCourse>{};
    }
};

TEST_F(CourseStore, NewDaysGetFreshIdsAndListInDateOrder) {
    const std::string given = db::NewOid();
    ASSERT_TRUE(dbNewCourse({given, "2030/12/01", 2}));
    ASSERT_TRUE(dbNewCourse({"", "2030/01/05", 0}));
    ASSERT_TRUE(dbNewCourse({"", today(), 6}));  // today is still valid
    const auto days = list();
    // Today's day was stored last and must come first, so the order comes from the date and not
    // from insertion.
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[0].Date, today());
    EXPECT_EQ(days[1].Date, "2030/01/05");
    EXPECT_EQ(days[1].Week, 0);
    EXPECT_EQ(days[2].Date, "2030/12/01");
    EXPECT_EQ(days[2].Week, 2);
    EXPECT_NE(days[2].Id, given);
    for (const auto& d : days) EXPECT_TRUE(db::IsOidHex(d.Id));
}

TEST_F(CourseStore, InvalidDaysAreRefusedBeforeTheStoreIsTouched) {
    ASSERT_TRUE(dbNewCourse({"", "2030/01/05", 0}));
    const auto stored = list().at(0);
    // Each row breaks one rule: a past day, a week outside 0 to 6, a missing zero, the wrong
    // separator, February 29 in a common year, month 13, no date.
    const mAdjCourse kInvalid[] = {
        {"", yesterday(), 0},   {"", "2030/01/05", 7}, {"", "2030/01/05", -1},
        {"", "2030/1/05", 0},     {"", "2030-01-05", 0}, {"", "2031/02/29", 0},
        {"", "2030/13/01", 0},    {"", "", 0},
    };
    for (const auto& day : kInvalid) {
        SCOPED_TRACE(day.Date + " week " + std::to_string(day.Week));
        auto created = dbNewCourse(day);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().msg, "日期无效");
        // Uses the id of a stored day, so only the date or the week can be the cause of the
        // refusal.
        auto changed = dbModifyCourse({stored.Id, day.Date, day.Week});
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().msg, "日期无效");
    }
    const auto days = list();
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].Date, "2030/01/05");
    EXPECT_EQ(days[0].Week, 0);
}

TEST_F(CourseStore, ModifyAndDeleteByIdLeaveTheOthers) {
    ASSERT_TRUE(dbNewCourse({"", "2030/01/05", 0}));
    ASSERT_TRUE(dbNewCourse({"", "2030/02/09", 1}));
    auto days = list();
    ASSERT_TRUE(dbModifyCourse({days[0].Id, "2030/03/02", 4}));
    // The changed day moves from first to second place, so earlier indexes no longer fit and the
    // list is read again.
    days = list();
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].Date, "2030/02/09");
    EXPECT_EQ(days[1].Date, "2030/03/02");
    EXPECT_EQ(days[1].Week, 4);

    EXPECT_TRUE(dbModifyCourse({db::NewOid(), "2030/04/06", 3}));  // no such day: nothing changes
    // Deleting what is not there succeeds, even for text that is no id, so the result does not
    // tell whether a day was removed.
    EXPECT_TRUE(dbDeleteCourse(db::NewOid()));
    EXPECT_TRUE(dbDeleteCourse("not an id"));
    EXPECT_EQ(list().size(), 2u);

    // Still the list read after the change, so this is 2030/02/09.
    ASSERT_TRUE(dbDeleteCourse(days[0].Id));
    days = list();
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].Date, "2030/03/02");
}

}  // namespace
}  // namespace nv::task
