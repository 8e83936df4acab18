#pragma once
// What the service reads from a browser's SDP offer, the check of the DTLS peer against
// the offer's fingerprint, and SDP texts fit for the log.
#include "common/utils/error.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::system::webrtc {

// a=fingerprint: the hash function's name in lower case and the certificate's digest.
struct Fingerprint {
    std::string algorithm;
    std::vector<std::uint8_t> digest;
};

// a=rtpmap of one payload type.
struct OfferCodec {
    std::string media;     // "audio", "video"
    std::string encoding;  // as the offer spells it: "opus", "H264", ...
    std::uint32_t clockRate = 0;
    std::uint16_t channels = 0;
    std::string fmtp = {};  // the a=fmtp parameters, e.g. "packetization-mode=1;profile-level-id=42e01f"
};

struct OfferInfo {
    Fingerprint fingerprint;
    std::map<std::uint8_t, OfferCodec> codecs;
};

// Fails for a text that is no SDP with media, and for an offer whose transport has no
// fingerprint of a hash function we know.
Result<OfferInfo> ReadOffer(const std::string& sdp);

// The payload type to send H.264 under: 127 where the offer maps it to H.264, else the
// offer's H.264 with packetization mode 1, profile 42e01f first; none without one.
std::optional<std::uint8_t> H264PayloadType(const OfferInfo& offer);

// True when the PEM certificate's DER digest under the fingerprint's hash is the
// fingerprint's digest.
bool CertificateMatches(std::string_view pem, const Fingerprint& fingerprint);

// The SDP without its a=ice-pwd lines.
std::string RedactSdp(std::string_view sdp);

}  // namespace nv::system::webrtc
