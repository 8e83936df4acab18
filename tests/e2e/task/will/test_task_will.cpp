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
    Api().Broker().Stop();
    Api().Broker().Start();
    Sub online(Api().Broker().Port(), "norvale/srv/online");
    auto hello = online.Next(15s);
    ASSERT_TRUE(hello) << "no announcement after the broker came back";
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
