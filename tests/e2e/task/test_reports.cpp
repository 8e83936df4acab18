// Device reports of any size from the anonymous broker: a long one is dropped before it
// is copied or parsed, costs nothing that grows, and the front and the next report are
// served as before.
#include "task_env.hpp"
#include "timescale.hpp"

#include <gtest/gtest.h>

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

    std::size_t afterFirst = 0;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        Pub(Api().Broker().Port(), "norvale/device/state", longArray());
        ASSERT_TRUE(Api().Server().WaitForLog(
            "report dropped: 50000000 bytes on norvale/device/state, over 65536 (" + std::to_string(i) + " dropped so far)",
            30s));
        EXPECT_EQ(Api().Get("/api/server/version", Fixture().admin).status, 200);
        Pub(Api().Broker().Port(), "norvale/device/state",
            R"({"deviceid":"dnext)" + std::to_string(i) + R"(","Broadcast":{"TaskId":""}})");
        ASSERT_TRUE(Api().Server().WaitForLog(R"(onReceiverState {"DeviceID":"dnext)" + std::to_string(i), 10s));
        // The MQTT library reads a packet whole into one receive buffer that it keeps for
        // the next: that one packet is all the report may leave behind, and it does not grow.
        if (kSanitized) continue;
        const std::size_t now = ResidentBytes(server);
        EXPECT_LT(now, before + kReportBytes + kFewMegabytes) << "before: " << before;
        if (i == 1) afterFirst = now;
        EXPECT_LT(now, afterFirst + kFewMegabytes) << "after the first: " << afterFirst;
    }
}

}  // namespace
}  // namespace nv::testsupport
