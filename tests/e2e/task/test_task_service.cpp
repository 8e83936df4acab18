// The task service through the built server: start over HTTPS, devices commanded over
// MQTT from their reports, audio on the task's port, status over the WebSocket, the
// port pool, and the connection to the broker.
#include "task_env.hpp"
#include "timescale.hpp"
#include "webclient.hpp"

#include <gtest/gtest.h>

#include <set>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;
using boost::json::object;

constexpr const char* kOk = R"({"status":0,"msg":"","data":null})";

object startCommand(const std::string& task, const std::string& name, int port, int volume) {
    return {{"taskid", task}, {"taskname", name}, {"addr", std::string(kGroup) + ":" + std::to_string(port)},
            {"state", "start"}, {"volume", volume}, {"mute", false}};
}

object stopCommand(const std::string& task) {
    return {{"taskid", task}, {"taskname", ""}, {"addr", ""}, {"state", "stop"}, {"volume", 0}, {"mute", false}};
}

constexpr const char* kControl = "norvale/device/control/";

// The commands `commands` (every device's) got for `device` before the server answered a
// later report: a device that no task names reports hearing a task that does not play,
// and is told to stop it. Nothing when that answer never came.
std::optional<std::vector<object>> commandsBeforeMark(Sub& commands, const std::string& device) {
    const std::string mark = "command-mark";
    Report(mark, "0000000000000000000c0de0");
    std::vector<object> got;
    while (auto msg = commands.Next()) {
        if (msg->Topic == kControl + mark) return got;
        if (msg->Topic == kControl + device) got.push_back(ParseJson(msg->Payload).at("broadcast").as_object());
    }
    return std::nullopt;
}

class TaskService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Fixture(); }
    // What an earlier test or run left playing stops first.
    void SetUp() override { StopAllTasks(); }
};

TEST_F(TaskService, AReportLeadsToTheStartCommandThenAudioThenTheStop) {
    const std::string id = NewTask({.name = "first", .receivers = {"d1"}, .priority = 5, .volume = 30});
    ForgetDevices({"d1"});  // unknown to the server as the task starts, also in a repeated run
    DeviceCommands d1("d1");
    const std::size_t mark = Api().Server().LogSize();
    ASSERT_EQ(TaskOp("start", id), kOk);
    // The player tells the receivers of its item as the item starts; a device that reported
    // before that, and has not confirmed yet, gets the start command a second time.
    ASSERT_TRUE(Api().Server().WaitForLog("目前广播接收者信息: [d1]", 10s, mark));

    Report("d1", "");
    auto start = d1.Next();
    ASSERT_TRUE(start);
    const int port = PortOf(*start);
    EXPECT_GE(port, 10500);
    EXPECT_LE(port, 10531);
    EXPECT_EQ(*start, startCommand(id, "first", port, 30));

    UdpCapture audio(kGroup, port);
    while (auto early = audio.Next(700ms))  // a stopped task's last word may still come
        EXPECT_EQ(early->data.substr(4), R"({"state":"stop","mediaName":"","mediaType":""})") << "audio before the device listens";
    Sub commands(Api().Broker().Port(), std::string(kControl) + "#");
    Report("d1", id);
    int samples = 0, controls = 0;
    for (int i = 0; i < 40; ++i) {
        auto d = audio.Next(3s);
        ASSERT_TRUE(d) << "no datagram on the task's port";
        EXPECT_EQ(d->sourcePort, 28926);
        ASSERT_GE(d->data.size(), 4u);
        EXPECT_EQ(static_cast<unsigned char>(d->data[0]), 0xD5);
        const std::size_t length = (static_cast<unsigned char>(d->data[1]) << 8) | static_cast<unsigned char>(d->data[2]);
        EXPECT_EQ(length + 4, d->data.size());
        (d->data[3] == 1 ? samples : controls)++;
    }
    EXPECT_GT(samples, 20);
    EXPECT_EQ(commandsBeforeMark(commands, "d1"), std::vector<object>{}) << "a device that hears its task gets nothing more";

    ASSERT_EQ(TaskOp("stop", id), kOk);
    auto stop = d1.Next();
    ASSERT_TRUE(stop);
    EXPECT_EQ(*stop, stopCommand(id));
    EXPECT_TRUE(WaitStopped(id));
    Report("d1", "");
}

TEST_F(TaskService, PriorityDecidesAndASleepingTaskLetsTheOtherThrough) {
    const std::string low = NewTask({.name = "low", .receivers = {"d2"}, .priority = 5});
    // One second of tone, asleep until 4 s, one second more, then the end.
    boost::json::array sleepy{{{"type", "media"}, {"id", Fixture().mediaId}, {"start", 0}},
                              {{"type", "media"}, {"id", Fixture().mediaId}, {"start", 4}}};
    const std::string high =
        NewTask({.name = "high", .receivers = {"d2"}, .priority = 3, .duration = 0, .playlist = sleepy});
    const std::string never = NewTask({.name = "never", .receivers = {"d3"}, .priority = 255});
    ObedientDevice d2("d2");

    ASSERT_EQ(TaskOp("start", low), kOk);
    Report("d2", "");
    ASSERT_TRUE(d2.WaitAnswered(1, 10s));  // the server knows d2 hears the low task
    ASSERT_EQ(TaskOp("start", high), kOk);
    ASSERT_TRUE(d2.WaitChanges(7, 20s)) << ::testing::PrintToString(d2.Log());
    EXPECT_EQ(d2.Changes(), (std::vector<std::string>{"start " + low, "stop " + low, "start " + high, "stop " + high,
                                                     "start " + low, "stop " + low, "start " + high}));
    ASSERT_TRUE(WaitStopped(high, 15s));
    ASSERT_TRUE(d2.WaitChanges(9, 10s));
    EXPECT_EQ(d2.Changes()[7], "stop " + high);
    EXPECT_EQ(d2.Changes()[8], "start " + low);

    Sub commands(Api().Broker().Port(), std::string(kControl) + "#");
    const std::size_t mark = Api().Server().LogSize();
    ASSERT_EQ(TaskOp("start", never), kOk);
    // Its item has started and told its receivers what they may hear, before the report.
    ASSERT_TRUE(Api().Server().WaitForLog("目前广播接收者信息: [d3]", 10s, mark));
    Report("d3", "");
    EXPECT_EQ(commandsBeforeMark(commands, "d3"), std::vector<object>{}) << "priority 255 reaches no device";
    for (const auto& id : {low, never}) TaskOp("stop", id);
    for (const auto& id : {low, never}) EXPECT_TRUE(WaitStopped(id));
}

TEST_F(TaskService, ThirtyTwoPortsAndNoMore) {
    Sub commands(Api().Broker().Port(), "norvale/device/control/#");
    std::vector<std::string> ids;
    for (int i = 0; i < 33; ++i)
        ids.push_back(NewTask({.name = "port" + std::to_string(i), .receivers = {"p" + std::to_string(i)}}));
    struct StopAll {
        std::vector<std::string>& ids;
        ~StopAll() {
            for (const auto& id : ids) TaskOp("stop", id);
            for (const auto& id : ids) WaitStopped(id);
        }
    } stopAll{ids};
    // The command to one device; others' (late stops of earlier tests) are passed over.
    auto commandTo = [&](const std::string& device) -> std::optional<object> {
        while (auto msg = commands.Next())
            if (msg->Topic == "norvale/device/control/" + device) return ParseJson(msg->Payload).at("broadcast").as_object();
        return std::nullopt;
    };
    std::map<int, std::string> byPort;
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(TaskOp("start", ids[i]), kOk);
        Report("p" + std::to_string(i), "");
        auto cmd = commandTo("p" + std::to_string(i));
        ASSERT_TRUE(cmd);
        byPort[PortOf(*cmd)] = ids[i];
    }
    ASSERT_EQ(byPort.size(), 32u);
    EXPECT_EQ(byPort.begin()->first, 10500);
    EXPECT_EQ(byPort.rbegin()->first, 10531);
    const std::size_t mark = Api().Server().LogSize();
    EXPECT_EQ(TaskOp("start", ids[32]), R"({"status":1,"msg":"任务播放数量已达上限","data":null})");
    EXPECT_TRUE(Api().Server().WaitForLog("get broadcast port error: 任务播放数量已达上限", 5s, mark));

    TaskOp("stop", byPort[10507]);
    ASSERT_TRUE(WaitStopped(byPort[10507]));
    ASSERT_EQ(TaskOp("start", ids[32]), kOk);
    Report("p32", "");
    auto cmd = commandTo("p32");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(PortOf(*cmd), 10507) << "the freed port is taken next";
}

TEST_F(TaskService, BrowsersSeeStatusAndControlClampsTheVolume) {
    const std::string id = NewTask({.name = "loud", .receivers = {"d4"}, .volume = 20});
    auto socket = StatusSocket(Fixture().admin);
    WsClient& ws = *socket;
    DeviceCommands d4("d4");
    Report("d4", "");
    ASSERT_EQ(TaskOp("start", id), kOk);

    auto nextStatus = [&]() -> boost::json::object {
        for (;;) {
            auto e = ws.Next(5s);
            if (!e || e->closed) return {};
            auto v = ParseJson(e->text).as_object();
            if (v.at("type") == "broadcast/status" && v.at("payload").at("taskId").as_string() == id)
                return v.at("payload").as_object();
        }
    };
    auto first = nextStatus();
    EXPECT_TRUE(first.contains("name")) << boost::json::serialize(first);  // the first item
    auto play = nextStatus();
    EXPECT_EQ(play, (object{{"mute", false}, {"state", "play"}, {"taskId", id}, {"volume", 20}}));
    ASSERT_TRUE(d4.Next());  // started
    Report("d4", id);

    struct Case {
        std::string body;
        int sent;
    } cases[] = {{R"("volume":80)", 64}, {R"("volume":-5)", -1}, {R"("volume":33,"mute":true)", 33}};
    for (const auto& c : cases) {
        auto reply = Call("/broadcast/ctrl", R"({"taskid":")" + id + R"(","state":"play",)" + c.body + "}");
        EXPECT_EQ(reply.at("status"), 0) << boost::json::serialize(reply);
        auto cmd = d4.Next();
        // The item starts again every second and, until the server has the device's
        // report, tells it to start once more: that is no answer to the control.
        while (cmd && cmd->at("state") == "start") cmd = d4.Next();
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->at("volume"), c.sent);
        EXPECT_EQ(cmd->at("state"), "play");
        bool seen = false;
        for (int i = 0; i < 10 && !seen; ++i) seen = nextStatus().at("volume") == c.sent;
        EXPECT_TRUE(seen) << "no status report with volume " << c.sent;
    }
    EXPECT_EQ(nextStatus().at("mute"), true) << "mute stays set for later reports";
    TaskOp("stop", id);
    EXPECT_TRUE(WaitStopped(id));
}

TEST_F(TaskService, StopThenStartAtOnceLeavesOneRunningTask) {
    const std::string id = NewTask({.name = "bouncy", .receivers = {"d5"}});
    auto ws = StatusSocket(Fixture().admin);
    ASSERT_EQ(TaskOp("start", id), kOk);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(TaskOp("stop", id), kOk);
        ASSERT_EQ(TaskOp("start", id), kOk);
    }
    // Each player of the task reports "play" as it starts and "stop" as it ends. The
    // first stop ends the first player, and a start after a stop plays anew once the old
    // player has ended: the bounce is over when one player more has started than ended.
    int plays = 0, stops = 0;
    while (stops == 0 || plays != stops + 1) {
        auto e = ws->Next(Scaled(15s));
        ASSERT_TRUE(e && !e->closed) << "plays " << plays << ", stops " << stops;
        const auto msg = ParseJson(e->text).as_object();
        if (msg.at("type") != "broadcast/status") continue;
        const auto& status = msg.at("payload").as_object();
        if (status.at("taskId").as_string() != id || !status.contains("state")) continue;
        ++(status.at("state") == "stop" ? stops : plays);
    }
    // The reports come a moment after the list changes: a player that ended with a start
    // still to come may show as a stop for a while.
    EXPECT_TRUE(WaitUntil([&] { return PlayState(id) == "play"; }, 10s)) << PlayState(id);
    DeviceCommands d5("d5");
    Report("d5", "");
    auto cmd = d5.Next();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(PortOf(*cmd), 10500) << "one player on the lowest port";
    ASSERT_EQ(TaskOp("stop", id), kOk);
    EXPECT_TRUE(WaitStopped(id)) << "the task that played again stops";
}

TEST_F(TaskService, ADatedTaskStartsAtItsSecond) {
    const auto due = SecondsAhead(4);
    if (!due) GTEST_SKIP() << "too close to midnight";
    const LocalStamp at = StampOf(*due);
    DeviceCommands dt("dt");
    Report("dt", "");
    // The tone once: a task of ten minutes is refused when they would run past midnight.
    const std::string id = NewTask({.name = "dated", .receivers = {"dt"}, .duration = 0,
                                    .playsetting = {{"execute_type", 1}, {"execute_time", at.time},
                                                    {"execute_date", {at.date}}}});
    auto start = dt.Next(10s);
    const auto arrived = std::chrono::system_clock::now();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->at("state"), "start");
    EXPECT_GE(arrived, *due);
    EXPECT_LE(arrived, *due + 1500ms);
    TaskOp("stop", id);
    EXPECT_TRUE(WaitStopped(id));
}

// A second start while the task runs, however it comes, neither plays it twice nor again
// after its end: each run ends in one "stop" report to the browsers.
TEST_F(TaskService, ASecondStartOfARunningTaskChangesNothing) {
    auto socket = StatusSocket(Fixture().admin);
    WsClient& ws = *socket;
    struct Case {
        const char* name;
        const char* device;
        bool dated;  // the scheduler starts it twice, else two requests at once
    } cases[] = {{"twice", "d8", false}, {"twice-dated", "d9", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskSpec spec{.name = c.name, .receivers = {c.device}, .duration = 0};
        if (c.dated) {
            const auto due = SecondsAhead(3);
            if (!due) GTEST_SKIP() << "too close to midnight";
            const LocalStamp at = StampOf(*due);
            spec.playsetting = {{"execute_type", 1}, {"execute_time", at.time}, {"execute_date", {at.date, at.date}}};
        }
        ObedientDevice dev(c.device);
        Report(c.device, "");
        const std::size_t mark = Api().Server().LogSize();
        const std::string id = NewTask(spec);
        if (!c.dated) {
            std::thread other([&] { EXPECT_EQ(TaskOp("start", id), kOk); });
            EXPECT_EQ(TaskOp("start", id), kOk);
            other.join();
        }
        ASSERT_TRUE(dev.WaitLog(2, 15s)) << ::testing::PrintToString(dev.Log());  // the one-second tone ends
        EXPECT_EQ(dev.Log(), (std::vector<std::string>{"start " + id, "stop " + id}));
        ASSERT_TRUE(WaitStopped(id));
        // The run's end has decided against another run, and every report of the task was
        // posted before a report of a task started after that.
        const std::string ended = "task " + id + " ended";
        ASSERT_TRUE(Api().Server().WaitForLog(ended, 10s, mark));
        EXPECT_EQ(ReadFile(Api().Server().LogFile()).find(ended + ", it plays again", mark), std::string::npos);
        const std::string later = NewTask({.name = std::string(c.name) + "-after", .receivers = {}, .duration = 0});
        ASSERT_EQ(TaskOp("start", later), kOk);
        int stops = 0;
        for (bool seenLater = false; !seenLater;) {
            auto e = ws.Next(Scaled(10s));
            ASSERT_TRUE(e) << "no report of the later task";
            ASSERT_FALSE(e->closed) << e->text;
            const auto msg = ParseJson(e->text);
            const auto& status = msg.at("payload").as_object();
            seenLater = status.at("taskId").as_string() == later;
            if (status.at("taskId").as_string() == id && status.contains("state") && status.at("state") == "stop") ++stops;
        }
        EXPECT_EQ(stops, 1) << "runs of the task";
        TaskOp("stop", later);
        EXPECT_TRUE(WaitStopped(later));
    }
}

TEST_F(TaskService, AReportIsLoggedAsItWasRead) {
    const std::size_t mark = Api().Server().LogSize();
    Pub(Api().Broker().Port(), "norvale/device/state", R"({"deviceid":"dlog","Broadcast":{"TaskId":""},"extra":1})");
    EXPECT_TRUE(Api().Server().WaitForLog(R"(onReceiverState {"DeviceID":"dlog","broadcast":{"taskid":"","mcastarea":0)", 10s,
                                          mark));
}


}  // namespace
}  // namespace nv::testsupport
