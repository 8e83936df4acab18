// Reading offers, the DTLS peer against the offer's fingerprint, and SDP fit for the log.
#include "certificate.hpp"
#include "offers.hpp"
#include "system/webrtc/sdp.hpp"

#include <gtest/gtest.h>

namespace nv::system::webrtc::testing {
namespace {

// Checks what ReadOffer takes from SDP text: one fingerprint, as algorithm name and digest bytes,
// and the codecs by payload type. H264PayloadType then picks the number for outgoing video from
// that result, and CertificateMatches compares such a fingerprint with a PEM certificate.
// RedactSdp is checked by itself on the same kind of offer. The offers are built from parts, and a
// fingerprint line handed in must bring its own CRLF, while an empty one leaves the line out.
std::string withFingerprint(const std::string& line) { return OfferSdp({.fingerprint = line}); }

TEST(Offer, WhatIsNoUsableOfferIsRefused) {
    const std::string noFingerprint = withFingerprint("");
    // The third text needs its explicit length of 6, since a plain C string would stop at the
    // leading NUL and repeat the empty case. The md5 line is well formed with 16 bytes, so it is
    // the algorithm that is refused. The next has 3 bytes where sha-256 needs 32; the one after
    // has all 32 but no colons between the first ten; the last has no digest at all.
    const std::string cases[] = {
        "",
        "hello",
        std::string("\0v=0\r\n", 6),  // empty as C text: the parser refuses it after making a message
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n",  // no media
        noFingerprint,
        withFingerprint("a=fingerprint:md5 9A:7B:1C:2D:3E:4F:50:61:72:83:94:A5:B6:C7:D8:E9\r\n"),
        withFingerprint("a=fingerprint:sha-256 9A:7B:1C\r\n"),
        withFingerprint("a=fingerprint:sha-256 "
                        "9A7B1C2D3E4F50617283:94:A5:B6:C7:D8:E9:FA:0B:1C:2D:3E:4F:50:61:72:83:94:A5:B6:C7:D8:E9\r\n"),
        withFingerprint("a=fingerprint:sha-256\r\n"),
    };
    for (const auto& sdp : cases) EXPECT_FALSE(ReadOffer(sdp)) << sdp;
}

TEST(Offer, TheTransportFingerprintAndEveryRtpmapAreRead) {
    auto info = ReadOffer(OfferSdp({.video = true}));
    ASSERT_TRUE(info) << info.error().msg;
    EXPECT_EQ(info->fingerprint.algorithm, "sha-256");
    // SHA-256 gives 32 bytes. The first and last values show that the hex pairs were turned into
    // bytes and kept in order.
    ASSERT_EQ(info->fingerprint.digest.size(), 32u);
    EXPECT_EQ(info->fingerprint.digest.front(), 0x9A);
    EXPECT_EQ(info->fingerprint.digest.back(), 0xE9);
    struct Want {
        std::uint8_t pt;
        const char* media;
        const char* encoding;
        std::uint32_t clock;
        std::uint16_t channels;
    };
    // PCMU and H264 come out with 0 channels, so code that needs a count must be ready for 0 and
    // not expect 1 for mono.
    for (const Want& w : {Want{111, "audio", "opus", 48000, 2}, Want{0, "audio", "PCMU", 8000, 0},
                          Want{127, "video", "H264", 90000, 0}}) {
        SCOPED_TRACE(int(w.pt));
        // Stops the test before at(), which would throw for a missing payload type.
        ASSERT_TRUE(info->codecs.contains(w.pt));
        const auto& c = info->codecs.at(w.pt);
        EXPECT_EQ(c.media, w.media);
        EXPECT_EQ(c.encoding, w.encoding);
        EXPECT_EQ(c.clockRate, w.clock);
        EXPECT_EQ(c.channels, w.channels);
    }
    // Mapped, but not offered on the media line.
    EXPECT_FALSE(info->codecs.contains(109));
    EXPECT_FALSE(info->codecs.contains(8));
}

TEST(Offer, ASessionLevelFingerprintServesEveryMedium) {
    const std::string line =
        "a=fingerprint:SHA-256 9A:7B:1C:2D:3E:4F:50:61:72:83:94:A5:B6:C7:D8:E9:FA:0B:1C:2D:3E:4F:50:61:72:83:94:A5:"
        "B6:C7:D8:E9\r\n";
    std::string sdp = withFingerprint("");
    // The a=group line belongs to the session part, ahead of the first media line, so a
    // fingerprint put before it holds for the whole session.
    sdp.insert(sdp.find("a=group"), line);
    auto info = ReadOffer(sdp);
    ASSERT_TRUE(info) << info.error().msg;
    // The line says SHA-256 in capitals; the name is kept in lower case, so later comparisons need
    // only one spelling.
    EXPECT_EQ(info->fingerprint.algorithm, "sha-256");
}

TEST(Offer, H264GoesOutUnder127OrTheOffersNumberForPacketizationMode1) {
    struct Case {
        const char* name;
        VideoCodecs codecs;
        std::optional<std::uint8_t> pt;
    };
    // 127 wins if it is H.264; otherwise an H.264 number with packetization-mode=1 is taken, or
    // none. In the third case 100 is passed over for its mode 0, and 101 is chosen although its
    // name is written h264 and the mode follows another parameter. In the fourth 127 is VP8, so
    // 100 is taken.
    const Case cases[] = {
        {"127 is H.264", kH264At127, 127},
        {"Chromium's numbers, 42e01f first", ChromiumVideo(), 108},
        {"packetization mode 1 of another profile", {"100 101", "a=rtpmap:100 H264/90000\r\na=fmtp:100 "
                                                                "packetization-mode=0\r\na=rtpmap:101 h264/90000\r\n"
                                                                "a=fmtp:101 profile-level-id=4d001f; packetization-mode=1\r\n"},
         101},
        {"127 is not H.264", {"127 100", "a=rtpmap:127 VP8/90000\r\na=rtpmap:100 H264/90000\r\na=fmtp:100 "
                                         "packetization-mode=1\r\n"},
         100},
        {"only packetization mode 0", {"100", "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=0\r\n"},
         std::nullopt},
        {"no H.264", {"96", "a=rtpmap:96 VP8/90000\r\n"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = ReadOffer(OfferSdp({.video = true, .videoCodecs = c.codecs}));
        // An offer without usable H.264 still reads well; only the payload type is then empty.
        ASSERT_TRUE(info) << info.error().msg;
        EXPECT_EQ(H264PayloadType(*info), c.pt);
    }
}

TEST(Fingerprint, OnlyTheOffersCertificateMatches) {
    const Certificate peer, other;
    EXPECT_TRUE(CertificateMatches(peer.pem, {"sha-256", peer.sha256}));
    EXPECT_TRUE(CertificateMatches(peer.pem, {"sha-1", peer.sha1}));
    EXPECT_FALSE(CertificateMatches(other.pem, {"sha-256", peer.sha256}));
    auto flipped = peer.sha256;
    // One changed bit in the sixth byte must be enough to fail the match.
    flipped[5] ^= 1;
    EXPECT_FALSE(CertificateMatches(peer.pem, {"sha-256", flipped}));
    // The algorithm decides which digest is computed: a SHA-1 digest has 20 bytes and cannot equal
    // these 32.
    EXPECT_FALSE(CertificateMatches(peer.pem, {"sha-1", peer.sha256}));
    EXPECT_FALSE(CertificateMatches("", {"sha-256", peer.sha256}));
    // PEM framing around something that is no certificate must give false, as the empty text does.
    EXPECT_FALSE(CertificateMatches("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                                    {"sha-256", peer.sha256}));
}

TEST(Sdp, LogsLeaveOutTheIcePassword) {
    const std::string sdp = OfferSdp();
    const std::string logged = RedactSdp(sdp);
    EXPECT_EQ(logged.find("ice-pwd"), std::string::npos);
    EXPECT_EQ(logged.find("Ug8fmGm3xeb5ys2QC3m6ZfAr"), std::string::npos);
    EXPECT_NE(logged.find("a=ice-ufrag:qI8e\r\n"), std::string::npos);
    // The length drops by exactly one line with its CRLF, so the rest of the SDP is kept and no
    // blank line is left behind.
    EXPECT_EQ(logged.size(), sdp.size() - std::string("a=ice-pwd:Ug8fmGm3xeb5ys2QC3m6ZfAr\r\n").size());
}

}  // namespace
}  // namespace nv::system::webrtc::testing
