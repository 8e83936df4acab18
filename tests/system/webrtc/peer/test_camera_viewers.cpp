// Cameras reach webrtcbin viewers that offer Chromium's codec numbers, through the WebRTC
// service on the real bus; viewers of one address share one camera connection.
#include "../bus_env.hpp"
#include "../log_capture.hpp"
#include "webrtc_peer.hpp"
#include "cameras.hpp"
#include "process.hpp"
#include "common/utils/utils.hpp"
#include "system/webrtc/webrtc_internal.hpp"

#include <gtest/gtest.h>

namespace nv::system::webrtc::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::PeerProcess;
using testsupport::RtpFields;

const bool kLogCapturable = LogCapture::Prepare(logger());

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// Three seconds of stream: a second viewer joins one long under way, past its first key frame.
constexpr std::size_t kStreamUnderWay = 3 * testsupport::kCameraFps;

// A viewer whose request for the camera was answered.
struct Viewer {
    PeerProcess peer;
    std::string key;
    std::string answer;  // SDP

    Viewer(const std::string& viewerKey, const std::string& camera, PeerProcess::Options options = {.viewer = true})
        : peer(options), key(viewerKey) {
        const std::string offer = peer.Offer();
        EXPECT_FALSE(offer.empty()) << peer.Log();
        auto b64 = CallWebrtc("request", streams(camera), offer);
        EXPECT_TRUE(b64) << (b64 ? "" : b64.error().msg);
        if (!b64) return;
        answer = common::utils::Base64Decode(*b64).value_or("");
        peer.Answer(*b64);
    }
    ~Viewer() { (void)CallWebrtc("close", streams(""), ""); }

    srvmagn::RTCStream streams(const std::string& camera) const {
        srvmagn::RTCStream s;
        s.AudioRemote = "caller://" + key;
        s.VideoLocal = s.AudioLocal = camera;
        return s;
    }

    bool decodes(std::size_t frames, std::chrono::seconds within = 30s) {
        return testsupport::WaitUntil([&] { return peer.Decoded() >= frames; }, within);
    }
    bool hearsALaw() {
        const auto got = peer.Received();
        return std::ranges::any_of(got, [](const RtpFields& f) { return f.pt == 8; });
    }
};

TEST(CameraViewers, AnRtspCameraDecodesForTwoViewersWithALawOnEight) {
    testsupport::RtspCamera camera({.login = "viewer:pw"});
    Viewer first("cam-1", camera.Url("viewer:pw"));
    ASSERT_TRUE(first.decodes(10)) << first.peer.Log();
    EXPECT_TRUE(first.hearsALaw());
    ASSERT_TRUE(first.decodes(kStreamUnderWay)) << first.peer.Log();
    Viewer second("cam-2", camera.Url("viewer:pw"));
    ASSERT_TRUE(second.decodes(10)) << second.peer.Log();
    EXPECT_TRUE(second.hearsALaw());
    for (const auto* viewer : {&first, &second}) {
        for (const char* track : {"audio", "video"})
            EXPECT_TRUE(viewer->answer.contains(" msid:" + camera.Url() + " " + track + "\r\n"))
                << "the " << track << " track, labelled with the address: " << viewer->answer;
        EXPECT_FALSE(viewer->answer.contains("viewer:pw")) << "without its login";
    }
}

// A viewer only receives, so no track of its own ever shows its DTLS peer: the check
// comes with the DTLS connection, before the camera's media goes out.
TEST(CameraViewers, AViewerWhoseDtlsPeerIsNotTheOffersGetsNothingAndIsTornDown) {
    testsupport::RtspCamera camera({});
    LogCapture log(logger());
    Viewer viewer("cam-tampered", camera.Url(), {.tamperFingerprint = true, .viewer = true});
    ASSERT_FALSE(viewer.answer.empty());
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return log.HasPrefix("warning [RTC:Client] the DTLS peer is not the offer's"); }, 30s))
        << viewer.peer.Log();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return GetClient("cam-tampered") == nullptr; }, 30s));
    EXPECT_TRUE(viewer.peer.Received().empty());
    EXPECT_EQ(viewer.peer.Decoded(), 0u);
}

TEST(CameraViewers, AnRtmpStreamDecodesForTwoViewers) {
    testsupport::RtmpServer server;
    testsupport::RtmpPublisher publisher(server.Url("cam"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Publishes("cam"); }, 30s));
    Viewer first("rtmp-1", server.Url("cam"));
    ASSERT_TRUE(first.decodes(kStreamUnderWay)) << first.peer.Log();
    Viewer second("rtmp-2", server.Url("cam"));
    ASSERT_TRUE(second.decodes(10)) << second.peer.Log();
}

}  // namespace
}  // namespace nv::system::webrtc::testing
