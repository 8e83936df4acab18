// Device reports of any size from the anonymous broker: a long one is dropped before it
// is copied or parsed, the memory it took is given back once the server's connection to
// the broker is renewed, and the front and the next report are served as before.
#include "task_env.hpp"
#include "timescale.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReportBytes = 50'000'000;
constexpr std::size_t kFewMegabytes = 8 * 1024 * 1024;

// One long JSON array: read into a tree, each element would cost far more than its bytes.
std::string longArray() {
    std::string text = "[";
    while (text.size() < kReportBytes - 2) text += "0,";
    text.back() = ']';
    return text.size() == kReportBytes ? text : text + " ";
}

TEST(DeviceReports, FiftyMegabyteReportsAreDroppedUnread) {
    Fixture();
    const pid_t server = Api().Server().Proc().Pid();
    const std::size_t before = ResidentBytes(server);
    ASSERT_GT(before, 0u);

    long firstDrop = 0;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        // The server announces itself on each new connection, once it has subscribed.
        Sub online(Api().Broker().Port(), "norvale/srv/online");
        // The count of drops is the server's since it started, which an earlier run of this
        // test may have seen: the lines are looked for past a mark.
        std::size_t mark = Api().Server().LogSize();
        Pub(Api().Broker().Port(), "norvale/device/state", longArray());
        const std::string dropped = "report dropped: 50000000 bytes on norvale/device/state, over 65536 (";
        ASSERT_TRUE(Api().Server().WaitForLog(dropped, 30s, mark));
        const std::string log = ReadFile(Api().Server().LogFile());
        const long drops = std::strtol(log.c_str() + log.find(dropped, mark) + dropped.size(), nullptr, 10);
        if (i == 1) firstDrop = drops;
        EXPECT_EQ(drops, firstDrop + i - 1) << "drops counted";
        EXPECT_EQ(Api().Get("/api/server/version", Fixture().admin).status, 200);
        ASSERT_TRUE(online.Next(30s)) << "no new connection after the report";
        mark = Api().Server().LogSize();
        Pub(Api().Broker().Port(), "norvale/device/state",
            R"({"deviceid":"dnext)" + std::to_string(i) + R"(","Broadcast":{"TaskId":""}})");
        ASSERT_TRUE(Api().Server().WaitForLog(R"(onReceiverState {"DeviceID":"dnext)" + std::to_string(i), 10s, mark));
        if (!kSanitized) {
            EXPECT_LT(ResidentBytes(server), before + kFewMegabytes) << "before: " << before;
        }
    }
}

}  // namespace
}  // namespace nv::testsupport
