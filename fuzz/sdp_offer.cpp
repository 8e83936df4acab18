// Browsers' SDP offers: what the service reads of them, the H.264 payload type it
// picks, and the redaction for the log, which leaves no a=ice-pwd line.
#include "fuzz.hpp"
#include "system/webrtc/sdp.hpp"

namespace webrtc = nv::system::webrtc;
using nv::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = nv::fuzz::Text(data, size);
    if (const auto offer = webrtc::ReadOffer(std::string(text))) {
        const auto pt = webrtc::H264PayloadType(*offer);
        Check(!pt || offer->codecs.contains(*pt), "the H.264 payload type is one the offer maps");
    }
    const std::string shown = webrtc::RedactSdp(text);
    Check(!shown.starts_with("a=ice-pwd:") && shown.find("\na=ice-pwd:") == std::string::npos,
          "the redacted SDP has no ICE password");
    return 0;
}
