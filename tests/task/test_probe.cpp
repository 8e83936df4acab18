// The area probe: its bytes, its group and port, and its period.
#include "task_fixture.hpp"

#include "task/packet.hpp"

namespace nv::task::testing {
namespace {

TEST(AreaProbe, SevenBytesToTheGroupEveryTenSeconds) {
    Capture group(kMcastGroup, kAreaProbePort);
    // Once per process, so it may be running since an earlier run of this test: timed
    // from one probe to the next. Started twice, it would send two at a time.
    startAreaProbe();
    startAreaProbe();
    ASSERT_TRUE(group.WaitCount(2, 25s));
    const auto taken = group.Taken();
    for (const auto& probe : taken) EXPECT_EQ(probe.bytes, std::string("\xAC\x00\x04\x00\x00\x00\x00", 7));
    EXPECT_NEAR(std::chrono::duration<double>(taken[1].at - taken[0].at).count(), 10.0, 0.5);
}

}  // namespace
}  // namespace nv::task::testing
