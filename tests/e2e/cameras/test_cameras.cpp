// Cameras through the WebRTC service in a process of its own (the test caller rtccall),
// to webrtcbin viewers that offer Chromium's codec numbers: H.264 at 102, 104, ... and
// nothing at 127.
#include "cameras.hpp"
#include "common/utils/utils.hpp"
#include "process.hpp"
#include "rtccall.hpp"
#include "webrtc_peer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Established TCP connections of the process to 127.0.0.1:port.
std::size_t connectionsTo(pid_t pid, int port) {
    std::set<std::string> sockets;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto target = std::filesystem::read_symlink(it->path(), ec).string();
        if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);
    std::size_t n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (peer == remote && state == "01" && sockets.contains(inode)) ++n;
    }
    return n;
}

int portOf(const std::string& url) {
    const auto colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1));
}

// An H.264 RTP payload that is an SPS, or a STAP-A holding one.
bool carriesSps(const std::string& payloadHex) {
    constexpr int kSps = 7, kStapA = 24;
    const auto nalType = [&](std::size_t byte) {
        return payloadHex.size() < 2 * byte + 2 ? -1 : std::stoi(payloadHex.substr(2 * byte, 2), nullptr, 16) & 0x1F;
    };
    if (nalType(0) == kSps) return true;
    if (nalType(0) != kStapA) return false;
    for (std::size_t at = 1; 2 * (at + 3) <= payloadHex.size();) {
        if (nalType(at + 2) == kSps) return true;
        at += 2 + static_cast<std::size_t>(std::stoi(payloadHex.substr(2 * at, 4), nullptr, 16));
    }
    return false;
}

class Cameras : public ::testing::Test {
protected:
    // A browser that asked rtccall for the camera and took its answer.
    struct Viewer {
        PeerProcess peer{{.viewer = true}};
        std::string key;
        std::string answer;  // the SDP, or the error

        Viewer(RtcCall& rtc, const std::string& viewerKey, const std::string& camera) : key(viewerKey) {
            const std::string offer = peer.Offer();
            EXPECT_FALSE(offer.empty()) << peer.Log();
            const json::object streams{
                {"VideoLocal", camera}, {"AudioLocal", camera}, {"AudioRemote", "caller://" + key}};
            answer = rtc.Call("request", streams, offer);
            if (answer.starts_with("error: ")) return;
            peer.Answer(answer);
            answer = common::utils::Base64Decode(answer).value_or("");
        }

        std::string Close(RtcCall& rtc) const {
            return rtc.Call("close", json::object{{"AudioRemote", "caller://" + key}}, "");
        }

        bool Decodes(std::size_t frames, std::chrono::seconds within = 30s) {
            return WaitUntil([&] { return peer.Decoded() >= frames; }, within);
        }
        // The answer's video section sends H.264 under that payload type.
        bool SendsH264At(int pt) const {
            const auto from = answer.find("m=video");
            if (from == std::string::npos) return false;
            const std::string video = answer.substr(from, answer.find("\r\nm=", from) - from);
            return video.contains("a=rtpmap:" + std::to_string(pt) + " H264/90000") && video.contains("a=sendonly");
        }
        // With the parameter sets in place, the viewer decodes every frame from the first
        // key frame it got: once over a second of them came, the frames decoded catch up
        // with those received but for the few still on their way. A decoder that waited for
        // the next key frame would stay a second's worth (25) behind.
        bool DecodesFromTheFirstKeyFrame() {
            return WaitUntil([&] {
                const auto got = peer.Received();
                const std::size_t decoded = peer.Decoded();
                std::set<std::uint32_t> frames;
                bool keyFrameSeen = false;
                for (const auto& f : got) {
                    if (f.pt == 8) continue;
                    keyFrameSeen = keyFrameSeen || carriesSps(f.payloadHex);
                    if (keyFrameSeen) frames.insert(f.timestamp);
                }
                return frames.size() > 25 && decoded + 10 >= frames.size();
            }, 30s);
        }
        bool HearsALaw() {
            return std::ranges::any_of(peer.Received(), [](const RtpFields& f) { return f.pt == 8; });
        }
    };

    TempDir root;
    RtcCall rtc{root.Path(), {.verbose = true}};
};

// Three seconds of stream: a second viewer joins one long under way, past its first key frame.
constexpr std::size_t kStreamUnderWay = 3 * kCameraFps;

TEST_F(Cameras, ACameraWithItsParameterSetsInTheSdpAloneServesTwoViewersOverOneSession) {
    RtspCamera camera({.login = "viewer:s3cret-pw", .sdpOnly = true});
    Viewer first(rtc, "cam-1", camera.Url("viewer:s3cret-pw"));
    ASSERT_FALSE(first.answer.starts_with("error: ")) << first.answer;
    ASSERT_TRUE(first.Decodes(10)) << first.peer.Log();
    EXPECT_TRUE(first.SendsH264At(108)) << first.answer;
    EXPECT_TRUE(first.HearsALaw());

    ASSERT_TRUE(first.Decodes(kStreamUnderWay)) << first.peer.Log();
    Viewer second(rtc, "cam-2", camera.Url("viewer:s3cret-pw"));
    ASSERT_FALSE(second.answer.starts_with("error: ")) << second.answer;
    ASSERT_TRUE(second.Decodes(10)) << second.peer.Log();
    EXPECT_TRUE(second.HearsALaw());
    for (auto* viewer : {&first, &second}) EXPECT_TRUE(viewer->DecodesFromTheFirstKeyFrame());

    const auto seen = camera.Seen();
    EXPECT_EQ(seen.clients, 1);
    EXPECT_EQ(seen.sessions, 1);
    EXPECT_EQ(seen.inBandParameterSets, 0) << "the camera itself sent its parameter sets in the stream";
    const int port = portOf(camera.Url());
    EXPECT_EQ(connectionsTo(rtc.Pid(), port), 1u);
    for (const auto* viewer : {&first, &second}) {
        EXPECT_TRUE(viewer->answer.contains(camera.Url())) << viewer->answer;
        EXPECT_FALSE(viewer->answer.contains("s3cret-pw")) << viewer->answer;
    }

    // The connection lasts as long as its last viewer.
    EXPECT_EQ(first.Close(rtc), "");
    const std::size_t decoded = second.peer.Decoded();
    EXPECT_TRUE(second.Decodes(decoded + 10));
    EXPECT_EQ(connectionsTo(rtc.Pid(), port), 1u);
    EXPECT_EQ(second.Close(rtc), "");
    EXPECT_TRUE(WaitUntil([&] { return connectionsTo(rtc.Pid(), port) == 0; }, 30s));
    rtc.Finish();
    EXPECT_TRUE(rtc.Log().contains(camera.Url())) << "the address shows, without its login";
    EXPECT_FALSE(rtc.Log().contains("s3cret-pw")) << rtc.Log();
}

TEST_F(Cameras, ALoginThatFailsShowsInNoLogLineNorAnswer) {
    RtspCamera camera({.login = "viewer:s3cret-pw"});
    const std::string closed = "rtsp://viewer:s3cret-pw@127.0.0.1:" + std::to_string(FreePort()) + "/cam";
    const std::pair<std::string, std::string> cases[] = {
        {"wrong", camera.Url("viewer:s3cret-wrong")},
        {"closed", closed},
        {"unreadable", camera.Url("viewer:s3cret%zz")},  // not percent-encoding
    };
    for (const auto& [key, address] : cases) {
        Viewer viewer(rtc, key, address);
        EXPECT_FALSE(viewer.answer.contains("s3cret")) << viewer.answer;
    }
    // Each source tries twice before it gives up.
    const auto ended = [&] {
        const std::string log = rtc.Log();
        std::size_t n = 0;
        for (auto at = log.find("Stream thread stopped"); at != std::string::npos;
             at = log.find("Stream thread stopped", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return ended() == std::size(cases); }, 60s)) << rtc.Log();
    rtc.Finish();
    const std::string log = rtc.Log();
    EXPECT_TRUE(log.contains("get rtsp codec failed")) << log;
    EXPECT_FALSE(log.contains("s3cret")) << log;
}

TEST_F(Cameras, AnRtmpStreamServesTwoViewersOverOneConnection) {
    RtmpServer server;
    RtmpPublisher publisher(server.Url("cam"));
    ASSERT_TRUE(WaitUntil([&] { return server.Publishes("cam"); }, 30s));
    Viewer first(rtc, "rtmp-1", server.Url("cam"));
    ASSERT_FALSE(first.answer.starts_with("error: ")) << first.answer;
    EXPECT_TRUE(first.SendsH264At(108)) << first.answer;
    ASSERT_TRUE(first.Decodes(kStreamUnderWay)) << first.peer.Log();
    Viewer second(rtc, "rtmp-2", server.Url("cam"));
    ASSERT_FALSE(second.answer.starts_with("error: ")) << second.answer;
    ASSERT_TRUE(second.Decodes(10)) << second.peer.Log();
    const int port = portOf(server.Url(""));
    EXPECT_EQ(connectionsTo(rtc.Pid(), port), 1u);
    for (const auto* viewer : {&first, &second}) EXPECT_EQ(viewer->Close(rtc), "");
    EXPECT_TRUE(WaitUntil([&] { return connectionsTo(rtc.Pid(), port) == 0; }, 30s)) << "the last viewer ends it";
}

TEST_F(Cameras, ABrokenRtmpStreamStaysBrokenUntilTheNextRequest) {
    RtmpServer server;
    auto publisher = std::make_unique<RtmpPublisher>(server.Url("cam"));
    ASSERT_TRUE(WaitUntil([&] { return server.Publishes("cam"); }, 30s));
    Viewer first(rtc, "rtmp-1", server.Url("cam"));
    ASSERT_TRUE(first.Decodes(10)) << first.peer.Log();

    // The server goes and is back at once. The endpoint fails at the drop, and its source
    // ends without trying again: the viewer is let go.
    publisher.reset();
    server.Stop();
    server.Start();
    publisher = std::make_unique<RtmpPublisher>(server.Url("cam"));
    const int port = portOf(server.Url(""));
    ASSERT_TRUE(WaitUntil([&] { return rtc.Log().contains("Remove Streams " + server.Url("cam")); }, 60s))
        << rtc.Log();
    EXPECT_EQ(connectionsTo(rtc.Pid(), port), 0u);
    EXPECT_TRUE(WaitUntil([&] { return rtc.Log().contains("[RTC:Client] close 0, uuid:"); }, 30s)) << rtc.Log();

    ASSERT_TRUE(WaitUntil([&] { return server.Publishes("cam"); }, 30s));
    Viewer next(rtc, "rtmp-2", server.Url("cam"));
    ASSERT_FALSE(next.answer.starts_with("error: ")) << next.answer;
    EXPECT_TRUE(next.Decodes(10)) << next.peer.Log();
}

TEST_F(Cameras, AnRtmpAddressCannotAddElements) {
    TempDir dir;
    const std::string written = dir.Path() + "/written";
    const std::pair<const char*, const char*> cases[] = {{"space", " ! filesink location="},
                                                         {"newline", "\n! filesink location="}};
    for (const auto& [key, tail] : cases) {
        Viewer viewer(rtc, key, "rtmp://127.0.0.1:1935/live/cam" + std::string(tail) + written);
        EXPECT_TRUE(viewer.answer.starts_with("error: ")) << key;
    }
    rtc.Finish();  // a pipeline that was built would have written by its end
    EXPECT_FALSE(std::filesystem::exists(written));
    EXPECT_TRUE(rtc.Log().contains("white space or control characters")) << rtc.Log();
}

}  // namespace
}  // namespace nv::testsupport
