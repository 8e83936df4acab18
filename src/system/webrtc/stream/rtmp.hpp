#pragma once
// The RTMP camera source "rtmp://host[:port]/app/stream": the H.264 video of an FLV
// stream. The first failure is kept: the endpoint then refuses to connect again, and
// the next viewer gets a new one. A dropped connection is a failure at once.
#include "common/gst/gst.hpp"
#include "common/utils/error.hpp"
#include "system/webrtc/stream/stream.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace nv::system::webrtc::stream {

// A new endpoint, or none for an address that Connect would refuse: a request for it is
// answered with an error at once rather than with a stream that never comes.
std::shared_ptr<ISource> NewRtmpSource(std::string_view address);

class sRtmp : public ISource {
public:
    std::uint8_t AudioPayloadType() override;
    void Close() override;
    // Refuses an address with white space or control characters, which no RTMP address
    // holds.
    bool Connect(const std::string& address) override;
    // H.264 byte stream with its parameter sets before every key frame; none, and the
    // endpoint failed, when the connection dropped or no frame came for 10 s.
    std::optional<Package> GetPackage() override;
    void PutAFarendPacket(std::span<const std::int16_t> samples) override;
    std::uint8_t VideoPayloadType() override;

private:
    Status build(const std::string& address);
    void fail(const std::string& text);

    common::gst::Pipeline pipeline;
    common::gst::Element demux;  // its handle keeps the pad-added handler connected
    std::optional<Error> err;
    std::optional<std::uint64_t> lastPts;
};

}  // namespace nv::system::webrtc::stream
