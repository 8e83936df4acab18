// The area probe: its bytes, its group and port, and its period.
#include "task_fixture.hpp"

#include "task/packet.hpp"

namespace nv::task::testing {
namespace {

TEST(AreaProbe, SevenBytesToTheGroupEveryTenSeconds) {
    Capture group(kMcastGroup, kAreaProbePort);
    const auto start = steadyClock::now();
    startAreaProbe();
    startAreaProbe();  // started once, whoever asks again
    ASSERT_TRUE(group.WaitCount(1, 12s));
    EXPECT_TRUE(group.Silent(1500ms));
    const auto taken = group.Taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].bytes, std::string("\xAC\x00\x04\x00\x00\x00\x00", 7));
    EXPECT_NEAR(std::chrono::duration<double>(taken[0].at - start).count(), 10.0, 0.5);
}

}  // namespace
}  // namespace nv::task::testing
