#pragma once
// Media endpoints of the WebRTC service, made from stream addresses ("scheme://rest"):
// a source yields encoded media samples for browsers, a sink takes the RTP packets a
// browser sends. "caller://<task id>" is the paging-console sink: it starts its task on
// the bus, publishes every packet as "system:AvPackage" and stops the task at close.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nv::system::webrtc::stream {

inline constexpr std::uint8_t kNoAudio = 255;  // AudioPayloadType of a source without audio
inline constexpr std::uint8_t kNoVideo = 0;    // VideoPayloadType of a source without video

// One encoded frame and its duration in ticks of the codec's clock.
struct MediaSample {
    std::vector<std::uint8_t> Data;
    std::uint32_t Duration = 0;
};

struct Package {
    MediaSample Sample;
    bool IsVideo = false;
};

// One received RTP packet in its wire form: header as received, then payload.
struct RtpPacket {
    std::string Wire;
};

// What a browser's track carries, as its offer names it.
struct RemoteCodec {
    std::string MimeType;  // "audio/opus", "video/h264", ... in lower case
    std::uint8_t PayloadType = 0;
    std::uint32_t ClockRate = 0;
    std::uint16_t Channels = 0;
};

class ISource {
public:
    virtual ~ISource() = default;
    virtual std::uint8_t AudioPayloadType() = 0;
    // Connect may be called again afterwards.
    virtual void Close() = 0;
    virtual bool Connect(const std::string& address) = 0;
    // Waits for the next sample; none when the stream failed or ended.
    virtual std::optional<Package> GetPackage() = 0;
    // Mono PCM being played toward the endpoint's device, for its echo canceller.
    virtual void PutAFarendPacket(std::span<const std::int16_t> samples) = 0;
    virtual std::uint8_t VideoPayloadType() = 0;
};

class ISink {
public:
    virtual ~ISink() = default;
    virtual void Close() = 0;
    // False: the sink is not made.
    virtual bool Connect(const std::string& address) = 0;
    virtual void PutAPacket(const RtpPacket& packet) = 0;
    virtual void PutVPacket(const RtpPacket& packet) = 0;
    // True when the sink takes that codec.
    virtual bool SetACodec(const RemoteCodec& codec) = 0;
    // The source that receives this sink's audio as its far end.
    virtual void SetSource(std::shared_ptr<ISource> source) = 0;
    virtual bool SetVCodec(const RemoteCodec& codec) = 0;
};

// The address as logs and answers show it: without a login ("user:password@").
std::string ShownAddress(std::string_view address);

// A new, unconnected source, or none for an address whose scheme has no source.
std::shared_ptr<ISource> CreateSrcStream(std::string_view address);
// A new, unconnected sink, or none for an address whose scheme has no sink.
std::shared_ptr<ISink> CreateSinkStream(std::string_view address);

}  // namespace nv::system::webrtc::stream
