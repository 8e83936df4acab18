#pragma once
// Offers as a browser writes them, for requests that no browser answers.
#include "common/utils/utils.hpp"

#include <string>

namespace nv::system::webrtc::testing {

struct OfferParts {
    std::string audioPayloads = "111 0";
    bool video = false;  // an H264 video section under payload type 127
    std::string fingerprint =
        "a=fingerprint:sha-256 "
        "9A:7B:1C:2D:3E:4F:50:61:72:83:94:A5:B6:C7:D8:E9:FA:0B:1C:2D:3E:4F:50:61:72:83:94:A5:B6:C7:D8:E9\r\n";
};

inline std::string OfferSdp(const OfferParts& p = {}) {
    std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    sdp += p.video ? "a=group:BUNDLE 0 1\r\n" : "a=group:BUNDLE 0\r\n";
    auto section = [&](const std::string& mline, const std::string& mid, const std::string& rtpmaps) {
        sdp += mline + "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n";
        sdp += "a=ice-ufrag:qI8e\r\na=ice-pwd:Ug8fmGm3xeb5ys2QC3m6ZfAr\r\n" + p.fingerprint;
        sdp += "a=setup:actpass\r\na=mid:" + mid + "\r\na=sendrecv\r\na=rtcp-mux\r\n" + rtpmaps;
    };
    // Every audio payload type this helper knows is mapped; the media line says which count.
    section("m=audio 9 UDP/TLS/RTP/SAVPF " + p.audioPayloads, "0",
            "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n"
            "a=rtpmap:109 opus/48000/2\r\na=rtpmap:8 PCMA/8000\r\n");
    if (p.video)
        section("m=video 9 UDP/TLS/RTP/SAVPF 127", "1",
                "a=rtpmap:127 H264/90000\r\na=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;"
                "profile-level-id=42e01f\r\n");
    return sdp;
}

inline std::string Offer(const OfferParts& p = {}) { return common::utils::Base64Encode(OfferSdp(p)); }

}  // namespace nv::system::webrtc::testing
