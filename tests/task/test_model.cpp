// Validation of submitted tasks and course-swap days, and the scheduled playlist.
#include "common/json/json.hpp"
#include "library_fake.hpp"
#include "task/model.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace nv::task {
namespace {

// Checks the rules for a submitted task (duration, execute date, random setting, course-swap day,
// time text) and the timeline that GetScheduledTaskList lays out for a playlist. The rule tests
// are tables of inputs and verdicts, built with the small helpers here. The playlist tests share a
// fixture that installs a fake library with known media lengths, so each expected time can be
// worked out by hand. Items give their start and duration in seconds, while scheduled times and
// lengths are in nanoseconds.
mTask withTime(const std::string& type, std::int64_t duration, const std::string& time) {
    mTask t;
    t.Type = type;
    t.Duration = duration;
    t.PlaySetting.ExecuteTime = time;
    return t;
}

// A start of 0 means the item follows the one before it, and a media item with duration 0 plays
// for its length in the library.
taskItem item(const std::string& type, const std::string& id, int start, int duration = 0) {
    taskItem i;
    i.Type = type;
    i.Id = id;
    i.Start = start;
    i.Duration = duration;
    return i;
}

// The local date `daysFromToday` away, as YYYY/MM/DD.
std::string localDate(int daysFromToday) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_mday += daysFromToday;  // mktime carries into the month and year
    // Noon keeps the result on the intended day even if a clock change shifts the hour.
    local.tm_hour = 12;
    // With -1, mktime works out whether summer time applies on the target day and does not reuse
    // today's flag.
    local.tm_isdst = -1;
    // Called for its effect on local, whose fields strftime reads next.
    std::mktime(&local);
    char out[16];
    std::strftime(out, sizeof out, "%Y/%m/%d", &local);
    return out;
}

TEST(TaskValidation, DurationMustEndOnTheDayItStarts) {
    struct Case {
        const char* type;
        std::int64_t duration;
        const char* time;
        bool valid;
    };
    // Start plus duration may reach 86399 s at most. 22:59:59 is 82799, and 3600 more gives 86399,
    // which passes; 23:00:00 is 82800 and ends at 86400, which fails. A negative duration may go
    // back to midnight but no further: 5 - 5 is 0 and passes, 5 - 6 fails. A duration of 0 passes
    // even when the text is no time, and a caller task passes with 99999 and no time at all.
    const Case kCases[] = {
        {"", 3600, "22:59:59", true},   {"", 3600, "23:00:00", false}, {"", 3599, "23:00:00", true},
        {"", 1, "24:00:00", false},     {"", 1, "08:00", false},       {"", 1, "", false},
        {"", 1, "08:60:00", false},     {"", 1, "8:00:00", true},      {"", 86399, "0:00:00", true},
        {"", -5, "00:00:05", true},     {"", -6, "00:00:05", false},   {"", 0, "not a time", true},
        {"timely", 0, "", true},        {"caller", 99999, "", true},   {"", 1, "08:00:0x", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.duration) + " " + c.time);
        EXPECT_EQ(withTime(c.type, c.duration, c.time).ValidTaskDuration(), c.valid);
        // The rule reads the time alone, whatever the schedule kind.
        mTask dated = withTime(c.type, c.duration, c.time);
        dated.PlaySetting.ExecuteType = ExecuteDateType;
        EXPECT_EQ(dated.ValidTaskDuration(), c.valid);
    }
}

TEST(TaskValidation, EmptyExecuteDate) {
    struct Case {
        const char* type;
        std::vector<std::string> dates;
        bool empty;
    };
    // Seven blank entries count as empty just as an empty list does, and one filled entry is
    // enough to change that. A caller task is not reported as empty in either form.
    const Case kCases[] = {
        {"", {}, true},
        {"", std::vector<std::string>(7, ""), true},
        {"timely", {"", "", "loop", "", "", "", ""}, false},
        {"", {"2030-01-05"}, false},
        {"caller", {}, false},
        {"caller", std::vector<std::string>(7, ""), false},
    };
    for (const auto& c : kCases) {
        mTask t;
        t.Type = c.type;
        t.PlaySetting.ExecuteDate = c.dates;
        EXPECT_EQ(t.EmptyExecDate(), c.empty) << c.type << " with " << c.dates.size() << " entries";
    }
}

TEST(TaskValidation, RandomPlaySetting) {
    struct Case {
        const char* name;
        const char* type;
        std::vector<taskItem> playlist;
        RandomTag tag;
    };
    // A media item with a start other than 0 is a delay; a duration, such as the 30 here, is not.
    // The first offending item in playlist order decides the tag: delay then control gives the
    // time tag, control then delay gives the control tag. Caller tasks pass even with no items or
    // with a control item.
    const Case kCases[] = {
        {"empty playlist", "", {}, RandomListEmptyTag},
        {"caller without items", "caller", {}, RandomListValidTag},
        {"caller with a control item", "caller", {item("control", "", 0)}, RandomListValidTag},
        {"media only", "", {item("media", "", 0), item("media", "", 0, 30)}, RandomListValidTag},
        {"delay before control", "", {item("media", "", 5), item("control", "", 0)}, RandomListTimeInvalidTag},
        {"control before delay", "", {item("media", "", 0), item("control", "", 0), item("media", "", 5)},
         RandomListContainCtrlTag},
        {"delay later on", "timely", {item("media", "", 0), item("media", "", 9)}, RandomListTimeInvalidTag},
    };
    for (const auto& c : kCases) {
        mTask t;
        t.Type = c.type;
        t.Random = true;
        t.Playlist = c.playlist;
        EXPECT_EQ(GetRandomTaskSetting(t), c.tag) << c.name;
    }
}

TEST(TaskValidation, CourseSwapDay) {
    struct Case {
        std::string date;
        int week;
        bool valid;
    };
    // Today is the earliest day accepted, and the week number runs from 0 to 6. The text must have
    // slashes, two-digit month and day, and nothing after them. The day must also exist: 2030 has
    // no 29 February, while 2028 is a leap year.
    const Case kCases[] = {
        {localDate(0), 0, true},       {localDate(0), 6, true},      {localDate(1), 3, true},
        {localDate(-1), 3, false},     {localDate(0), 7, false},     {localDate(0), -1, false},
        {"2030/1/05", 1, false},       {"2030/01/5", 1, false},      {"2030-01-05", 1, false},
        {"2030/02/29", 1, false},      {"2028/02/29", 1, true},      {"2030/13/01", 1, false},
        {"2030/04/31", 1, false},      {"2030/00/10", 1, false},     {"abcd/01/05", 1, false},
        {"2030/01/05 ", 1, false},     {"", 1, false},
    };
    for (const auto& c : kCases) EXPECT_EQ((mAdjCourse{"", c.date, c.week}.Valid()), c.valid) << c.date << " " << c.week;
}

TEST(TaskValidation, TimeOfDayNormalised) {
    // Only a one-digit hour in a full three-part time gets a zero in front; other text comes back
    // unchanged. 24:00:00 passes through too, so the range of the hour is not judged here.
    const std::pair<const char*, const char*> kCases[] = {
        {"8:00:00", "08:00:00"}, {"08:00:00", "08:00:00"}, {"0:05:09", "00:05:09"}, {"23:59:59", "23:59:59"},
        {"24:00:00", "24:00:00"}, {"8:00", "8:00"},        {"", ""},                 {"x8:00:00", "x8:00:00"},
    };
    for (const auto& [in, out] : kCases) EXPECT_EQ(NormalizeTimeOfDay(in), out) << in;
}

// Fixture with library lengths of 180.5 s for A, 200 s for B, 30 s for G and 20 s for J, from
// which the expected times in the tests are summed.
class ScheduledList : public ::testing::Test {
protected:
    static constexpr const char* kA = "a00000000000000000000001";
    static constexpr const char* kB = "a00000000000000000000002";
    static constexpr const char* kG = "a00000000000000000000003";
    static constexpr const char* kH = "a00000000000000000000004";  // not in the library
    static constexpr const char* kJ = "a00000000000000000000005";
    static constexpr const char* kS = "b00000000000000000000001";

    void SetUp() override {
        library_ = testing::LibraryFake::Install();
        library_->AddMedia(kA, "A", 180.5);
        library_->AddMedia(kB, "B", 200);
        library_->AddMedia(kG, "G", 30);
        library_->AddMedia(kJ, "J", 20);
        library_->AddScenario(kS, "上课");
    }
    // Replaces the registered service with null, so that a later test does not reach this test's
    // library through it.
    void TearDown() override { srvmagn::RegisterMicroService(srvmagn::SystemSrv, nullptr); }

    std::shared_ptr<testing::LibraryFake> library_;
};

TEST_F(ScheduledList, WorkedExample) {
    // A runs from 0 to 180.5 s and the control follows there, taking no time. B starts at 300 and
    // would end at 500, but G is due at 400, so B gets 100 s. G lasts its own 60 s, not the file's
    // 30. The unknown kH follows at 460 with no length. J is due at 450, which has passed by then,
    // so it is skipped.
    const std::vector<taskItem> stored{item("media", kA, 0),  item("control", kS, 0, 10), item("media", kB, 300),
                                       item("media", kG, 400, 60), item("media", kH, 0), item("media", kJ, 450)};
    const std::string before = common::json::Marshal(stored);

    const auto out = GetScheduledTaskList(stored);
    EXPECT_EQ(common::json::Marshal(stored), before);
    ASSERT_EQ(out.size(), 6u);

    constexpr std::int64_t s = 1'000'000'000;
    struct Want {
        const char* name;
        std::int64_t scheTime, scheDuration;
        int duration, mediaDuration;
        const char* url;
    };
    // A's scheduled length keeps the half second that its MediaDuration drops. The control's
    // stored duration of 10 comes back as 0, and the skipped J still has its name, length and URL.
    const Want kWant[] = {
        {"A", 0, 180'500'000'000, 0, 180, "/media/A.mp3"},
        {"上课", 180'500'000'000, 0, 0, 0, ""},
        {"B", 300 * s, 100 * s, 0, 200, "/media/B.mp3"},
        {"G", 400 * s, 60 * s, 60, 30, "/media/G.mp3"},
        {"Err:无效文件", 460 * s, 0, 0, 0, ""},
        {"J", -1, 0, 0, 20, "/media/J.mp3"},
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(out[i].Name, kWant[i].name);
        EXPECT_EQ(out[i].ScheTime, kWant[i].scheTime);
        EXPECT_EQ(out[i].ScheDuration, kWant[i].scheDuration);
        EXPECT_EQ(out[i].Duration, kWant[i].duration);
        EXPECT_EQ(out[i].MediaDuration, kWant[i].mediaDuration);
        EXPECT_EQ(out[i].Url, kWant[i].url);
        EXPECT_EQ(out[i].Id, stored[i].Id);
        EXPECT_EQ(out[i].Start, stored[i].Start);
    }

    // What a browser reads: offsets in nanoseconds, the skipped item at -1.
    std::vector<std::int64_t> times;
    // The value needs a name: the loop walks an array inside it, which must outlive the loop.
    auto json = common::json::ToValue(out);
    for (const auto& v : json.as_array()) times.push_back(v.at("schedule_time").as_int64());
    EXPECT_EQ(times, (std::vector<std::int64_t>{0, 180'500'000'000, 300 * s, 400 * s, 460 * s, -1}));
}

TEST_F(ScheduledList, BusFailuresNeverFailTheList) {
    // Takes away the service that SetUp installed, so the lookups below have nothing to answer
    // them.
    srvmagn::RegisterMicroService(srvmagn::SystemSrv, nullptr);
    taskItem control = item("control", kS, 0, 10);
    control.Name = "as stored";
    taskItem media = item("media", kA, 0, 20);
    // Each item still gets a result. The media item is marked invalid but keeps its duration of
    // 20, the control keeps its stored name, and the item of another type takes no time despite
    // its 15.
    const auto out = GetScheduledTaskList({media, control, item("other", kJ, 0, 15), item("media", kG, 10)});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].Name, "Err:无效文件");
    EXPECT_EQ(out[0].ScheDuration, 0);
    EXPECT_EQ(out[0].Duration, 20);
    EXPECT_EQ(out[1].Name, "as stored");
    EXPECT_EQ(out[1].Duration, 0);
    EXPECT_EQ(out[2].Name, "");
    EXPECT_EQ(out[2].ScheDuration, 0);
    EXPECT_EQ(out[3].ScheTime, 10'000'000'000);  // every item at 0 took no time
}

TEST_F(ScheduledList, CutOnlyWhereTheNextItemIsDue) {
    constexpr std::int64_t s = 1'000'000'000;
    // B (200 s) at 0 runs into the item due at 100 s, which is skipped: items at 0 are never cut.
    auto out = GetScheduledTaskList({item("media", kB, 0), item("media", kG, 100), item("media", kJ, 0)});
    EXPECT_EQ(out[0].ScheDuration, 200 * s);
    EXPECT_EQ(out[1].ScheTime, -1);
    // J starts right where B ends: the skipped item takes up no time on the line.
    EXPECT_EQ(out[2].ScheTime, 200 * s);
    // A timed item is cut at the next timed one, not at one that follows straight after.
    out = GetScheduledTaskList({item("media", kB, 10), item("media", kG, 0), item("media", kJ, 300)});
    // B runs from 10 to 210 s, and the next timed item is J at 300, so nothing cuts it. G follows
    // at 210.
    EXPECT_EQ(out[0].ScheDuration, 200 * s);
    EXPECT_EQ(out[1].ScheTime, 210 * s);
    EXPECT_EQ(out[2].ScheTime, 300 * s);
    out = GetScheduledTaskList({item("media", kB, 10), item("media", kJ, 60)});
    // Here J is due at 60 s, so B, started at 10, gets only 50 of its 200 s.
    EXPECT_EQ(out[0].ScheDuration, 50 * s);
    EXPECT_EQ(out[1].ScheTime, 60 * s);
}

}  // namespace
}  // namespace nv::task
