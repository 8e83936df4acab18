// Start-up of the built server against real database and broker processes.
#include "nvserver.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace nv::testsupport
