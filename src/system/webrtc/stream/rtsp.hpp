#pragma once
// The RTSP camera source "rtsp://[user:password@]host[:port]/path": H.264 video, and
// G.711 audio when the camera has it.
#include "system/webrtc/stream/rtsp_client.hpp"
#include "system/webrtc/stream/stream.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace nv::system::webrtc::stream {

inline constexpr std::uint8_t kCameraVideoPayloadType = 102;

class sRtsp : public ISource {
public:
    // Waits up to 1 s for a running Connect, and for one that has dialled by then until
    // its streams are known; 8 for A-law, 0 for mu-law, else 255.
    std::uint8_t AudioPayloadType() override;
    void Close() override;
    bool Connect(const std::string& address) override;
    // Video: a frame's NAL units, a key frame's behind its SPS and PPS, each after a start
    // code; the time since the previous video frame in 90 kHz ticks. Audio: the G.711
    // bytes, one tick each.
    std::optional<Package> GetPackage() override;
    void PutAFarendPacket(std::span<const std::int16_t> samples) override;
    std::uint8_t VideoPayloadType() override;

private:
    std::optional<Package> video(RtspPacket packet);

    std::unique_ptr<RtspClient> Session;
    std::vector<RtspStream> Codecs;
    std::optional<std::chrono::nanoseconds> Vpre;
    std::vector<std::uint8_t> sps, pps;
    std::size_t audioStream = 0;
    std::mutex mu;
    std::atomic<bool> connected{false};
};

}  // namespace nv::system::webrtc::stream
