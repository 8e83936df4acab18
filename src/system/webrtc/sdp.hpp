#pragma once
// What the service reads from a browser's SDP offer, the check of the DTLS peer against
// the offer's fingerprint, and SDP texts fit for the log.
#include "common/utils/error.hpp"

#include <cstdint>
#include <map>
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
};

struct OfferInfo {
    Fingerprint fingerprint;
    std::map<std::uint8_t, OfferCodec> codecs;
};

// Fails for a text that is no SDP with media, and for an offer whose transport has no
// fingerprint of a hash function we know.
Result<OfferInfo> ReadOffer(const std::string& sdp);

// True when the PEM certificate's DER digest under the fingerprint's hash is the
// fingerprint's digest.
bool CertificateMatches(std::string_view pem, const Fingerprint& fingerprint);

// The SDP without its a=ice-pwd lines.
std::string RedactSdp(std::string_view sdp);

}  // namespace nv::system::webrtc
