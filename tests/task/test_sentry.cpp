// The scheduler against the real test server: the table built from stored play
// settings, the routine that starts tasks and consumes one-shot modes, and course swaps.
#include "common/db/db.hpp"
#include "fake_clock.hpp"
#include "servers.hpp"
#include "task/course.hpp"
#include "task/model.hpp"
#include "task/sentry.hpp"
#include "task/sentry_store.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace nv::task {
namespace {

using namespace std::chrono_literals;
namespace db = common::db;
using Table = std::map<std::string, std::vector<TaskInfo>>;

const db::Collection& broadcasts() {
    static const db::Collection coll("broadcast");
    return coll;
}

// Entry i of the list is the mode of weekday i, with Monday as 0; "" means no start that day.
playSetting weekly(const std::string& time, std::vector<std::string> modes) {
    return {ExecuteWeekType, time, std::move(modes)};
}
// The same list field holds yyyy-mm-dd dates here; the execute type decides how it is read.
playSetting dated(const std::string& time, std::vector<std::string> dates) {
    return {ExecuteDateType, time, std::move(dates)};
}

// Stores a task as the task routes do; `list` as the play-setting route stores it.
std::string storeTask(const playSetting& setting, const std::optional<std::vector<playSetting>>& list = {}) {
    mTask task;
    task.Name = "task";
    task.PlaySetting = setting;
    auto id = broadcasts().InsertOne(task);
    EXPECT_TRUE(id) << id.error().msg;
    if (list) {
        const db::D set{{"$set", db::D{{"playsettings", *list}}}};
        EXPECT_TRUE(broadcasts().UpdateOne(db::D{{"_id", db::Oid{*id}}}, set));
    }
    return *id;
}

taskPlaySettings stored(const std::string& id) {
    auto task = dbGetTaskPlaySetting(id);
    EXPECT_TRUE(task) << task.error().msg;
    return task ? *task : taskPlaySettings{};
}

// Each test begins with empty task and course collections, because a Sentry builds its table from
// whatever is stored. The started ids come back through played_, which the scheduler's routine
// fills.
class Scheduler : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ConnectSharedDb(); }
    void SetUp() override {
        ASSERT_TRUE(broadcasts().DeleteMany(db::D{}));
        ASSERT_TRUE(db::Collection(kCourseCollection).DeleteMany(db::D{}));
    }

    // Starts the scheduler routine of `sentry` with a hook that records each start
    // and, like a task service that refuses, answers an error.
    void startScheduler(Sentry& sentry) {
        // Course swaps and the table are loaded before the routine runs, so the first key already
        // finds its tasks. The hook's error does not keep a one-shot mode from being consumed.
        ASSERT_TRUE(sentry.GetCourseMap());
        ASSERT_TRUE(sentry.GetTaskTimeScheduleT());
        sentry.StartScheduler([this](const std::string& id) -> Status {
            played_.Post(id);
            return Fail("任务不存在");
        });
    }

    // The tasks started up to and including `last`.
    std::vector<std::string> playedUntil(const std::string& last) {
        std::vector<std::string> ids;
        // Collects starts in order, with up to 10 s for each. A timeout records a failure and
        // returns what came, so the caller's comparison shows how far it got.
        while (ids.empty() || ids.back() != last) {
            auto id = played_.PopFor(10s);
            if (!id) {
                ADD_FAILURE() << "no start of " << last;
                break;
            }
            ids.push_back(*id);
        }
        return ids;
    }

    common::utils::Chan<std::string> played_{64};
};

TEST_F(Scheduler, TableHoldsEveryEntryOfEveryStoredSetting) {
    // The index of a mode becomes the weekday in the key: "insert" at index 2 gives "2#06:00:00".
    // An empty mode keeps its entry too, and tasks with the same key share one list in stored
    // order.
    const auto a = storeTask(weekly("06:00:00", {"loop", "", "insert", "stop"}));
    const auto b = storeTask(weekly("06:00:00", {"loop"}));
    // Two of these five dates pass. Slashes, 30 February and a two-digit year are each logged and
    // skipped, without failing the rebuild.
    const auto c = storeTask(dated("10:00:00", {"2026-12-24", "2026/12/24", "2027-02-30", "27-01-05", "2027-01-05"}));
    const auto d = storeTask(weekly("8:15:00", {"", "loop"}));
    // A stored list takes the place of the single setting, so 05:00:00 is absent from the expected
    // table.
    const auto e = storeTask(weekly("05:00:00", {"loop"}),
                             std::vector{weekly("07:00:00", {"loop"}), weekly("09:30:00", {"", "insert"})});
    storeTask({5, "11:00:00", {"loop"}});  // no such execute type: nothing

    Sentry sentry;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(sentry.GetTaskTimeScheduleT());
    const std::string log = ::testing::internal::GetCapturedStderr();

    const Table expected = {
        {"0#06:00:00", {{a, "loop"}, {b, "loop"}}},
        {"1#06:00:00", {{a, ""}}},
        {"2#06:00:00", {{a, "insert"}}},
        {"3#06:00:00", {{a, "stop"}}},
        {"2026-12-24#10:00:00", {{c, "once"}}},
        {"2027-01-05#10:00:00", {{c, "once"}}},
        {"0#08:15:00", {{d, ""}}},
        {"1#08:15:00", {{d, "loop"}}},
        {"0#07:00:00", {{e, "loop"}}},
        {"0#09:30:00", {{e, ""}}},
        {"1#09:30:00", {{e, "insert"}}},
    };
    std::scoped_lock lk(sentry.locker);
    EXPECT_EQ(sentry.scheduleTable, expected);
    for (const char* bad : {"2026/12/24", "2027-02-30", "27-01-05"}) {
        EXPECT_NE(log.find(std::string("task play date format failed parsing time \"") + bad), std::string::npos)
            << log;
    }
}

TEST_F(Scheduler, FailedRebuildKeepsTheTable) {
    const auto a = storeTask(weekly("06:00:00", {"loop"}));
    Sentry sentry;
    ASSERT_TRUE(sentry.GetTaskTimeScheduleT());
    // A string where a setting belongs fails the whole rebuild, unlike a bad date. The earlier
    // table has to survive, or one broken document would silence the other tasks.
    ASSERT_TRUE(broadcasts().InsertOne(db::D{{"playsetting", "not a setting"}}));
    EXPECT_FALSE(sentry.GetTaskTimeScheduleT());
    std::scoped_lock lk(sentry.locker);
    EXPECT_EQ(sentry.scheduleTable, (Table{{"0#06:00:00", {{a, "loop"}}}}));
}

TEST_F(Scheduler, OneShotModesAreConsumedAndStored) {
    struct Case {
        std::string mode;
        int starts;  // of two Wednesdays in a row
        std::string storedAfter;
    };
    // "stop" skips the first Wednesday and turns into "loop", so the second one starts: 1.
    // "insert" starts the first and turns into "", so the second is silent: 1. "loop" and "" stay
    // as they are and give 2 and 0.
    const Case kCases[] = {{"stop", 1, "loop"}, {"insert", 1, ""}, {"loop", 2, "loop"}, {"", 0, ""}};
    for (const auto& c : kCases) {
        SCOPED_TRACE("mode \"" + c.mode + "\"");
        ASSERT_TRUE(broadcasts().DeleteMany(db::D{}));
        const auto task = storeTask(weekly("08:00:00", {"loop", "loop", c.mode, "loop"}));
        const auto sentinel = storeTask(weekly("23:00:00", {"", "", "", "", "", "", "loop"}));
        Sentry sentry;
        startScheduler(sentry);
        sentry.clock.Post("2#08:00:00");
        sentry.clock.Post("2#08:00:00");
        sentry.clock.Post("6#23:00:00");  // handled only after both Wednesdays and any rebuild

        const auto ids = playedUntil(sentinel);
        EXPECT_EQ(std::ranges::count(ids, task), c.starts);
        const auto after = stored(task).PlaySetting.ExecuteDate;
        EXPECT_EQ(after, (std::vector<std::string>{"loop", "loop", c.storedAfter, "loop"}));
        // The routine is still running, so the table is read under its lock. Declared after the
        // Sentry, the lock is released before the Sentry is destroyed.
        std::scoped_lock lk(sentry.locker);
        EXPECT_EQ(sentry.scheduleTable["2#08:00:00"], (std::vector<TaskInfo>{{task, c.storedAfter}}));
    }
}

TEST_F(Scheduler, DatedTasksAndSharedKeysStartInTableOrder) {
    const auto first = storeTask(weekly("06:00:00", {"loop"}));
    const auto second = storeTask(weekly("06:00:00", {"insert"}));
    const auto christmas = storeTask(dated("10:00:00", {"2026-12-24"}));
    const auto sentinel = storeTask(weekly("23:00:00", {"", "", "", "", "", "", "loop"}));
    Sentry sentry;
    startScheduler(sentry);
    // The 25th has no entry and starts nothing. The one-shot "insert" is cleared by its start,
    // while the dated entry stays stored after its own.
    for (const char* key : {"2026-12-25#10:00:00", "2026-12-24#10:00:00", "0#06:00:00", "6#23:00:00"})
        sentry.clock.Post(key);
    EXPECT_EQ(playedUntil(sentinel), (std::vector{christmas, first, second, sentinel}));
    EXPECT_EQ(stored(christmas).PlaySetting.ExecuteDate, (std::vector<std::string>{"2026-12-24"}));
    EXPECT_EQ(stored(second).PlaySetting.ExecuteDate, (std::vector<std::string>{""}));
}

TEST_F(Scheduler, UpdateTaskScheduleChangesEverySettingAtThatTime) {
    const std::vector<std::string> loops{"loop", "loop", "loop"};
    const auto task =
        storeTask(weekly("08:00:00", loops), std::vector{weekly("08:00:00", loops), weekly("09:00:00", loops)});
    Sentry sentry;
    // The lists hold three modes, so index 7 is out of range; like an unmatched time, this
    // succeeds and changes nothing. An unknown task id is an error.
    EXPECT_TRUE(sentry.UpdateTaskSchedule(task, "08:00:00", "", 7));   // no such weekday
    EXPECT_TRUE(sentry.UpdateTaskSchedule(task, "10:00:00", "", 1));   // no setting at that time
    EXPECT_FALSE(sentry.UpdateTaskSchedule(db::NewOid(), "08:00:00", "", 1));
    auto unchanged = stored(task);
    EXPECT_EQ(unchanged.PlaySetting.ExecuteDate, loops);
    EXPECT_EQ(unchanged.PlaySettings->at(0).ExecuteDate, loops);

    // Index 2 is cleared in the single setting and in the list entry of the same time; the
    // 09:00:00 entry is left alone.
    ASSERT_TRUE(sentry.UpdateTaskSchedule(task, "08:00:00", "", 2));
    const auto after = stored(task);
    const std::vector<std::string> cleared{"loop", "loop", ""};
    EXPECT_EQ(after.PlaySetting.ExecuteDate, cleared);
    ASSERT_TRUE(after.PlaySettings);
    ASSERT_EQ(after.PlaySettings->size(), 2u);
    EXPECT_EQ(after.PlaySettings->at(0).ExecuteDate, cleared);
    EXPECT_EQ(after.PlaySettings->at(1).ExecuteDate, loops);
    EXPECT_EQ(after.PlaySettings->at(1).ExecuteTime, "09:00:00");
}

TEST_F(Scheduler, CourseSwapRunsAnotherWeekdaysTimetable) {
    ASSERT_TRUE(dbNewCourse({"", "2030/01/05", 0}));  // a Saturday that follows Monday's timetable
    const auto monday = storeTask(weekly("08:00:00", {"loop"}));
    storeTask(weekly("08:00:00", {"", "", "", "", "", "loop"}));  // Saturday's own: not run that day
    const auto sentinel = storeTask(weekly("08:00:01", {"loop"}));

    // Declared before the Sentry that uses its source, so it outlives it. The two one-second moves
    // reach 08:00:00 and 08:00:01, whose weekly keys must carry weekday 0 instead of 5 for
    // Monday's task and the sentinel to start.
    testing::FakeClock clock(testing::LocalInstant(2030, 1, 5, 7, 59, 59));
    Sentry sentry(clock.Source());
    startScheduler(sentry);
    sentry.StartClock();
    clock.WaitStarted();
    clock.Advance(1s);
    clock.Advance(1s);
    EXPECT_EQ(playedUntil(sentinel), (std::vector{monday, sentinel}));
}

TEST_F(Scheduler, StartSentrySrvStartsADatedTaskAtItsSecond) {
    // Outlives the scheduler's instance, whose routines run until the binary ends.
    static common::utils::Chan<std::string> started(8);
    // Between one and two seconds ahead, which leaves time to store the task and start the service
    // before its second comes.
    const auto due = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 2s;
    const std::time_t t = std::chrono::system_clock::to_time_t(due);
    std::tm local{};
    localtime_r(&t, &local);
    char date[16], time[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    const auto task = storeTask(dated(time, {date}));

    StartSentrySrv([](const std::string& id) -> Status {
        // TryPost does not wait, so the routine cannot get stuck on a full channel after the test
        // has stopped reading.
        started.TryPost(id);
        return {};
    });
    const auto id = started.PopFor(10s);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, task);
    EXPECT_GE(std::chrono::system_clock::now(), due);
}

}  // namespace
}  // namespace nv::task
