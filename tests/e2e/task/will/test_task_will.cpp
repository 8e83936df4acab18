// The task service's link to the broker: it subscribes and announces again after the
// broker's restart, and its will tells the devices when the server dies.
#include "task_env.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOk = R"({"status":0,"msg":"","data":null})";

TEST(TaskWill, BrokerRestartAndTheWill) {
    const std::string id = NewTask({.name = "survivor", .receivers = {"d6"}});
    ASSERT_EQ(TaskOp("start", id), kOk);
    // The server tries its connection again every few seconds. Should it be back before
    // the subscription to its announcement was made, the broker goes down once more.
    constexpr const char* kConnected = "[mqclient] info: connected";
    std::optional<PeerMessage> hello;
    for (int bounce = 0; bounce < 3 && !hello; ++bounce) {
        const std::size_t down = Api().Server().LogSize();
        Api().Broker().Stop();
        Api().Broker().Start();
        Sub online(Api().Broker().Port(), "norvale/srv/online");
        const std::size_t subscribed = Api().Server().LogSize();
        ASSERT_TRUE(Api().Server().WaitForLog(kConnected, 30s, down)) << "the server never came back";
        if (ReadFile(Api().Server().LogFile()).substr(down, subscribed - down).contains(kConnected)) continue;
        hello = online.Next(15s);
        ASSERT_TRUE(hello) << "no announcement after the broker came back";
    }
    ASSERT_TRUE(hello) << "the server came back before each subscription";
    EXPECT_EQ(hello->Payload, "{\u201cserverID\u201d:norvale-nvserver}");

    DeviceCommands d6("d6");
    Report("d6", "");
    auto cmd = d6.Next();
    ASSERT_TRUE(cmd) << "the subscriptions came back with the connection";
    EXPECT_EQ(cmd->at("state"), "start");

    Sub offline(Api().Broker().Port(), "norvale/srv/offline");
    Api().Server().Proc().Kill(SIGKILL);
    auto will = offline.Next(60s);
    ASSERT_TRUE(will);
    EXPECT_EQ(will->Payload, "{\u201cserverID\u201d:norvale-nvserver/task}");
    RestartApi();  // for the test's next run
}

}  // namespace
}  // namespace nv::testsupport
