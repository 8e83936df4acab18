// The task service's start of play on the real store and broker: a start while the task
// stops, and a start whose player loop cannot run. Device reports go straight to the
// service's handler; its commands are read from the broker.
#include "common/json/json.hpp"
#include "library_fake.hpp"
#include "mqpeer.hpp"
#include "process.hpp"
#include "servers.hpp"
#include "task/service.hpp"
#include "task/store.hpp"
#include "task_fixture.hpp"

#include <gmock/gmock.h>
#include <system_error>

namespace nv::task::testing {
namespace {

// While it lives, no player's loop gets a thread, as when the process has no more.
class NoLoopThreads {
public:
    NoLoopThreads() {
        SetLoopSpawner([](std::function<void()>) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
    }
    ~NoLoopThreads() { SetLoopSpawner({}); }
    NoLoopThreads(const NoLoopThreads&) = delete;
    NoLoopThreads& operator=(const NoLoopThreads&) = delete;
};

class PlayingTasks : public ::testing::Test {
protected:
    static constexpr const char* kSong = "a000000000000000000000aa";

    static void SetUpTestSuite() { testsupport::ConnectSharedDb(); }

    void SetUp() override {
        library_ = LibraryFake::Install();
        // Long enough that no new item re-evaluates the devices while a test's report is
        // on its way.
        library_->AddMedia(kSong, "tone", 10, Mp3(10));
        auto client = std::make_shared<common::mqclient::MqClient>("test");
        client->SetBroker("127.0.0.1", broker_.Port());
        ASSERT_TRUE(testsupport::WaitUntil([&] { return client->IsConnected(); }, 10s));
        srv_ = std::make_shared<taskSrv>(client);
    }
    void TearDown() override { srvmagn::RegisterMicroService(srvmagn::SystemSrv, nullptr); }

    // A stored task that plays the tone for ten minutes, the only one of its name (a
    // repeated run finds the last run's); its id.
    static std::string store(const std::string& name, const std::vector<std::string>& receivers) {
        if (auto earlier = dbGetBroadcastList(name)) {
            std::vector<std::string> ids;
            for (const auto& t : *earlier) ids.push_back(t.Id);
            if (!ids.empty()) EXPECT_TRUE(dbDeleteTask(ids));
        }
        mTask task;
        task.Name = name;
        task.Receiver = receivers;
        task.Volume = 30;
        task.Duration = 600;
        task.PlaySetting = {ExecuteWeekType, "08:00:00", {"loop"}};
        task.Playlist = {MediaItem(kSong)};
        EXPECT_TRUE(dbNewTask(task));
        return task.Id;
    }

    // The task as the task list shows it.
    playStateT listed(const std::string& name) {
        auto tasks = srv_->getTaskList(name);
        return tasks && tasks->size() == 1 ? tasks->front().PlayState : playStateT{"?", "", -2, false};
    }
    // The task has no running entry: the list shows no running volume.
    bool gone(const std::string& name) { return listed(name).Volume == 0; }

    void report(const std::string& device, const std::string& taskId) {
        srv_->onMqMessage({kTopicDeviceState, R"({"DeviceID":")" + device + R"(","broadcast":{"taskid":")" + taskId +
                                                  R"(","mcastarea":0,"ipaddr":"127.0.0.1"}})"});
    }

    testsupport::Mosquitto broker_;
    std::shared_ptr<LibraryFake> library_;
    std::shared_ptr<taskSrv> srv_;
};

std::string command(const std::string& taskId, const std::string& name, const std::string& addr,
                    const std::string& state, int volume) {
    return R"({"broadcast":)" + common::json::Marshal(devTaskCtrl{taskId, name, addr, state, volume, false}) + "}";
}

// The old loop first moves the listening device away; the new player, on the port that
// is free by then, takes it over.
TEST_F(PlayingTasks, AStartWhileTheTaskStopsTellsItsDeviceToStopThenToStartAnew) {
    testsupport::Sub commands(broker_.Port(), std::string(kTopicDeviceControl) + "d1");
    const std::string holder = store("holder", {});
    const std::string id = store("restarted", {"d1"});
    report("d1", "");
    ASSERT_TRUE(srv_->Play(holder));
    ASSERT_TRUE(srv_->Play(id));
    auto first = commands.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Payload, command(id, "restarted", "231.10.5.84:10501", "start", 30));
    report("d1", id);
    ASSERT_TRUE(srv_->Stop(holder));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return gone("holder"); }, 10s));

    ASSERT_TRUE(srv_->Stop(id));
    ASSERT_TRUE(srv_->Play(id));  // while the loop still stops
    auto stop = commands.Next();
    ASSERT_TRUE(stop) << "the device was not told to stop";
    EXPECT_EQ(stop->Payload, command(id, "", "", "stop", 0));
    report("d1", "");
    auto again = commands.Next();
    ASSERT_TRUE(again) << "the device was not told to start again";
    EXPECT_EQ(again->Payload, command(id, "restarted", "231.10.5.84:10500", "start", 30));

    ASSERT_TRUE(srv_->Stop(id));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return gone("restarted"); }, 10s));
}

TEST_F(PlayingTasks, AStartWhoseLoopCannotRunLeavesNoRunningTask) {
    const std::string id = store("loopless", {});
    {
        NoLoopThreads none;
        const auto st = srv_->Play(id);
        EXPECT_THAT(st ? std::string("started") : st.error().msg, ::testing::HasSubstr("start player loop failed"));
    }
    EXPECT_EQ(listed("loopless").State, "stop");
    EXPECT_TRUE(gone("loopless")) << "its entry stayed";

    ASSERT_TRUE(srv_->Play(id));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return listed("loopless").State == "play"; }, 10s)) << "a later start plays";
    ASSERT_TRUE(srv_->Stop(id));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return gone("loopless"); }, 10s));
}

}  // namespace
}  // namespace nv::task::testing
