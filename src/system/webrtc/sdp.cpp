/*
 * Parses a browser's SDP offer into the fingerprint and codecs the peer needs, and offers helpers
 * that work on the result. ReadOffer takes the transport's fingerprint first, then collects codecs
 * for each media section from its rtpmap, fmtp and format entries. H264PayloadType picks from that
 * codec map, and CertificateMatches compares a certificate with that fingerprint once the
 * handshake has delivered one. RedactSdp works on plain text and needs no parsing. The functions
 * keep no state between calls.
 */
#include "system/webrtc/sdp.hpp"

#include "common/utils/deleter.hpp"
#include "common/utils/text.hpp"

#include <gst/sdp/sdp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>

namespace nv::system::webrtc {
namespace {

using common::utils::Deleter;
using SdpPtr = std::unique_ptr<GstSDPMessage, Deleter<gst_sdp_message_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

// Expects a lower-case name. An unknown one gives null, which both callers treat as a failure.
const EVP_MD* hashNamed(std::string_view algorithm) {
    static const std::pair<std::string_view, const EVP_MD* (*)()> kHashes[] = {
        {"sha-1", EVP_sha1}, {"sha-224", EVP_sha224}, {"sha-256", EVP_sha256},
        {"sha-384", EVP_sha384}, {"sha-512", EVP_sha512},
    };
    for (const auto& [name, md] : kHashes)
        if (name == algorithm) return md();
    return nullptr;
}

// "sha-256 AB:CD:..." with the digest as long as the hash function's.
std::optional<Fingerprint> parseFingerprint(std::string_view value) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // The algorithm is stored in lower case, the form hashNamed needs, here and later in
    // CertificateMatches.
    Fingerprint fp{common::utils::ToLowerAscii(value.substr(0, space)), {}};
    const EVP_MD* md = hashNamed(fp.algorithm);
    if (!md) return std::nullopt;
    std::string_view hex = value.substr(space + 1);
    while (!hex.empty()) {
        std::uint8_t byte = 0;
        // Reads at most two digits and insists on both, so "A:" is rejected where "0A:" gives 10.
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + std::min<std::size_t>(2, hex.size()), byte, 16);
        if (ec != std::errc() || end != hex.data() + 2) return std::nullopt;
        fp.digest.push_back(byte);
        hex.remove_prefix(2);
        if (!hex.empty()) {
            if (hex.front() != ':') return std::nullopt;
            hex.remove_prefix(1);
        }
    }
    // "sha-256 AB:CD" parses to two bytes but is refused here, since SHA-256 needs 32.
    if (fp.digest.size() != static_cast<std::size_t>(EVP_MD_get_size(md))) return std::nullopt;
    return fp;
}

// With one bundled transport, the first media section's fingerprint (or the session's)
// names the peer.
std::optional<Fingerprint> transportFingerprint(const GstSDPMessage* sdp) {
    // The caller must have checked that there is at least one media section. The session's value
    // is used only when the section has none, not when the section's cannot be parsed.
    const char* value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, 0), "fingerprint");
    if (!value) value = gst_sdp_message_get_attribute_val(sdp, "fingerprint");
    return value ? parseFingerprint(value) : std::nullopt;
}

// "111 opus/48000/2"
void readRtpmap(std::string_view media, std::string_view value, std::map<std::uint8_t, OfferCodec>& codecs) {
    unsigned pt = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pt);
    // RTP payload types have seven bits, hence the limit of 127. The number must be followed by a
    // space and more text, or the line is ignored.
    if (ec != std::errc() || pt > 127 || end == value.data() + value.size() || *end != ' ') return;
    std::string_view rest(end + 1, value.data() + value.size() - end - 1);
    OfferCodec codec{std::string(media), {}, 0, 0};
    const auto slash = rest.find('/');
    codec.encoding = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) {
        rest.remove_prefix(slash + 1);
        const auto next = rest.find('/');
        // In "opus/48000/2" the first slash is at 4, leaving "48000/2"; the next one is at 5, so
        // the clock rate is 48000 and the channels 2. A part that is missing or not a number stays
        // 0.
        std::from_chars(rest.data(), rest.data() + rest.substr(0, next).size(), codec.clockRate);
        if (next != std::string_view::npos)
            std::from_chars(rest.data() + next + 1, rest.data() + rest.size(), codec.channels);
    }
    // When a section maps one payload type twice, the first mapping stays.
    codecs.emplace(static_cast<std::uint8_t>(pt), std::move(codec));
}

// "102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"
void readFmtp(std::string_view value, std::map<std::uint8_t, OfferCodec>& codecs) {
    unsigned pt = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pt);
    if (ec != std::errc() || pt > 127 || end == value.data() + value.size() || *end != ' ') return;
    // Parameters for a payload type without an rtpmap are dropped, so the rtpmap lines must have
    // been read before.
    auto it = codecs.find(static_cast<std::uint8_t>(pt));
    if (it != codecs.end()) it->second.fmtp = std::string(end + 1, value.data() + value.size());
}

// Compares whole items between semicolons, so "packetization-mode=1" does not match
// "packetization-mode=10". Only the fmtp side is lowered; the parameter has to be passed in lower
// case.
bool hasParameter(std::string_view fmtp, std::string_view parameter) {
    while (!fmtp.empty()) {
        const auto semicolon = fmtp.find(';');
        auto item = fmtp.substr(0, semicolon);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        if (common::utils::ToLowerAscii(item) == parameter) return true;
        if (semicolon == std::string_view::npos) break;
        fmtp.remove_prefix(semicolon + 1);
    }
    return false;
}

bool isH264(const OfferCodec& codec) { return common::utils::ToLowerAscii(codec.encoding) == "h264"; }

}  // namespace

std::optional<std::uint8_t> H264PayloadType(const OfferInfo& offer) {
    constexpr std::uint8_t kPreferred = 127;
    // This number wins whenever it is H.264, without a look at its parameters.
    if (auto it = offer.codecs.find(kPreferred); it != offer.codecs.end() && isH264(it->second)) return kPreferred;
    std::optional<std::uint8_t> chosen;
    // Among H.264 types of the same kind, the lowest number.
    for (const auto& [pt, codec] : offer.codecs) {
        if (!isH264(codec) || !hasParameter(codec.fmtp, "packetization-mode=1")) continue;
        // The map runs in ascending order, so the first hit is the lowest. If 102 has another
        // profile and 108 has 42e01f, both in mode 1, chosen becomes 102 but 108 is returned;
        // without 108 the result is 102.
        if (hasParameter(codec.fmtp, "profile-level-id=42e01f")) return pt;
        if (!chosen) chosen = pt;
    }
    return chosen;
}

Result<OfferInfo> ReadOffer(const std::string& text) {
    GstSDPMessage* raw = nullptr;
    const GstSDPResult parsed = text.empty() ? GST_SDP_EINVAL : gst_sdp_message_new_from_text(text.c_str(), &raw);
    // The message is made before it is parsed and left to the caller even when parsing fails.
    SdpPtr sdp(raw);
    if (parsed != GST_SDP_OK) return Fail("unreadable SDP");
    const char* version = gst_sdp_message_get_version(sdp.get());
    if (!version || std::string_view(version) != "0" || gst_sdp_message_medias_len(sdp.get()) == 0)
        return Fail("SDP without media");
    OfferInfo info;
    auto fp = transportFingerprint(sdp.get());
    if (!fp) return Fail("SDP without a usable a=fingerprint");
    info.fingerprint = std::move(*fp);
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp.get()); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp.get(), m);
        const char* kind = gst_sdp_media_get_media(media);
        std::map<std::uint8_t, OfferCodec> mapped;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (attr->key && attr->value && std::string_view(attr->key) == "rtpmap")
                readRtpmap(kind ? kind : "", attr->value, mapped);
        }
        // A second pass, because an fmtp line may stand before the rtpmap it refers to.
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (attr->key && attr->value && std::string_view(attr->key) == "fmtp") readFmtp(attr->value, mapped);
        }
        // A payload type counts only where the media line offers it.
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            // A format that is not a number, as on a data channel line, reads as 0 and matches
            // only if this section maps payload type 0. Across sections, the first codec under a
            // number is kept.
            auto it = mapped.find(static_cast<std::uint8_t>(std::atoi(gst_sdp_media_get_format(media, f))));
            if (it != mapped.end()) info.codecs.insert(*it);
        }
    }
    return info;
}

bool CertificateMatches(std::string_view pem, const Fingerprint& fingerprint) {
    const EVP_MD* md = hashNamed(fingerprint.algorithm);
    if (!md || pem.empty()) return false;
    // The BIO reads the caller's memory in place, with an explicit length, so the text needs no
    // terminating zero but must outlive it.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return false;
    // Takes the first certificate in the text; anything after it is not looked at.
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert.get(), md, digest, &len) != 1) return false;
    // Comparing vectors also compares lengths, so a digest of another size does not match.
    return std::vector<std::uint8_t>(digest, digest + len) == fingerprint.digest;
}

std::string RedactSdp(std::string_view sdp) {
    std::string out;
    out.reserve(sdp.size());
    while (!sdp.empty()) {
        const auto eol = sdp.find('\n');
        // The line keeps its newline, so the remaining lines are copied byte for byte. It holds at
        // least one character, even for a last line without a newline, so the loop always moves
        // on.
        const auto line = sdp.substr(0, eol == std::string_view::npos ? sdp.size() : eol + 1);
        if (!line.starts_with("a=ice-pwd:")) out += line;
        sdp.remove_prefix(line.size());
    }
    return out;
}

}  // namespace nv::system::webrtc
