/*
 * Puts together SDP offers from a few replaceable parts, as plain text or in the Base64 form a
 * request carries. The defaults give one audio section offering Opus and PCMU; a video section is
 * added on demand with either codec numbering. All sections of an offer share the same ICE
 * credentials and fingerprint.
 */
#pragma once
// Offers as a browser writes them, for requests that no browser answers.
#include "common/utils/utils.hpp"

#include <string>
#include <utility>

namespace nv::system::webrtc::testing {

// A video section's payload types and their a=rtpmap and a=fmtp lines.
struct VideoCodecs {
    // Space-separated, as it ends the media line; each number needs its a=rtpmap line in maps.
    std::string payloads;
    std::string maps;
};

inline const VideoCodecs kH264At127{
    "127", "a=rtpmap:127 H264/90000\r\na=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;"
           "profile-level-id=42e01f\r\n"};

// Chromium's H.264 numbering: nothing at 127, VP8 first.
inline VideoCodecs ChromiumVideo() {
    VideoCodecs v{"96 102 104 108 114 116 39 41 43", "a=rtpmap:96 VP8/90000\r\n"};
    const std::pair<const char*, const char*> h264[] = {
        {"102", "packetization-mode=1;profile-level-id=42001f"},
        {"104", "packetization-mode=0;profile-level-id=42001f"},
        {"108", "packetization-mode=1;profile-level-id=42e01f"},
        {"114", "packetization-mode=0;profile-level-id=42e01f"},
        {"116", "packetization-mode=1;profile-level-id=4d001f"},
        {"39", "packetization-mode=0;profile-level-id=4d001f"},
        {"41", "packetization-mode=1;profile-level-id=f4001f"},
        {"43", "packetization-mode=0;profile-level-id=f4001f"},
    };
    // Each pair adds two lines: 102 gives "a=rtpmap:102 H264/90000" and an a=fmtp:102 line that
    // ends with its mode and profile.
    for (const auto& [pt, fmtp] : h264)
        v.maps += std::string("a=rtpmap:") + pt + " H264/90000\r\na=fmtp:" + pt + " level-asymmetry-allowed=1;" + fmtp +
                  "\r\n";
    return v;
}

struct OfferParts {
    std::string audioPayloads = "111 0";
    bool video = false;  // a video section with videoCodecs
    VideoCodecs videoCodecs = kH264At127;
    // Carries its own line end, because a=setup is appended right after it; a replacement must do
    // the same.
    std::string fingerprint =
        "a=fingerprint:sha-256 "
        "9A:7B:1C:2D:3E:4F:50:61:72:83:94:A5:B6:C7:D8:E9:FA:0B:1C:2D:3E:4F:50:61:72:83:94:A5:B6:C7:D8:E9\r\n";
};

inline std::string OfferSdp(const OfferParts& p = {}) {
    std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    // The group names the mids given to the sections below, "0" for audio and "1" for video, and
    // has to change with them.
    sdp += p.video ? "a=group:BUNDLE 0 1\r\n" : "a=group:BUNDLE 0\r\n";
    // Appends straight to sdp, so the order of the calls is the order of the media lines.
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
        section("m=video 9 UDP/TLS/RTP/SAVPF " + p.videoCodecs.payloads, "1", p.videoCodecs.maps);
    return sdp;
}

inline std::string Offer(const OfferParts& p = {}) { return common::utils::Base64Encode(OfferSdp(p)); }

}  // namespace nv::system::webrtc::testing
