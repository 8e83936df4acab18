#pragma once
// The RTSP client of the camera source, on GStreamer's rtspsrc: Dial makes the TCP
// connection, Play describes, sets up and plays; then it hands out packets of the first
// H.264 stream (one frame: its NAL units, each behind its 4-byte big-endian length) and of
// the first G.711 stream (the RTP payload), with the stream's index in the presentation.
#include "common/utils/error.hpp"
#include "system/webrtc/stream/camera_address.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nv::system::webrtc::stream {

struct RtspStream {
    std::string media;     // "video", "audio"
    std::string encoding;  // the SDP's encoding name in upper case: "H264", "PCMA", ...
    std::uint8_t payloadType = 0;
    std::vector<std::uint8_t> sps, pps;  // from sprop-parameter-sets, H.264 only
};

struct RtspPacket {
    std::size_t stream = 0;  // index in the presentation
    bool keyFrame = false;
    std::chrono::nanoseconds time{0};  // since the start of the presentation
    std::vector<std::uint8_t> data;
};

struct RtspTimeouts {
    std::chrono::milliseconds dial;     // the TCP connection
    std::chrono::milliseconds request;  // each RTSP answer
    std::chrono::milliseconds rtp;      // no RTP packet for this long breaks the stream
};

class RtspClient {
public:
    // Returns once the camera took the TCP connection; rtspsrc goes on with OPTIONS and
    // DESCRIBE meanwhile. Error texts never carry the login.
    static Result<std::unique_ptr<RtspClient>> Dial(const CameraAddress& address, const RtspTimeouts& timeouts);
    ~RtspClient();
    RtspClient(const RtspClient&) = delete;
    RtspClient& operator=(const RtspClient&) = delete;

    // Returns once PLAY is answered and every stream it plays has delivered its first
    // packet.
    Status Play();
    // Every stream of the presentation, in its order, also those not played; complete
    // once Play returned.
    const std::vector<RtspStream>& Streams() const;
    // Waits for the next packet; fails when the stream broke or ended.
    Result<RtspPacket> ReadPacket();

    struct State;

private:
    explicit RtspClient(std::shared_ptr<State> state);
    std::shared_ptr<State> s_;
};

}  // namespace nv::system::webrtc::stream
