// The task routes through the built server as a manager and as teachers would use
// them: rights by situation, validation codes, the group tree, and a whole broadcast.
#include "common/db/db.hpp"
#include "nvserver/model/model.hpp"
#include "task_env.hpp"

#include <gtest/gtest.h>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;
namespace db = common::db;

// Replies are compared as whole strings, so key order and the presence of "data" count: kNoDoc and
// kNoDocPlain carry the same message but differ in "data":null, and in the cases below a teacher
// gets the first where the manager gets the second.
constexpr const char* kOk = R"({"status":0,"msg":"","data":null})";
constexpr const char* kRefused = R"({"status":403,"msg":"无操作权限"})";
constexpr const char* kNoDoc = R"({"status":1,"msg":"mongo: no documents in result"})";
constexpr const char* kNoDocPlain = R"({"status":1,"msg":"mongo: no documents in result","data":null})";

// Hands back the body alone and does not look at the HTTP status, because the checks here rest on
// the "status" field inside the JSON.
std::string post(const std::string& path, const std::string& body, const std::string& token) {
    return Api().Post("/api" + path, body, token).body;
}

// Gives the tests two teachers without manager rights, logged in once for the suite, so that one
// can act on tasks the other made.
class TaskApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Fixture();
        AddTeacher("teach");
        AddTeacher("other");
        // The passwords follow AddTeacher's rule, "pw-" plus the alias, so the users have to be
        // made before these logins.
        teach = Api().Login("teach", "pw-teach");
        other = Api().Login("other", "pw-other");
    }
    // What an earlier test or run left playing stops first.
    void SetUp() override { StopAllTasks(); }
    static inline std::string teach, other;
};

// Sets up a task for each situation a teacher can meet: their own, another teacher's, and one with
// no creator. The table of requests runs first, then the stored document is checked, and deletion
// comes last because it removes two of the tasks.
TEST_F(TaskApi, RightsBySituation) {
    const std::string own = NewTask({.name = "own", .receivers = {"r1"}, .token = teach});
    const std::string foreign = NewTask({.name = "foreign", .receivers = {"r1"}, .token = other});
    const std::string free = NewTask({.name = "free", .receivers = {"r1"}});
    // A task made through the API gets a creator, here the administrator, so the empty creator has
    // to be written straight into the database.
    ASSERT_TRUE(db::Collection("broadcast").UpdateOne(db::D{{"_id", db::Oid{free}}}, db::D{{"$set", db::D{{"creator", ""}}}}));
    // Well formed at 24 hex digits, so it gets past the parsing of the id and fails only in the
    // lookup, unlike "nope" and "zz" below.
    const std::string unknown = "0123456789abcdef01234567";
    // The hour is sent without its leading zero on purpose: "9:00:00" must be stored as
    // "09:00:00", which is checked after the table.
    auto update = [](const std::string& id, const std::string& name) {
        return R"({"id":")" + id + R"(","name":")" + name +
               R"(","playlist":[{"type":"media","id":")" + Fixture().mediaId +
               R"("}],"playsetting":{"execute_type":0,"execute_time":"9:00:00","execute_date":["loop"]}})";
    };
    // The cases run in order on the same three tasks and build on each other. "update free" makes
    // the teacher its creator, which the later deletion needs, and "delete with foreign" must be
    // refused as a whole, since the teacher's own task is started afterwards.
    struct Case {
        const char* what;
        std::string path, body, token, want;
    } cases[] = {
        {"update own", "/broadcast/update", update(own, "own2"), teach, kOk},
        {"update foreign", "/broadcast/update", update(foreign, "x"), teach, kRefused},
        {"update free", "/broadcast/update", update(free, "free2"), teach, kOk},
        {"start foreign", "/broadcast/start", R"({"id":")" + foreign + "\"}", teach, kRefused},
        {"pause foreign", "/broadcast/pause", R"({"id":")" + foreign + "\"}", teach, kRefused},
        {"stop unknown", "/broadcast/stop", R"({"id":")" + unknown + "\"}", teach, kNoDoc},
        {"manager starts unknown", "/broadcast/start", R"({"id":")" + unknown + "\"}", Fixture().admin, kNoDocPlain},
        {"manager starts an empty id", "/broadcast/start", R"({"id":""})", Fixture().admin, kNoDocPlain},
        {"manager starts without id", "/broadcast/start", "{}", Fixture().admin, kNoDocPlain},
        {"times of foreign", "/broadcast/playsetting/update", R"({"id":")" + foreign + R"(","playsetting":[]})", teach,
         kRefused},
        {"ctrl without id", "/broadcast/ctrl", R"({"state":"play"})", teach, R"({"status":1,"msg":"任务ID不能为空"})"},
        {"ctrl foreign", "/broadcast/ctrl", R"({"taskid":")" + foreign + R"(","state":"play"})", teach, kRefused},
        {"ctrl not hex", "/broadcast/ctrl", R"({"taskid":"zz","state":"pause"})", teach, kNoDoc},
        {"manager ctrl not hex", "/broadcast/ctrl", R"({"taskid":"zz","state":"pause"})", Fixture().admin,
         R"({"status":1,"msg":"未找到任务信息"})"},
        {"delete nothing", "/broadcast/delete", R"({"id":[]})", teach,
         R"({"status":10011,"msg":"包含无操作权限的任务"})"},
        {"delete with foreign", "/broadcast/delete", R"({"id":[")" + own + R"(",")" + foreign + "\"]}", teach,
         R"({"status":10011,"msg":"包含无操作权限的任务"})"},
        {"not an id", "/broadcast/start", R"({"id":"nope"})", teach,
         R"({"status":1,"msg":"the provided hex string is not a valid ObjectID","data":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body, c.token), c.want) << c.what;

    auto stored = db::Collection("broadcast").FindOne<common::json::Value>(db::D{{"_id", db::Oid{free}}});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("creator"), "teach") << "a task without a creator becomes the updater's";
    EXPECT_EQ(stored->at("playsetting").at("execute_time"), "09:00:00");

    // A playing task cannot be deleted, so the same request is sent twice: refused while the task
    // plays, accepted once the list shows it stopped. Without the wait the second could still meet
    // a running task.
    EXPECT_EQ(TaskOp("start", own, teach), kOk);
    EXPECT_EQ(post("/broadcast/delete", R"({"id":[")" + own + "\"]}", teach),
              R"({"status":1,"msg":"不能删除正在执行的任务","data":null})");
    EXPECT_EQ(TaskOp("stop", own, teach), kOk);
    ASSERT_TRUE(WaitStopped(own));
    EXPECT_EQ(post("/broadcast/delete", R"({"id":[")" + own + R"(",")" + free + "\"]}", teach), kOk);
    // PlayState gives an empty string for a task the list no longer holds, whereas one that exists
    // but does not play gives "stop", as the foreign one does.
    EXPECT_EQ(PlayState(own), "") << "deleted";
    EXPECT_EQ(PlayState(free), "") << "a task without a creator is the teacher's to delete";
    EXPECT_EQ(PlayState(foreign), "stop");
}

TEST_F(TaskApi, ValidationCodesInTheirOrder) {
    // The extra text is spliced in after a trailing comma, so it must hold at least one JSON
    // member or the body is malformed.
    auto task = [](const std::string& extra) {
        return R"({"name":"v","receiver":["r"],"playsetting":{"execute_type":0,"execute_time":"23:00:00","execute_date":["loop"]},)" +
               extra + "}";
    };
    const std::string media = R"({"type":"media","id":")" + Fixture().mediaId + R"("})";
    const std::string delayed = R"({"type":"media","start":5,"id":")" + Fixture().mediaId + R"("})";
    const std::string control = R"({"type":"control","id":"0123456789abcdef01234567"})";
    // Some bodies break more than one rule, which pins down the code that wins. 23:00:00 plus 3600
    // seconds reaches midnight exactly and is already refused. The body with seven empty days also
    // lacks a playlist, yet answers 10019 and not 10015. The last one has both a delayed and a
    // control item, and answers 10017 instead of 10016.
    struct Case {
        std::string body, want;
    } cases[] = {
        {task(R"("duration":3600,"playlist":[)" + media + "]"), R"({"status":10018,"msg":"不合法的任务时长"})"},
        {R"({"name":"v","playsetting":{"execute_time":"08:00:00","execute_date":["","","","","","",""]}})",
         R"({"status":10019,"msg":"任务执行时间配置不能为空"})"},
        {task(R"("playlist":[])"), R"({"status":10015,"msg":"任务执行条目不能为空"})"},
        {task(R"("random":true,"playlist":[)" + media + "," + control + "]"),
         R"({"status":10016,"msg":"随机播放任务不能包含控制条目"})"},
        {task(R"("random":true,"playlist":[)" + delayed + "," + control + "]"),
         R"({"status":10017,"msg":"随机播放任务执行延时只能使用默认值"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(post("/broadcast/new", c.body, Fixture().admin), c.want) << c.body;
}

// One device leaves the running task (m1), one stays (m2) and two join (m3, m4), and each is
// checked for the command its change calls for.
TEST_F(TaskApi, ChangingTheReceiversOfARunningTaskMovesTheDevices) {
    const std::string id = NewTask({.name = "moving", .receivers = {"m1", "m2"}});
    ForgetDevices({"m1", "m2", "m3", "m4"});  // none still hears an earlier run's task
    // Listening starts before the task does, so that no command is missed.
    DeviceCommands m1("m1"), m2("m2"), m3("m3"), m4("m4");
    ASSERT_EQ(TaskOp("start", id), kOk);
    // The reports tell the server where each device stands: m1 and m2 already hear the task and
    // need no start, while m3 and m4 are known and idle, so the update can command them without a
    // further report.
    for (auto* dev : {"m1", "m2"}) Report(dev, id);
    for (auto* dev : {"m3", "m4"}) Report(dev, "");
    // The half second also gives the server time to read the reports, which come over the broker
    // while the update goes over HTTPS.
    EXPECT_FALSE(m1.Next(500ms));

    auto reply = post("/broadcast/update",
                      R"({"id":")" + id + R"(","name":"moving","receiver":["m2","m3","m4"],"duration":600,"playlist":[{"type":"media","id":")" +
                          Fixture().mediaId + R"("}],"playsetting":{"execute_time":"08:00:00","execute_date":["loop"]}})",
                      Fixture().admin);
    ASSERT_EQ(reply, kOk);
    auto stop = m1.Next();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->at("state"), "stop");
    for (auto* dev : {&m3, &m4}) {
        auto start = dev->Next();
        ASSERT_TRUE(start);
        EXPECT_EQ(start->at("state"), "start");
        EXPECT_EQ(start->at("taskid").as_string(), id);
    }
    // This is the first read of m2's commands, so it covers the start of the task as well as the
    // update.
    EXPECT_FALSE(m2.Next(500ms)) << "a device that stays gets nothing";
    TaskOp("stop", id);
    EXPECT_TRUE(WaitStopped(id));
}

TEST_F(TaskApi, GroupsKeepTheirTasks) {
    auto tree = Call("/broadcast/group/list", "");
    ASSERT_EQ(tree.at("status"), 0);
    const std::string root(tree.at("data").at(0).at("id").as_string());
    EXPECT_EQ(post("/broadcast/group/new", R"({"pid":"","name":""})", Fixture().admin),
              R"({"status":10021,"msg":"分组名称不能为空"})");
    EXPECT_EQ(post("/broadcast/group/delete", R"({"id":")" + root + "\"}", Fixture().admin),
              R"({"status":10024,"msg":"禁止删除根分组"})");
    ASSERT_EQ(Call("/broadcast/group/new", R"({"pid":")" + root + R"(","name":"wing"})").at("status"), 0);
    // The id of the new group is taken from a fresh tree, by its name among the root's children.
    tree = Call("/broadcast/group/list", "");
    std::string wing;
    for (const auto& g : tree.at("data").at(0).at("children").as_array())
        if (g.at("name") == "wing") wing = std::string(g.at("id").as_string());
    ASSERT_FALSE(wing.empty());

    const std::string id = NewTask({.name = "winged", .receivers = {"g1"}});
    // Looks for the task by id and not by name, since earlier runs may have left tasks of the same
    // name.
    auto listed = [&](const std::string& group) {
        auto v = Call("/broadcast/list", R"({"parent":")" + group + R"(","execute_type":-1})");
        for (const auto& t : v.at("data").as_array())
            if (t.at("id").as_string() == id) return true;
        return false;
    };
    // Moves the task by naming the new group as "parent" in an ordinary update; NewTask had put it
    // in the root group.
    auto body = R"({"id":")" + id + R"(","name":"winged","parent":")" + wing + R"(","receiver":["g1"],"playlist":[{"type":"media","id":")" +
                Fixture().mediaId + R"("}],"playsetting":{"execute_time":"08:00:00","execute_date":["loop"]}})";
    ASSERT_EQ(post("/broadcast/update", body, Fixture().admin), kOk);
    EXPECT_TRUE(listed(wing));
    ASSERT_EQ(Call("/broadcast/group/delete", R"({"id":")" + wing + "\"}").at("status"), 0);
    EXPECT_TRUE(listed(root)) << "the tasks of a deleted group go to the root";
}

TEST_F(TaskApi, AnOperatorsBroadcastWithPauseAndResume) {
    const std::string id = NewTask({.name = "assembly", .receivers = {"hall"}});
    DeviceCommands hall("hall");
    Report("hall", "");
    ASSERT_EQ(TaskOp("start", id), kOk);
    auto start = hall.Next();
    ASSERT_TRUE(start);
    // The port is known only from the start command. The capture opens before the device reports
    // hearing the task, so it is listening by the time audio is due.
    UdpCapture audio(kGroup, PortOf(*start));
    Report("hall", id);

    // Counts the datagrams of a time span by their fourth byte, 1 for audio and 0 for control, and
    // keeps the text of the last control one, which follows the four header bytes. It runs for the
    // whole span, and each wait is cut at 100 ms so that silence cannot hold it much longer.
    auto kinds = [&](std::chrono::milliseconds span) {
        std::map<int, int> seen;
        std::string lastControl;
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end)
            if (auto d = audio.Next(100ms)) {
                seen[d->data[3]]++;
                if (d->data[3] == 0) lastControl = d->data.substr(4);
            }
        return std::pair{seen, lastControl};
    };
    // The one-second tone repeats for the default 600 seconds, so audio is still due here and
    // after the resume. A kind that never came reads as 0, because the map adds the missing key.
    EXPECT_GT(kinds(1s).first[1], 10) << "audio flows";
    ASSERT_EQ(TaskOp("pause", id), kOk);
    // Audio sent just before the pause may still turn up in this window, so only the control text
    // is checked.
    auto [paused, control] = kinds(200ms);
    EXPECT_EQ(control, R"({"state":"pause","mediaName":"tone.mp3","mediaType":"media"})");
    // Throws away what has already arrived, so that the count of zero covers only the second that
    // follows.
    audio.Drain();
    EXPECT_EQ(kinds(1s).first[1], 0) << "no audio while paused";
    // Resuming uses the same operation as the first start; there is no separate one for it here.
    ASSERT_EQ(TaskOp("start", id), kOk);
    EXPECT_GT(kinds(1s).first[1], 10) << "audio flows again";
    ASSERT_EQ(TaskOp("stop", id), kOk);
    // A start sent again while the device's report of the first was on its way changes
    // nothing for the device, and may come before the stop.
    auto stop = hall.Next();
    while (stop && stop->at("state") == "start") stop = hall.Next();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->at("state"), "stop");
    EXPECT_TRUE(WaitStopped(id));
}

}  // namespace
}  // namespace nv::testsupport
