// The task routes as the browser walks them, through the built server: volumes, the two
// task lists, the group codes, a device's tasks, course days, play times and a delete
// that a running task refuses.
#include "common/db/db.hpp"
#include "process.hpp"
#include "task_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;
namespace db = common::db;

// Answers are compared as whole strings, so key order counts, and so does whether "data" is there
// at all: kOk ends in a null "data", kCodedOk has no such key. Which of the two a route sends is
// part of what the tests pin down.
constexpr const char* kOk = R"({"status":0,"msg":"","data":null})";
constexpr const char* kCodedOk = R"({"status":0,"msg":"操作成功"})";
constexpr const char* kBadDate = R"({"status":1,"msg":"日期无效","data":null})";

// Returns the raw body for those exact comparisons. Call() sends to the same routes but hands back
// parsed JSON, for the tests that look inside an answer.
std::string post(const std::string& path, const boost::json::value& body) {
    return Api().Post("/api" + path, boost::json::serialize(body), Fixture().admin).body;
}

// The tasks whose names contain `name`, in the order of GET /broadcast/list.
array listed(const std::string& name) {
    // The name goes into the query string unescaped, so it must hold nothing but characters that
    // are legal in a URL. Where "data" is no array, the result is an empty array, which lets
    // callers loop without a check.
    auto reply = ParseJson(Api().Get("/api/broadcast/list?name=" + name, Fixture().admin).body);
    return reply.at("data").is_array() ? reply.at("data").as_array() : array{};
}

object listedTask(const std::string& name) {
    // The route's filter matches part of a name, so the exact name is compared again here. A
    // missing task gives an empty object: at() on it throws, while operator[] gives a null, which
    // suits polling.
    for (const auto& t : listed(name))
        if (t.at("name").as_string() == name) return t.as_object();
    return {};
}

// The ids of the tasks that POST /broadcast/list answers for the body.
std::set<std::string> inGroupList(const object& query) {
    // A set, because these checks are about which tasks are answered and not about their order.
    auto reply = Call("/broadcast/list", boost::json::serialize(query));
    std::set<std::string> ids;
    if (reply.at("data").is_array())
        for (const auto& t : reply.at("data").as_array()) ids.insert(std::string(t.at("id").as_string()));
    return ids;
}

// The result points into the tree passed in. Keep that tree in a variable if the reference
// outlives the statement; a temporary is good only when the result is copied out at once, as
// rootId() does.
const boost::json::value& rootGroup(const boost::json::value& tree) { return tree.at("data").at(0); }

std::string rootId() { return std::string(rootGroup(Call("/broadcast/group/list", "")).at("id").as_string()); }

// The group of that name within the node's subtree.
const boost::json::value* findGroup(const boost::json::value& node, const std::string& name) {
    // Depth first, and the first match wins, so group names have to be unique within a test. The
    // pointer is into the caller's tree and dies with it.
    if (node.at("name").as_string() == name) return &node;
    if (const auto* children = node.as_object().if_contains("children"))
        for (const auto& child : children->as_array())
            if (const auto* found = findGroup(child, name)) return found;
    return nullptr;
}

std::vector<std::string> childIds(const boost::json::value& group) {
    std::vector<std::string> ids;
    if (const auto* children = group.as_object().if_contains("children"))
        for (const auto& child : children->as_array()) ids.emplace_back(child.at("id").as_string());
    return ids;
}

std::string newGroup(const std::string& pid, const std::string& name) {
    // The answer to a new group carries no id, so the id is looked up by name in a freshly read
    // tree. An empty return means the group was not found; callers check for it before they build
    // on the id.
    EXPECT_EQ(post("/broadcast/group/new", object{{"pid", pid}, {"name", name}}), kCodedOk);
    const auto tree = Call("/broadcast/group/list", "");
    const auto* group = findGroup(rootGroup(tree), name);
    return group ? std::string(group->at("id").as_string()) : "";
}

object weekly(const std::string& time, int weekday) {
    // Seven slots with Monday first, the same numbering as LocalStamp's weekday; "loop" marks the
    // day and the rest stay empty. weekly("10:00:00", 2) marks Wednesday. The weekday must be 0 to
    // 6, as it indexes the array directly.
    array days(7, boost::json::string());
    days[std::size_t(weekday)] = "loop";
    return {{"execute_type", 0}, {"execute_time", time}, {"execute_date", days}};
}

object dated(const std::string& time, const std::string& date) {
    return {{"execute_type", 1}, {"execute_time", time}, {"execute_date", {date}}};
}

class TaskRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Fixture(); }
    // The tests name their tasks, groups and course days: what an earlier run made goes first.
    void SetUp() override {
        // Tasks go first, and are stopped before the delete, because one running task makes the
        // server refuse the whole list. The stop answers are not looked at; WaitStopped decides
        // whether a task is at rest.
        std::vector<std::string> ids;
        for (const auto& t : listed("")) ids.emplace_back(t.at("id").as_string());
        for (const auto& id : ids) TaskOp("stop", id);
        for (const auto& id : ids) ASSERT_TRUE(WaitStopped(id)) << id;
        if (!ids.empty()) ASSERT_EQ(post("/broadcast/delete", object{{"id", array(ids.begin(), ids.end())}}), kOk);
        // A round deletes the groups directly under the root, then the tree is read again, so a
        // group that shows up there afterwards is taken in the next round. A refused delete leaves
        // SetUp through ASSERT, so the loop cannot spin on it.
        for (auto groups = childIds(rootGroup(Call("/broadcast/group/list", ""))); !groups.empty();
             groups = childIds(rootGroup(Call("/broadcast/group/list", ""))))
            for (const auto& g : groups) ASSERT_EQ(post("/broadcast/group/delete", object{{"id", g}}), kCodedOk) << g;
        // The reply needs a name of its own: looping straight over Call(...).at("data").as_array()
        // would leave the loop with a reference into a destroyed temporary.
        const auto courses = Call("/course/list", "");
        for (const auto& d : courses.at("data").as_array())
            ASSERT_EQ(post("/course/delete", object{{"id", d.at("id")}, {"date", ""}, {"week", 0}}), kOk);
    }
};

TEST_F(TaskRoutes, CreateAndUpdateClampTheVolume) {
    // The stored volume is held between -1 and 64: 100 and 65 come back as 64, -7 comes back as
    // -1, and 64, 0 and -1 pass unchanged.
    struct Case {
        int sent, stored;
    } cases[] = {{100, 64}, {65, 64}, {64, 64}, {0, 0}, {-1, -1}, {-7, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        const std::string name = "volume" + std::to_string(c.sent);
        const std::string id = NewTask({.name = name, .volume = c.sent});
        EXPECT_EQ(listedTask(name).at("volume"), c.stored) << "created";
        // A detour over 30, which no case stores. Without it an update that wrote nothing would
        // pass, since the create has already left the clamped value in place: 100 is stored as 64
        // both before and after.
        auto body = TaskBody({.name = name, .volume = 30});
        body["id"] = id;
        ASSERT_EQ(post("/broadcast/update", body), kOk);
        ASSERT_EQ(listedTask(name).at("volume"), 30);
        body["volume"] = c.sent;
        ASSERT_EQ(post("/broadcast/update", body), kOk);
        EXPECT_EQ(listedTask(name).at("volume"), c.stored) << "updated";
    }
}

TEST_F(TaskRoutes, TheListIsInTimeOrderAndShowsWhatPlays) {
    // Created out of order on purpose. "9:00:00" lacks its leading zero: compared as text it would
    // come after "21:00:00", compared as a time it belongs between 07:30 and 21:00. The task
    // without a time is expected first.
    struct Case {
        const char* name;
        const char* time;
        bool plays;
    } cases[] = {{"order-late", "21:00:00", false},
                 {"order-none", "", false},
                 {"order-early", "07:30:00", true},
                 {"order-nine", "9:00:00", false}};
    std::map<std::string, std::string> ids;
    for (const auto& c : cases)
        ids[c.name] = NewTask({.name = c.name, .duration = c.plays ? 600 : 0, .volume = 40,
                               .playsetting = dated(c.time, "2030-01-01")});
    // The schedule is dated 2030-01-01, so it is this start call that sets the task playing. The
    // control call then sets volume 50, unlike the stored 40, so that the two volumes in the list
    // can be told apart.
    const std::string playing = ids["order-early"];
    ASSERT_EQ(TaskOp("start", playing), kOk);
    ASSERT_EQ(post("/broadcast/ctrl", object{{"taskid", playing}, {"state", "play"}, {"volume", 50}}), kCodedOk);
    const object play{{"state", "play"}, {"name", "tone.mp3"}, {"volume", 50}, {"mute", false}};
    const object stop{{"state", "stop"}, {"name", ""}, {"volume", 0}, {"mute", false}};
    // The play state may follow the start with a delay, hence the polling. operator[] is used
    // rather than at() so that a task not listed yet compares as null and the wait goes on instead
    // of throwing.
    ASSERT_TRUE(WaitUntil([&] { return listedTask("order-early")["playstate"] == play; }, 10s))
        << boost::json::serialize(listedTask("order-early"));

    std::vector<std::string> order;
    for (const auto& t : listed("order-")) {
        const std::string name(t.at("name").as_string());
        order.push_back(name);
        EXPECT_EQ(t.at("playstate"), name == "order-early" ? play : stop) << name;
        EXPECT_EQ(t.at("volume"), 40) << name << ": the stored volume";
    }
    EXPECT_EQ(order, (std::vector<std::string>{"order-none", "order-early", "order-nine", "order-late"}));
    // The task has a long duration, so it is stopped here and waited for, rather than left playing
    // into the next test.
    TaskOp("stop", playing);
    EXPECT_TRUE(WaitStopped(playing));
}

TEST_F(TaskRoutes, TheGroupListWithoutAScheduleKindShowsWeeklyTasks) {
    const std::string group = newGroup(rootId(), "kinds");
    ASSERT_FALSE(group.empty());
    // No playsetting is given, so TaskBody fills in its weekly default; the second task is dated.
    // Both sit in the same group, which leaves the query alone to decide which of them is
    // answered.
    const std::string week = NewTask({.name = "kind-week", .parent = group});
    const std::string date = NewTask({.name = "kind-date", .playsetting = dated("08:00:00", "2030-01-01"), .parent = group});
    // Leaving execute_type out gives weekly tasks, -1 gives both kinds and 1 the dated ones.
    // "Kind" finds nothing even with -1, while both names begin with "kind": the name filter heeds
    // case.
    struct Case {
        object query;
        std::set<std::string> ids;
    } cases[] = {
        {{{"parent", group}}, {week}},
        {{{"parent", group}, {"execute_type", -1}}, {week, date}},
        {{{"parent", group}, {"execute_type", 1}}, {date}},
        {{{"parent", group}, {"name", "week"}}, {week}},
        {{{"parent", group}, {"name", "Kind"}, {"execute_type", -1}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(inGroupList(c.query), c.ids) << boost::json::serialize(c.query);
}

TEST_F(TaskRoutes, GroupRenameMoveAndDeleteAnswerTheirCodes) {
    const std::string root = rootId();
    // wing-b is made inside wing-a, which the refused move into its own sub-group depends on.
    const std::string a = newGroup(root, "wing-a");
    const std::string b = newGroup(a, "wing-b");
    ASSERT_FALSE(a.empty() || b.empty());
    const std::string cannotMove = R"({"status":1,"msg":"can not remove"})";
    // The cases run in this order on the same two groups, so their order matters: moving a into b
    // must come while b is still below a, and the last move takes b to the root through an empty
    // pid. New cases have to fit the state left by those before.
    struct Case {
        const char* what;
        std::string path;
        object body;
        std::string want;
    } cases[] = {
        {"rename without a name", "/broadcast/group/update", {{"id", a}, {"name", ""}},
         R"({"status":10021,"msg":"分组名称不能为空"})"},
        {"rename", "/broadcast/group/update", {{"id", a}, {"name", "wing-a2"}}, kCodedOk},
        {"move without an id", "/broadcast/group/move", {{"id", ""}, {"pid", root}},
         R"({"status":10022,"msg":"移动分组ID不能为空"})"},
        {"move into its own sub-group", "/broadcast/group/move", {{"id", a}, {"pid", b}}, cannotMove},
        {"move onto itself", "/broadcast/group/move", {{"id", a}, {"pid", a}}, cannotMove},
        {"move to its own parent", "/broadcast/group/move", {{"id", b}, {"pid", a}}, kCodedOk},
        {"move to the root", "/broadcast/group/move", {{"id", b}, {"pid", ""}}, kCodedOk},
        {"delete without an id", "/broadcast/group/delete", {{"id", ""}}, R"({"status":10023,"msg":"删除分组ID不能为空"})"},
        {"delete a group that is none", "/broadcast/group/delete", {{"id", "0123456789abcdef01234567"}},
         R"({"status":1,"msg":"no valid group found"})"},
    };
    // EXPECT rather than ASSERT, so that one wrong answer does not hide the answers after it.
    for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body), c.want) << c.what;

    // The tree is read once more and kept in a variable, as renamed points into it. A rename keeps
    // the id, and the counts of 1 show that the refused moves neither lost a group nor put it
    // under the root twice.
    const auto tree = Call("/broadcast/group/list", "");
    const auto* renamed = findGroup(rootGroup(tree), "wing-a2");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->at("id").as_string(), a);
    EXPECT_TRUE(childIds(*renamed).empty()) << "its sub-group went to the root";
    const auto top = childIds(rootGroup(tree));
    EXPECT_EQ(std::count(top.begin(), top.end(), a), 1);
    EXPECT_EQ(std::count(top.begin(), top.end(), b), 1);
}

TEST_F(TaskRoutes, TheDeviceTaskListNamesTheTasksThatReachTheDevice) {
    // reach-b is created first but plays at 10:00, while reach-a gets the default 08:00. The
    // expected order a, b therefore comes from the time and not from the order of creation.
    // other-dev shows that a task is listed for its own receivers.
    NewTask({.name = "reach-b", .receivers = {"listed-dev"}, .playsetting = weekly("10:00:00", 0)});
    NewTask({.name = "reach-a", .receivers = {"other-dev", "listed-dev"}});
    NewTask({.name = "reach-none", .receivers = {"other-dev"}});
    // A paging-console task never reaches a device's list, whatever its receivers.
    ASSERT_TRUE(db::Collection("broadcast")
                    .InsertOne(db::D{{"name", "console"}, {"type", "caller"}, {"receiver", db::A{"listed-dev"}},
                                     {"playsetting", db::D{{"execute_time", "07:00:00"}}}}));
    // The console task is set for 07:00, so it would head the list if it were let in. A device
    // that no task names gets an empty array and status 0, not an error.
    struct Case {
        const char* device;
        std::string want;
    } cases[] = {
        {"listed-dev",
         R"({"status":0,"msg":"","data":[{"execute_time":"08:00:00","name":"reach-a"},{"execute_time":"10:00:00","name":"reach-b"}]})"},
        {"nobody", R"({"status":0,"msg":"","data":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(post("/device/task/list", object{{"id", c.device}}), c.want) << c.device;
}

TEST_F(TaskRoutes, CourseDaysAndTheTimetableTheyLendToday) {
    // Here SecondsAhead serves just as a check that the date will not change in the next ten
    // seconds, since the cases below are built on today's date.
    const auto now = SecondsAhead(0);
    if (!now) GTEST_SKIP() << "too close to midnight";
    const LocalStamp today = StampOf(*now);
    // Three days on, modulo seven, is never today itself: Saturday (5) lends from Tuesday, (5 + 3)
    // % 7 = 1. The two tasks further down can thus not fall on the same weekday.
    const int lentDay = (today.weekday + 3) % 7;
    const auto day = [](const std::string& id, const std::string& date, int week) {
        return object{{"id", id}, {"date", date}, {"week", week}};
    };
    // Pairs of date and weekday in the order the route lists them, without the ids, which differ
    // from run to run.
    const auto days = [] {
        const auto reply = Call("/course/list", "");
        std::vector<std::pair<std::string, int>> out;
        for (const auto& d : reply.at("data").as_array())
            out.emplace_back(d.at("date").as_string(), int(d.at("week").as_int64()));
        return out;
    };
    // Answers to /course/new carry no id, so a day is found again by its date. An empty string
    // means that no course day has that date.
    const auto idOf = [](const std::string& date) {
        const auto reply = Call("/course/list", "");
        for (const auto& d : reply.at("data").as_array())
            if (d.at("date").as_string() == date) return std::string(d.at("id").as_string());
        return std::string();
    };
    // Today is still accepted and yesterday is not; the month needs its leading zero; the weekday
    // ends at 6, so 7 is refused. All three refusals share one message.
    struct Case {
        std::string path;
        object body;
        std::string want;
    } adds[] = {
        {"/course/new", day("", today.slashDate, lentDay), kOk},
        {"/course/new", day("", "2030/12/01", 2), kOk},
        {"/course/new", day("", "2030/01/05", 4), kOk},
        {"/course/new", day("", StampOf(*now - 24h).slashDate, 1), kBadDate},
        {"/course/new", day("", "2030/1/05", 1), kBadDate},
        {"/course/new", day("", "2030/01/06", 7), kBadDate},
    };
    for (const auto& c : adds) EXPECT_EQ(post(c.path, c.body), c.want) << boost::json::serialize(c.body);
    using Days = std::vector<std::pair<std::string, int>>;
    // 2030/12/01 was added before 2030/01/05 but is listed after it: the list is sorted by date.
    // The refused days must not appear.
    EXPECT_EQ(days(), (Days{{today.slashDate, lentDay}, {"2030/01/05", 4}, {"2030/12/01", 2}}));
    // 2030/02/30 has the right form but is no day of the calendar, so checking the pattern alone
    // would not be enough to refuse it.
    const Case changes[] = {
        {"/course/update", day(idOf("2030/12/01"), "2030/12/02", 3), kOk},
        {"/course/update", day(idOf("2030/12/02"), "2030/02/30", 3), kBadDate},
        {"/course/delete", day(idOf("2030/01/05"), "", 0), kOk},
    };
    for (const auto& c : changes) EXPECT_EQ(post(c.path, c.body), c.want) << c.path << boost::json::serialize(c.body);
    EXPECT_EQ(days(), (Days{{today.slashDate, lentDay}, {"2030/12/02", 3}}));

    // Today keeps the timetable of the lent weekday, not its own.
    const auto due = SecondsAhead(3);
    if (!due) GTEST_SKIP() << "too close to midnight";
    const std::string time = StampOf(*due).time;
    // Both subscriptions are open before the tasks exist, so a start command cannot go out
    // unheard.
    DeviceCommands lent("course-lent"), own("course-own");
    Report("course-lent", "");
    Report("course-own", "");
    // The two tasks share one time and differ in their weekday, so what today counts as is the one
    // thing that decides which of them starts.
    const std::string lentId =
        NewTask({.name = "course-lent", .receivers = {"course-lent"}, .duration = 0, .playsetting = weekly(time, lentDay)});
    const std::string ownId = NewTask(
        {.name = "course-own", .receivers = {"course-own"}, .duration = 0, .playsetting = weekly(time, today.weekday)});
    auto start = lent.Next(10s);
    ASSERT_TRUE(start) << "the lent weekday's task did not start";
    EXPECT_EQ(start->at("taskid").as_string(), lentId);
    // Both would be due in the same second, and the other start has arrived by now, so one more
    // second of silence is enough.
    EXPECT_FALSE(own.Next(1s)) << "today's own weekday played";
    // No stop is posted: the lent task has to come to rest without one. The other task's time has
    // passed by then, so it must still be stopped once the course day is gone.
    EXPECT_EQ(post("/course/delete", day(idOf(today.slashDate), "", 0)), kOk);
    EXPECT_TRUE(WaitStopped(lentId));
    EXPECT_EQ(PlayState(ownId), "stop");
}

TEST_F(TaskRoutes, APlaySettingUpdatePlaysAtTheNewTime) {
    const std::string id = NewTask({.name = "retimed", .receivers = {"retimed"}, .duration = 0});
    // Listening starts before the new time is worked out and set, so the command cannot slip past.
    DeviceCommands dev("retimed");
    Report("retimed", "");
    const auto due = SecondsAhead(3);
    if (!due) GTEST_SKIP() << "too close to midnight";
    const LocalStamp at = StampOf(*due);
    // An empty list is refused and leaves the task as it was. The second case sends two settings
    // with the same time but different dates, and the first of them must be the one that is kept.
    struct Case {
        array settings;
        std::string want;
    } cases[] = {
        {{}, R"({"status":1,"msg":"任务执行时间配置不能为空","data":null})"},
        {{dated(at.time, at.date), dated(at.time, "2030-01-01")}, kOk},
    };
    for (const auto& c : cases)
        EXPECT_EQ(post("/broadcast/playsetting/update", object{{"id", id}, {"playsetting", c.settings}}), c.want)
            << boost::json::serialize(c.settings);
    EXPECT_EQ(listedTask("retimed").at("playsetting"), dated(at.time, at.date)) << "the first setting of a time";

    auto start = dev.Next(10s);
    // The clock is read right after the command, before any check can add to it. The due time is a
    // whole second, so an arrival before it means that the task started early.
    const auto arrived = std::chrono::system_clock::now();
    ASSERT_TRUE(start) << "the task did not play at its new time";
    EXPECT_EQ(start->at("taskid").as_string(), id);
    EXPECT_EQ(start->at("state"), "start");
    EXPECT_GE(arrived, *due);
    EXPECT_TRUE(WaitStopped(id));
}

// The running task is the middle one on purpose: a delete that worked through the list until it
// met the running task would already have removed trio-1.
TEST_F(TaskRoutes, ADeleteOfThreeTasksWhoseSecondRunsDeletesNone) {
    std::vector<std::string> ids;
    for (const char* name : {"trio-1", "trio-2", "trio-3"}) ids.push_back(NewTask({.name = name}));
    const object body{{"id", array(ids.begin(), ids.end())}};
    // Asks without a parent and with -1, so neither the group nor the kind of schedule can hide a
    // task from the check.
    const auto inTree = [](const std::string& id) { return inGroupList({{"execute_type", -1}}).contains(id); };
    ASSERT_EQ(TaskOp("start", ids[1]), kOk);
    EXPECT_EQ(post("/broadcast/delete", body), R"({"status":1,"msg":"不能删除正在执行的任务","data":null})");
    // Two lists are consulted, the plain one through PlayState, where an empty string means not
    // listed, and the group one. A delete that was half undone could still show in one of them.
    for (const auto& id : ids) {
        EXPECT_NE(PlayState(id), "") << id << " is no longer stored";
        EXPECT_TRUE(inTree(id)) << id << " left its group";
    }
    ASSERT_EQ(TaskOp("stop", ids[1]), kOk);
    ASSERT_TRUE(WaitStopped(ids[1]));
    // The very same body is accepted once the task has stopped, so the running task was the only
    // ground for the refusal.
    EXPECT_EQ(post("/broadcast/delete", body), kOk);
    for (const auto& id : ids) {
        EXPECT_EQ(PlayState(id), "") << id;
        EXPECT_FALSE(inTree(id)) << id;
    }
}

}  // namespace
}  // namespace nv::testsupport
