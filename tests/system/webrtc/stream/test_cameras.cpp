// The camera sources against real cameras on loopback: gst-rtsp-server, and nginx's RTMP
// module fed by ffmpeg.
#include "../log_capture.hpp"
#include "cameras.hpp"
#include "common/gst/gst.hpp"
#include "common/utils/posix.hpp"
#include "system/webrtc/stream/rtmp.hpp"
#include "system/webrtc/stream/rtsp.hpp"
#include "system/webrtc/stream/stream.hpp"
#include "system/webrtc/stream/stream_internal.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

namespace nv::system::webrtc::stream {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testsupport::RtspCamera;

const bool kLogCapturable = LogCapture::Prepare(logger());

constexpr const char* kLogin = "viewer:s3cr%3At";  // the password is "s3cr:t"
constexpr const char* kPassword = "s3cr:t";

class Cameras : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        common::gst::X_gst_shim_init();
        logger()->set_level(spdlog::level::debug);
    }
};

std::uint8_t nalType(const std::vector<std::uint8_t>& data, std::size_t at) { return data.at(at) & 0x1F; }

// The offsets of the units after each 00 00 01 start code.
std::vector<std::size_t> unitsAfterStartCodes(const std::vector<std::uint8_t>& data) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + 3 < data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) at.push_back(i + 3);
    return at;
}

// A listener whose queue one connection fills: the kernel drops every further SYN, so a
// dial to it waits until the caller gives up.
struct FullListener {
    common::utils::Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    common::utils::Fd filler{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;

    FullListener() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        const bool ready = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), size) == 0 &&
                           ::listen(listener.get(), 0) == 0 &&
                           ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &size) == 0 &&
                           ::connect(filler.get(), reinterpret_cast<sockaddr*>(&at), size) == 0;
        EXPECT_TRUE(ready) << std::strerror(errno);
        port = ntohs(at.sin_port);
    }
};

struct Read {
    std::vector<Package> video, audio;
};

Read readFor(ISource& source, std::size_t videoFrames) {
    Read read;
    while (read.video.size() < videoFrames) {
        auto package = source.GetPackage();
        if (!package) break;
        (package->IsVideo ? read.video : read.audio).push_back(std::move(*package));
    }
    return read;
}

TEST_F(Cameras, RtspCameraWithALawBehindALoginGivesKeyFramesWithTheirParameterSetsAndTimedSamples) {
    RtspCamera camera({.login = std::string("viewer:") + kPassword});
    LogCapture log(logger());
    auto source = CreateSrcStream(camera.Url(kLogin));
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(source->Connect(camera.Url(kLogin)));
    EXPECT_EQ(source->AudioPayloadType(), 8);
    EXPECT_EQ(source->VideoPayloadType(), 102);

    const auto read = readFor(*source, 50);
    ASSERT_EQ(read.video.size(), 50u);
    EXPECT_EQ(read.video.front().Sample.Duration, 0u);
    const auto frames40ms = std::ranges::count_if(read.video.begin() + 1, read.video.end(),
                                                  [](const Package& p) { return p.Sample.Duration == 3600; });
    EXPECT_GE(frames40ms, 40) << "video durations follow the frames' times";

    std::size_t keyFrames = 0, otherFrames = 0;
    for (const auto& p : read.video) {
        const auto& data = p.Sample.Data;
        const auto units = unitsAfterStartCodes(data);
        ASSERT_FALSE(units.empty());
        ASSERT_EQ(units.front(), 3u) << "a frame begins with a start code";
        if (nalType(data, units.front()) == 7) {
            ++keyFrames;
            ASSERT_GE(units.size(), 3u);
            EXPECT_EQ(nalType(data, units[0]), 7);
            EXPECT_EQ(nalType(data, units[1]), 8);
            EXPECT_EQ(nalType(data, units.back()), 5);
        } else {
            ++otherFrames;
            ASSERT_EQ(units.size(), 1u);
            EXPECT_EQ(nalType(data, 3), 1) << "a frame other than a key frame is its slice alone";
        }
    }
    EXPECT_GE(keyFrames, 1u);
    EXPECT_GE(otherFrames, 40u);

    ASSERT_FALSE(read.audio.empty());
    for (const auto& p : read.audio) EXPECT_EQ(p.Sample.Duration, p.Sample.Data.size());
    EXPECT_EQ(read.audio.front().Sample.Data.size(), 160u) << "20 ms of 8 kHz A-law";

    source->Close();
    ASSERT_TRUE(source->Connect(camera.Url(kLogin))) << "a closed source connects again";
    const auto again = readFor(*source, 2);
    ASSERT_EQ(again.video.size(), 2u);
    EXPECT_EQ(again.video.front().Sample.Duration, 0u) << "a new connection starts its times anew";
    source->Close();
    EXPECT_FALSE(log.Mentions(kPassword));
    EXPECT_FALSE(log.Mentions("s3cr%3At"));
    EXPECT_TRUE(log.Has("debug [RTC:rtsp] Connect to " + camera.Url()));
}

TEST_F(Cameras, RtspCamerasThatCannotBeServedFailToConnectWithTheirReason) {
    struct Case {
        const char* name;
        RtspCamera::Options camera;
        std::string login;
        std::string logPrefix;
    };
    const Case cases[] = {
        {"audio first", {.audioFirst = true}, "",
         "error [RTC:rtsp] get rtsp codec type is invalid, type:8, type str:PCMA"},
        {"wrong password", {.login = "viewer:right"}, "viewer:wrong", "error [RTC:rtsp] get rtsp codec failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtspCamera camera(c.camera);
        LogCapture log(logger());
        auto source = CreateSrcStream(camera.Url(c.login));
        ASSERT_FALSE(source->Connect(camera.Url(c.login)));
        EXPECT_TRUE(log.HasPrefix(c.logPrefix));
        EXPECT_FALSE(log.Mentions("wrong"));
        EXPECT_EQ(source->GetPackage(), std::nullopt);
    }
    LogCapture log(logger());
    const auto unused = "rtsp://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/cam";
    EXPECT_FALSE(CreateSrcStream(unused)->Connect(unused));
    EXPECT_TRUE(log.HasPrefix("error [RTC:rtsp] dial failed: "));

    // rtspsrc itself would wait the 10 s it has for each answer.
    FullListener silent;
    const auto unanswered = "rtsp://127.0.0.1:" + std::to_string(silent.port) + "/cam";
    EXPECT_FALSE(CreateSrcStream(unanswered)->Connect(unanswered));
    EXPECT_TRUE(log.Has("error [RTC:rtsp] dial failed: no connection to the camera within 2 s"));
}

TEST_F(Cameras, AnRtspCameraWithoutAudioGivesNoAudioPayloadType) {
    RtspCamera videoOnly({.videoOnly = true});
    auto source = CreateSrcStream(videoOnly.Url());
    ASSERT_TRUE(source->Connect(videoOnly.Url()));
    EXPECT_EQ(source->AudioPayloadType(), 255);
    EXPECT_TRUE(readFor(*source, 1).audio.empty());
    source->Close();
}

// The reader connects while a client asks for the audio type: past its 1 s wait, the ask
// waits for the describe under way.
TEST_F(Cameras, ACameraThatTakesSecondsToDescribeIsServedWithItsAudio) {
    RtspCamera slow({.describeDelay = 3});
    auto source = CreateSrcStream(slow.Url());
    auto connected = std::async(std::launch::async, [&] { return source->Connect(slow.Url()); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return slow.Seen().describes == 1; }, 20s));
    EXPECT_EQ(source->AudioPayloadType(), 8);
    EXPECT_TRUE(connected.get()) << "3 s is within the 10 s allowed for each answer";
    EXPECT_EQ(readFor(*source, 5).video.size(), 5u);
    source->Close();
}

// A connected endpoint of the server's stream "cam" once it is published, or none.
std::shared_ptr<ISource> connectedRtmp(const testsupport::RtmpServer& server) {
    if (!testsupport::WaitUntil([&] { return server.Publishes("cam"); }, 30s)) return nullptr;
    auto source = CreateSrcStream(server.Url("cam"));
    return source->Connect(server.Url("cam")) ? source : nullptr;
}

// Reads until the source fails; false when it is still going after a minute.
bool drainedWithinAMinute(ISource& source) {
    std::atomic<bool> stop{false};
    auto drained = std::async(std::launch::async, [&] {
        while (!stop && source.GetPackage()) {
        }
    });
    const bool ended = drained.wait_for(60s) == std::future_status::ready;
    stop = true;
    return ended;
}

TEST_F(Cameras, RtmpStreamGivesTimedByteStreamFramesWithParameterSetsAndStaysFailedAfterABreak) {
    testsupport::RtmpServer server;
    testsupport::RtmpPublisher publisher(server.Url("cam"));
    auto source = connectedRtmp(server);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->AudioPayloadType(), 255);
    EXPECT_EQ(source->VideoPayloadType(), 102);
    EXPECT_TRUE(source->Connect(server.Url("cam"))) << "a running pipeline stays connected";

    const auto read = readFor(*source, 30);
    ASSERT_EQ(read.video.size(), 30u);
    EXPECT_TRUE(read.audio.empty());
    std::size_t withSps = 0;
    for (const auto& p : read.video) {
        const auto units = unitsAfterStartCodes(p.Sample.Data);
        ASSERT_FALSE(units.empty());
        EXPECT_EQ(units.front(), p.Sample.Data[2] == 1 ? 3u : 4u) << "a frame begins with a start code";
        EXPECT_EQ(p.Sample.Duration, 3600u) << "40 ms frames";
        const bool key = std::ranges::any_of(units, [&](std::size_t at) { return nalType(p.Sample.Data, at) == 5; });
        const bool sps = std::ranges::any_of(units, [&](std::size_t at) { return nalType(p.Sample.Data, at) == 7; });
        EXPECT_EQ(key, sps) << "each key frame carries its parameter sets";
        withSps += sps ? 1 : 0;
    }
    EXPECT_GE(withSps, 1u);

    publisher.Stop();
    server.Stop();
    ASSERT_TRUE(drainedWithinAMinute(*source));
    source->Close();
    EXPECT_FALSE(source->Connect(server.Url("cam")));
    testsupport::RtmpServer again;
    testsupport::RtmpPublisher republished(again.Url("cam"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return again.Publishes("cam"); }, 30s));
    EXPECT_FALSE(source->Connect(again.Url("cam"))) << "a failed endpoint stays failed";
}

// A dropped connection fails the endpoint at the drop, not at the missing frames 10 s on.
TEST_F(Cameras, AnRtmpConnectionThatDropsFailsTheEndpointAtTheDrop) {
    testsupport::RtmpServer server;
    testsupport::RtmpPublisher publisher(server.Url("cam"));
    auto source = connectedRtmp(server);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(readFor(*source, 5).video.size(), 5u);
    LogCapture log(logger());
    ASSERT_EQ(server.DropViewers("cam"), 1);
    ASSERT_TRUE(drainedWithinAMinute(*source));
    EXPECT_TRUE(log.Has("error [RTC:rtmp] could not pull a sample from appsink")) << log.All();
    EXPECT_FALSE(log.Mentions("no sample from appsink in time"));
    source->Close();
    EXPECT_FALSE(source->Connect(server.Url("cam")));
}

// A viewer may leave at any moment of the stream's start, while the source still answers
// the server's commands. A source element whose stop is not serialised with its reads
// freed the connection's state twice there and ended the process.
TEST_F(Cameras, RtmpEndpointsClosedAsTheyStartEndCleanly) {
    testsupport::RtmpServer server;
    testsupport::RtmpPublisher publisher(server.Url("cam"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Publishes("cam"); }, 30s));
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        auto source = CreateSrcStream(server.Url("cam"));
        ASSERT_TRUE(source->Connect(server.Url("cam")));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i % 20)));
        source->Close();
    }
}

TEST_F(Cameras, RtmpAddressesThatCouldAddElementsOrOptionsAreRefused) {
    testsupport::TempDir dir;
    const std::string written = dir.Path() + "/written";
    const std::string addresses[] = {
        "rtmp://127.0.0.1:1/live/cam ! filesink location=" + written,
        "rtmp://127.0.0.1:1/live/cam\tlive=1",
        std::string("rtmp://127.0.0.1:1/live/cam\nx"),
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        LogCapture log(logger());
        EXPECT_EQ(CreateSrcStream(address), nullptr) << "no endpoint for it";
        EXPECT_TRUE(log.Has("error [RTC:rtmp] refused an address with white space or control characters"));
        sRtmp endpoint;
        EXPECT_FALSE(endpoint.Connect(address)) << "nor a connection";
        EXPECT_FALSE(endpoint.Connect(address));
    }
    EXPECT_FALSE(std::filesystem::exists(written));
}

TEST_F(Cameras, ACameraThatFreezesBreaksTheStreamAfterTenSecondsWithoutRtp) {
    RtspCamera camera({.videoOnly = true});
    auto source = CreateSrcStream(camera.Url());
    ASSERT_TRUE(source->Connect(camera.Url()));
    ASSERT_EQ(readFor(*source, 5).video.size(), 5u);
    LogCapture log(logger());
    camera.Freeze();
    const bool broke = drainedWithinAMinute(*source);
    camera.Thaw();
    ASSERT_TRUE(broke);
    EXPECT_TRUE(log.Has("error [RTC:rtsp] read packet failed: no RTP from the camera for 10 s"));
    source->Close();
}

TEST_F(Cameras, AnAddressShowsWithoutItsLoginEvenOneThatCannotBeRead) {
    struct Case {
        const char* address;
        const char* shown;
    };
    const Case cases[] = {
        {"rtsp://viewer:s3cr%3At@127.0.0.1:554/cam", "rtsp://127.0.0.1:554/cam"},
        {"rtsp://viewer:s3cr%zz@127.0.0.1:554/cam", "rtsp://127.0.0.1:554/cam"},
        {"rtsp://viewer@127.0.0.1/cam", "rtsp://127.0.0.1/cam"},
        {"rtsp://127.0.0.1/a@b", "rtsp://127.0.0.1/a@b"},
        {"rtmp://127.0.0.1/live/cam", "rtmp://127.0.0.1/live/cam"},
    };
    for (const auto& c : cases) EXPECT_EQ(ShownAddress(c.address), c.shown) << c.address;

    LogCapture log(logger());
    sRtsp camera;
    EXPECT_FALSE(camera.Connect("rtsp://viewer:s3cr%zz@127.0.0.1:1/cam")) << "a login it cannot read is not sent";
    EXPECT_TRUE(log.Has("error [RTC:rtsp] bad address rtsp://127.0.0.1:1/cam"));
    EXPECT_FALSE(log.Mentions("s3cr"));
}

}  // namespace
}  // namespace nv::system::webrtc::stream
