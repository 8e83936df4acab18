#pragma once
// The broadcast frame on UDP, the two process-wide sending sockets shared by every task
// (told apart by the destination port) and the area probe.
#include "common/json/fields.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace nv::task {

inline constexpr std::uint8_t kPacketFlag = 0xD5;
inline constexpr std::uint8_t kPacketControl = 0;
inline constexpr std::uint8_t kPacketSample = 1;
inline constexpr std::size_t kPacketHeader = 4;
// The largest UDP payload of an IPv4 datagram: a frame is never split over two.
inline constexpr std::size_t kMaxDatagram = 65507;
inline constexpr std::size_t kMaxPayload = kMaxDatagram - kPacketHeader;

// One frame: flag, 16-bit big-endian payload length, kind, payload.
struct packet {
    std::uint8_t Flag = kPacketFlag;
    std::uint16_t Length = 0;
    std::uint8_t Type = kPacketControl;
    std::span<const std::uint8_t> payload;  // borrowed

    // The wire form: the header and one copy of the payload, into `out`, whose storage
    // is reused.
    void serialize(std::vector<std::uint8_t>& out) const;
    // The header alone, for a payload that already sits behind it.
    std::array<std::uint8_t, kPacketHeader> header() const;
};
// Nothing when the payload does not fit one frame in one datagram.
std::optional<packet> newPacket(std::uint8_t type, std::span<const std::uint8_t> payload);

// The state announcement inside the audio stream (kind 0).
struct controlPacket {
    std::string State;
    std::string MediaName;
    std::string MediaType;
};
constexpr auto NvFields(std::type_identity<controlPacket>) {
    using common::json::Field;
    return std::tuple{Field("state", &controlPacket::State), Field("mediaName", &controlPacket::MediaName),
                      Field("mediaType", &controlPacket::MediaType)};
}

// An IPv4 address: the devices' networks and the broadcast group are IPv4.
class IpAddr {
public:
    IpAddr() = default;
    // Dotted-quad text only.
    static std::optional<IpAddr> Parse(std::string_view text);
    std::string String() const;
    std::uint32_t NetworkOrder() const { return be_; }
    bool operator==(const IpAddr&) const = default;

private:
    std::uint32_t be_ = 0;
};

inline constexpr const char* kMcastGroup = "231.10.5.84";
inline constexpr int kMcastSrcPort = 28926;
inline constexpr int kUcastSrcPort = 28927;
inline constexpr int kAreaProbePort = 19528;
const IpAddr& mcastGroupAddr();

// Sends one datagram from local port 28926 (multicast) or 28927 (unicast). A failed send
// is logged and dropped; the socket is then opened anew for the next one.
void sendMulticastPkt(std::span<const std::uint8_t> datagram, const IpAddr& dst, int port);
void sendUnicastPkt(std::span<const std::uint8_t> datagram, const IpAddr& dst, int port);

// Starts the area probe routine mcastAreaDiscovery, once per process: every 10 s the
// 7-byte probe to the group at port 19528.
void startAreaProbe();

}  // namespace nv::task
