// Start-up of the built server against real database and broker processes.
#include "nvserver.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(Startup, WaitsForTheDatabaseAndGoesOnByItself) {
    FerretDb db;
    db.Stop();
    Mosquitto mq;
    NvServer server(db.Port(), mq.Port());
    server.Start();
    ASSERT_TRUE(server.WaitForLog("mongo连接数据库失败", 15s)) << ReadFile(server.LogFile());
    EXPECT_FALSE(server.WaitForLog("nvserver started", 1s));
    db.Start();
    EXPECT_TRUE(server.WaitForLog("nvserver started", 20s)) << ReadFile(server.LogFile());
    EXPECT_TRUE(server.Proc().Running());

    // The main sequence then starts the system service, whose NTP check runs the stubs.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ReadFile(server.CommandLog()).find("service ntp start") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadFile(server.CommandLog()),
              "systemctl disable systemd-timesyncd\n"
              "bash -c ps -ef | grep ntpd | grep -v grep | awk '{print $2}'\n"
              "systemctl enable ntp\n"
              "service ntp start\n");
}

}  // namespace
}  // namespace nv::testsupport
