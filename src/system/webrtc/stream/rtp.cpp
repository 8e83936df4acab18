/*
 * Finds where the payload starts and ends from the header's flags and lengths, and returns a view
 * into the caller's buffer, which must outlive it.
 */
#include "system/webrtc/stream/rtp.hpp"

#include <cstddef>
#include <cstdint>

namespace nv::system::webrtc::stream {

std::optional<std::string_view> RtpPayload(std::string_view wire) {
    constexpr std::size_t kFixedHeader = 12;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(wire[i]); };
    if (wire.size() < kFixedHeader || (byte(0) >> 6) != 2) return std::nullopt;
    std::size_t at = kFixedHeader + 4u * (byte(0) & 0x0f);
    if (byte(0) & 0x10) {
        if (wire.size() < at + 4) return std::nullopt;
        // The length counts 32-bit words after the 4-byte extension header: a length of 2 skips 12
        // bytes.
        at += 4 + 4u * ((std::size_t{byte(at + 2)} << 8) | byte(at + 3));
    }
    std::size_t end = wire.size();
    if (byte(0) & 0x20) {
        if (end == 0) return std::nullopt;
        const std::size_t padding = byte(end - 1);
        // The padding count includes its own byte, so zero is malformed.
        if (padding == 0 || padding > end) return std::nullopt;
        end -= padding;
    }
    if (at > end) return std::nullopt;
    return wire.substr(at, end - at);
}

}  // namespace nv::system::webrtc::stream
