#pragma once
#include <optional>
#include <string_view>

namespace nv::system::webrtc::stream {

// The payload of an RTP packet in wire form (RFC 3550: CSRCs, extension and padding
// skipped); none for a packet that is not RTP version 2 or is cut short.
std::optional<std::string_view> RtpPayload(std::string_view wire);

}  // namespace nv::system::webrtc::stream
