// Build-play-destroy cycles in a child process under GStreamer's leaks tracer, with
// criticals fatal; the child shuts GStreamer down at the end so the tracer reports.
#include "gst_fixture.hpp"
#include "process.hpp"

#include <gst/gst.h>
#include <sys/wait.h>

namespace nv::common::gst::test {
namespace {

struct CyclesRun {
    int status = -1;
    std::string log;
};

CyclesRun runCycles(int count, bool leak) {
    static testsupport::TempDir dir;
    const std::string log = dir.Path() + "/cycles-" + std::to_string(count) + (leak ? "-leak" : "") + ".log";
    std::vector<std::string> argv = {NV_GST_CYCLES, std::to_string(count), Mp3File(0.3)};
    if (leak) argv.push_back("leak");
    testsupport::Process child(argv, log,
                               {"G_DEBUG=fatal-criticals", "GST_TRACERS=leaks", "GST_DEBUG=GST_TRACER:7",
                                "GST_DEBUG_NO_COLOR=1"});
    CyclesRun run;
    run.status = child.Wait();
    run.log = testsupport::ReadFile(log);
    return run;
}

TEST(Lifetimes, CyclesLeaveNoLeakAndNoCritical) {
    const CyclesRun run = runCycles(200, false);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.log.substr(0, 4000);
    EXPECT_NE(run.log.find("cycles done"), std::string::npos);
    const auto alive = run.log.find(":: object-alive,");
    EXPECT_EQ(alive, std::string::npos) << run.log.substr(alive, 2000);
    EXPECT_EQ(run.log.find("Leaks detected"), std::string::npos);
    EXPECT_EQ(run.log.find("CRITICAL"), std::string::npos);

    guint major = 0, minor = 0, micro = 0, nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    EXPECT_NE(run.log.find("[ GSTREAMER ] shim init\n"), std::string::npos);
    const std::string linked = "[ GST ] program is linked against GStreamer " + std::to_string(major) + "." +
                               std::to_string(minor) + "." + std::to_string(micro) + " \n";
    EXPECT_NE(run.log.find(linked), std::string::npos);
}

// The check above means something only if the tracer sees a leak the child makes on purpose.
TEST(Lifetimes, TracerSeesADeliberateLeak) {
    const CyclesRun run = runCycles(1, true);
    EXPECT_NE(run.log.find(":: object-alive, type-name=(string)GstIdentity"), std::string::npos);
}

}  // namespace
}  // namespace nv::common::gst::test
