// The WebRTC service on the real bus against a webrtcbin browser stand-in.
#include "../bus_env.hpp"
#include "../log_capture.hpp"
#include "process.hpp"
#include "webrtc_peer.hpp"
#include "common/utils/utils.hpp"
#include "system/webrtc/client.hpp"
#include "system/webrtc/peer.hpp"
#include "system/webrtc/webrtc_internal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>

namespace nv::system::webrtc::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::ParseRtp;
using testsupport::PeerProcess;
using testsupport::RtpFields;
using Calls = std::vector<TaskSrvFake::Call>;

const bool kLogCapturable = LogCapture::Prepare(logger());

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// The packets of the task that reach the bus, until `n` have come or one is late.
std::vector<RtpFields> receive(const std::string& task, std::size_t n, std::chrono::milliseconds each = 5s) {
    // The wait applies to each packet, not to the whole: 100 packets at 5 s may take up to 500 s.
    // A package that is not RTP fails the test but does not count towards n, so the result is
    // shorter than n only after a late packet.
    std::vector<RtpFields> out;
    while (out.size() < n) {
        auto pkg = Tasks()->NextPackage(task, each);
        if (!pkg) break;
        auto f = ParseRtp(pkg->Package);
        EXPECT_TRUE(f) << "not RTP";
        if (f) out.push_back(*f);
    }
    return out;
}

// A peer that offered, got the answer to its request under `task` and is connecting.
struct Connected {
    PeerProcess peer;
    std::string answer;  // SDP

    // ASSERT returns from its function and cannot be used in a constructor, hence the EXPECTs and
    // the early return. A refused request leaves answer empty, which a test can check.
    Connected(const std::string& task, PeerProcess::Options options) : peer(options) {
        const std::string offer = peer.Offer();
        EXPECT_FALSE(offer.empty()) << peer.Log();
        auto b64 = RequestCaller(task, offer);
        EXPECT_TRUE(b64) << (b64 ? "" : b64.error().msg);
        if (!b64) return;
        answer = common::utils::Base64Decode(*b64).value_or("");
        peer.Answer(*b64);
    }
};

class CallerPeer : public ::testing::Test {
protected:
    // The fake is shared by the whole program, so calls and packages of an earlier test must not
    // be counted in this one.
    void SetUp() override { Tasks()->Reset(); }
};

TEST_F(CallerPeer, DeliversTheBrowsersRtpInOrder) {
    Connected c("t-rtp", {});
    const auto got = receive("t-rtp", 100);
    ASSERT_EQ(got.size(), 100u) << c.peer.Log();
    const auto sent = c.peer.Sent();
    // Packets sent before the connection stood may never arrive, so the comparison starts at the
    // first one received.
    auto first = std::find(sent.begin(), sent.end(), got.front());
    ASSERT_NE(first, sent.end());
    // std::equal gets no end for the sent side; this keeps it from reading past the last of the
    // 100 packets it compares.
    ASSERT_GE(sent.end() - first, 100);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), first));
    EXPECT_EQ(Tasks()->CallsFor("t-rtp"), (Calls{{"start", "t-rtp"}}));

    ASSERT_TRUE(CloseCaller("t-rtp"));
    ASSERT_TRUE(Tasks()->WaitCalls("t-rtp", 2, 5s));
    EXPECT_EQ(Tasks()->CallsFor("t-rtp"), (Calls{{"start", "t-rtp"}, {"stop", "t-rtp"}}));
    EXPECT_EQ(GetClient("t-rtp"), nullptr);
}

TEST_F(CallerPeer, OpusUnderAnotherPayloadNumberIsAnsweredWithItAndHeard) {
    Connected c("t-109", {.payloadType = 109});
    EXPECT_NE(c.answer.find("m=audio 9 UDP/TLS/RTP/SAVPF 109"), std::string::npos) << c.answer;
    EXPECT_NE(c.answer.find("a=rtpmap:109 OPUS/48000"), std::string::npos) << c.answer;
    const auto got = receive("t-109", 20);
    ASSERT_EQ(got.size(), 20u) << c.peer.Log();
    for (const auto& p : got) EXPECT_EQ(p.pt, 109);
    EXPECT_EQ(Tasks()->CallsFor("t-109"), (Calls{{"start", "t-109"}}));
    ASSERT_TRUE(CloseCaller("t-109"));
    ASSERT_TRUE(Tasks()->WaitCalls("t-109", 2, 5s));
}

TEST_F(CallerPeer, APeerThatIsNotTheOffersDeliversNothingAndIsTornDown) {
    LogCapture log(logger());
    Connected c("t-tampered", {.tamperFingerprint = true});
    ASSERT_FALSE(c.answer.empty());
    // DTLS did connect: it is the check that keeps the packets back, and the client goes.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return log.HasPrefix("warning [RTC:Client] the DTLS peer is not the offer's"); }, 30s))
        << c.peer.Log();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return GetClient("t-tampered") == nullptr; }, 30s));
    // No wait is needed: the client is already gone, so only a package delivered before the
    // teardown could be found.
    EXPECT_FALSE(Tasks()->NextPackage("t-tampered", 0ms));
    // Not even a start: the check comes before the task hears of the caller.
    EXPECT_TRUE(Tasks()->CallsFor("t-tampered").empty());
}

TEST_F(CallerPeer, AFrozenBrowserIsTornDownAfterTheIceTimeoutAndTheKeyServesAgain) {
    {
        Connected frozen("t-frozen", {});
        ASSERT_EQ(receive("t-frozen", 10).size(), 10u) << frozen.peer.Log();
        // A stopped process keeps its sockets open and says no goodbye, so silence is the only
        // sign the service gets.
        frozen.peer.Signal(SIGSTOP);
        const auto stoppedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(Tasks()->WaitCalls("t-frozen", 2, 20s));
        const auto after = std::chrono::steady_clock::now() - stoppedAt;
        // Half a second under the 10 s ICE timeout, as the last sign of life may precede the
        // signal a little; the upper bound leaves 3 s for the teardown.
        EXPECT_GE(after, 9500ms);
        EXPECT_LE(after, 13s);
        EXPECT_EQ(Tasks()->CallsFor("t-frozen"), (Calls{{"start", "t-frozen"}, {"stop", "t-frozen"}}));
        EXPECT_EQ(GetClient("t-frozen"), nullptr);
        // SIGKILL also ends a stopped process, whereas one it could handle would stay pending
        // until it continued.
        frozen.peer.Signal(SIGKILL);
    }
    // Packages left from the frozen browser would otherwise pass for the second one's. The
    // recorded calls stay, so the waits below count to four: two starts and two stops.
    Tasks()->DropPackages();
    Connected again("t-frozen", {});
    EXPECT_EQ(receive("t-frozen", 10).size(), 10u) << again.peer.Log();
    EXPECT_NE(GetClient("t-frozen"), nullptr);
    ASSERT_TRUE(CloseCaller("t-frozen"));
    ASSERT_TRUE(Tasks()->WaitCalls("t-frozen", 4, 5s));
    EXPECT_EQ(Tasks()->CallsFor("t-frozen"), (Calls{{"start", "t-frozen"}, {"stop", "t-frozen"}, {"start", "t-frozen"},
                                       {"stop", "t-frozen"}}));
}

// The count includes "." and "..", and for /proc/self/fd the descriptor opened here. These extras
// are the same each time and cancel out when two counts are compared. A directory that cannot be
// opened counts as 0.
std::size_t entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(CallerPeer, RequestAndCloseCyclesLeaveNoThreadDescriptorOrPipeline) {
    // One offer serves every cycle and the peer never gets an answer, so the cycles exercise
    // setting up and tearing down without a connection.
    PeerProcess peer({});
    const std::string offer = peer.Offer();
    ASSERT_FALSE(offer.empty()) << peer.Log();
    // A failed ASSERT in here leaves only the lambda; the cycles after it still run.
    auto cycle = [&] {
        ASSERT_TRUE(RequestCaller("t-cycle", offer));
        ASSERT_TRUE(CloseCaller("t-cycle"));
    };
    // The first cycle comes before the baseline, so that whatever is created once and kept does
    // not look like a leak.
    cycle();
    // GStreamer's thread pools keep idle threads for a while; the count settles below the
    // first cycle's, and a leak of one thread per cycle would stay far above it.
    ASSERT_TRUE(testsupport::WaitUntil([] { return Peer::LivePipelines() == 0; }, 20s));
    const std::size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
    for (int i = 0; i < 50; ++i) cycle();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Descriptors get no allowance, unlike threads: a single one left over keeps the loop going to
    // its deadline and fails the check below.
    while ((entries("/proc/self/task") > threads + 2 || entries("/proc/self/fd") > fds) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Peer::LivePipelines(), 0);
    EXPECT_LE(entries("/proc/self/task"), threads + 2);
    EXPECT_LE(entries("/proc/self/fd"), fds);
    EXPECT_EQ(GetClient("t-cycle"), nullptr);
}

}  // namespace
}  // namespace nv::system::webrtc::testing
