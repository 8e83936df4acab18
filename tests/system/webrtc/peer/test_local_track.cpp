// A source's audio on the client's local track, to a webrtcbin browser stand-in.
#include "../bus_env.hpp"
#include "../fakes.hpp"
#include "webrtc_peer.hpp"
#include "common/utils/utils.hpp"
#include "system/webrtc/stream/stream_internal.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>

namespace nv::system::webrtc::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::ParseRtp;
using testsupport::PeerProcess;
using testsupport::RtpFields;

// 20 ms frames of a 440 Hz tone, as an intercom source hands them over (48 kHz, stereo).
std::vector<std::vector<std::uint8_t>> toneFrames(int count) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<opus_int16> pcm(960 * 2);
    for (int f = 0; f < count; ++f) {
        for (int i = 0; i < 960; ++i) {
            const double t = (f * 960 + i) / 48000.0;
            pcm[2 * i] = pcm[2 * i + 1] = static_cast<opus_int16>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
        }
        std::vector<std::uint8_t> frame(1500);
        const int n = opus_encode(encoder, pcm.data(), 960, frame.data(), static_cast<opus_int32>(frame.size()));
        frame.resize(static_cast<std::size_t>(std::max(n, 0)));
        frames.push_back(std::move(frame));
    }
    opus_encoder_destroy(encoder);
    return frames;
}

TEST(LocalTrack, ASourcesAudioReachesTheBrowserWhileItsOwnIsHeard) {
    Tasks()->Reset();
    auto tone = std::make_shared<FakeSource>(111, stream::kNoVideo);
    stream::RegisterSrcMaker("tone", [tone](const stream::Address&) { return tone; });
    const auto frames = toneFrames(400);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (const auto& frame : frames) {
            if (!feeding) break;
            tone->Feed(false, frame);
            std::this_thread::sleep_for(20ms);
        }
    });

    PeerProcess peer({});
    const std::string offer = peer.Offer();
    ASSERT_FALSE(offer.empty()) << peer.Log();
    srvmagn::RTCStream streams = CallerStreams("t-local");
    // A source of each run's own: the last run's, its feed closed, may still be on its way out.
    static int run = 0;
    streams.AudioLocal = "tone://desk" + std::to_string(++run);
    auto answer = CallWebrtc("request", streams, offer);
    ASSERT_TRUE(answer) << answer.error().msg;
    // Both ways on one media line, as an intercom talks.
    EXPECT_NE(common::utils::Base64Decode(*answer).value_or("").find("a=sendrecv"), std::string::npos);
    peer.Answer(*answer);

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (peer.Received().size() < 25 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    feeding = false;
    feeder.join();
    const auto got = peer.Received();
    ASSERT_GE(got.size(), 25u) << peer.Log();
    std::vector<std::string> fed;
    for (const auto& f : frames) fed.push_back(common::utils::HexEncode(std::string(f.begin(), f.end())));
    auto at = std::find(fed.begin(), fed.end(), got.front().payloadHex);
    ASSERT_NE(at, fed.end());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].pt, 111);
        ASSERT_LT(at + i, fed.end());
        EXPECT_EQ(got[i].payloadHex, at[i]) << i;
        // Stamped by the frames' durations, not by when they arrived.
        EXPECT_EQ(got[i].timestamp - got.front().timestamp, 960u * i) << i;
    }
    EXPECT_TRUE(Tasks()->NextPackage("t-local", 2s));
    EXPECT_EQ(Tasks()->CallsFor("t-local"), (std::vector<TaskSrvFake::Call>{{"start", "t-local"}}));

    ASSERT_TRUE(CloseCaller("t-local"));
    EXPECT_TRUE(Tasks()->WaitCalls("t-local", 2, 5s));
    tone->connectOk = false;
    tone->packages.Close();
}

}  // namespace
}  // namespace nv::system::webrtc::testing
