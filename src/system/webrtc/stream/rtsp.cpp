/*
 * Plays an RTSP camera as H.264 video with optional G.711 audio. Connect dials, starts play and
 * keeps the stream list, the parameter sets and the chosen audio stream; GetPackage then reads
 * packets until one makes a sample, and video rewrites frames into a byte stream. The connected
 * flag tells AudioPayloadType that a Connect has ended, well or not, so that it can read the
 * stream list.
 */
#include "system/webrtc/stream/rtsp.hpp"

#include "system/webrtc/stream/stream_internal.hpp"

#include <thread>

namespace nv::system::webrtc::stream {
namespace {

using namespace std::chrono_literals;

constexpr RtspTimeouts kTimeouts{.dial = 2s, .request = 10s, .rtp = 10s};
// Twenty waits of 50 ms let AudioPayloadType wait about 1 s for a Connect to end.
constexpr int kCodecWaits = 20;
constexpr auto kCodecWait = 50ms;
constexpr std::uint8_t kAlaw = 8, kUlaw = 0;
constexpr std::size_t kNalLength = 4;
constexpr std::uint8_t kStartCode[] = {0, 0, 1};
constexpr std::uint8_t kAccessUnitDelimiter = 9;
constexpr std::uint32_t kTicksPerMs = 90;

// G.711 has fixed RTP payload numbers, so the encoding's name is enough to choose one.
std::optional<std::uint8_t> g711PayloadType(const RtspStream& stream) {
    if (stream.encoding == "PCMA") return kAlaw;
    if (stream.encoding == "PCMU") return kUlaw;
    return std::nullopt;
}

// Clears the flag while Connect runs and sets it however Connect returns.
struct ConnectingMark {
    explicit ConnectingMark(std::atomic<bool>& flag) : flag_(flag) { flag_ = false; }
    ~ConnectingMark() { flag_ = true; }
    ConnectingMark(const ConnectingMark&) = delete;
    ConnectingMark& operator=(const ConnectingMark&) = delete;
    std::atomic<bool>& flag_;
};

// The streams once the camera plays; none, logged, for a camera we cannot serve.
std::optional<std::vector<RtspStream>> servableStreams(RtspClient& client, const std::string& address,
                                                       const CameraAddress& camera) {
    // Play comes first, as the stream list is read only once it has succeeded.
    if (auto played = client.Play(); !played) {
        logger()->error("[RTC:rtsp] get rtsp codec failed: {}", HideLogin(played.error().msg, address, camera));
        return std::nullopt;
    }
    const auto& streams = client.Streams();
    if (streams.empty()) {
        logger()->error("[RTC:rtsp] rtsp codec is nil");
        return std::nullopt;
    }
    // The first stream has to be the video: Connect takes the parameter sets from it, and
    // GetPackage treats stream 0 as video.
    if (streams.front().encoding != "H264") {
        logger()->error("[RTC:rtsp] get rtsp codec type is invalid, type:{}, type str:{}", streams.front().payloadType,
                        streams.front().encoding);
        return std::nullopt;
    }
    return streams;
}

}  // namespace

bool sRtsp::Connect(const std::string& address) {
    const auto camera = SplitCameraAddress(address);
    const std::string shown = ShownAddress(address);
    logger()->debug("[RTC:rtsp] Connect to {}", shown);
    // Made before the lock is taken, so it is destroyed after the lock is released: whoever sees
    // the flag set finds this Connect's work done.
    ConnectingMark mark(connected);
    if (!camera) {
        logger()->error("[RTC:rtsp] bad address {}", shown);
        return false;
    }
    auto client = RtspClient::Dial(*camera, kTimeouts);
    if (!client) {
        logger()->error("[RTC:rtsp] dial failed: {}", HideLogin(client.error().msg, address, *camera));
        return false;
    }
    // Describe, setup and play under the lock: AudioPayloadType, past its wait, reads
    // the streams of this connect rather than none.
    std::scoped_lock lk(mu);
    Session = std::move(*client);
    auto streams = servableStreams(*Session, address, *camera);
    if (!streams) {
        Session.reset();
        return false;
    }
    Codecs = std::move(*streams);
    // Kept apart from the stream list because video puts them before each key frame, so that a
    // viewer who joins late can start decoding there.
    sps = Codecs.front().sps;
    pps = Codecs.front().pps;
    // Zero stands for no audio, which works because stream 0 is the video. The search starts at 1
    // and stops at the first G.711 stream.
    audioStream = 0;
    Vpre.reset();
    for (std::size_t i = 1; i < Codecs.size() && audioStream == 0; ++i)
        if (g711PayloadType(Codecs[i])) audioStream = i;
    return true;
}

std::uint8_t sRtsp::AudioPayloadType() {
    // If the wait runs out while Connect still holds the lock, the next line waits for it to
    // finish. With no G.711 stream known the answer is kNoAudio.
    for (int i = 0; i < kCodecWaits && !connected; ++i) std::this_thread::sleep_for(kCodecWait);
    std::scoped_lock lk(mu);
    for (const auto& codec : Codecs) {
        logger()->debug("Codecs.Type {}", codec.encoding);
        if (auto pt = g711PayloadType(codec)) return *pt;
    }
    return kNoAudio;
}

std::uint8_t sRtsp::VideoPayloadType() { return kCameraVideoPayloadType; }

std::optional<Package> sRtsp::GetPackage() {
    RtspClient* session = nullptr;
    {
        std::scoped_lock lk(mu);
        session = Session.get();
    }
    if (!session) return std::nullopt;
    // Packets that make no sample (a stream we do not play, an empty frame) are skipped.
    for (;;) {
        auto packet = session->ReadPacket();
        if (!packet) {
            logger()->error("[RTC:rtsp] read packet failed: {}", packet.error().msg);
            return std::nullopt;
        }
        if (packet->stream == 0) {
            if (auto sample = video(std::move(*packet))) return sample;
        } else if (audioStream != 0 && packet->stream == audioStream) {
            // G.711 has one byte per sample, so the size is the duration in 8 kHz ticks: 160 bytes
            // last 20 ms.
            const auto duration = static_cast<std::uint32_t>(packet->data.size());
            return Package{{std::move(packet->data), duration}, false};
        }
    }
}

std::optional<Package> sRtsp::video(RtspPacket packet) {
    std::vector<std::uint8_t> data;
    const auto startCode = [&data] { data.insert(data.end(), std::begin(kStartCode), std::end(kStartCode)); };
    if (packet.keyFrame) {
        // An empty set is left out rather than sent as a bare start code.
        std::scoped_lock lk(mu);
        for (const auto* set : {&sps, &pps}) {
            if (set->empty()) continue;
            startCode();
            data.insert(data.end(), set->begin(), set->end());
        }
    }
    // The frame's NAL units, each after a start code in place of its length: the
    // packetiser reads a byte stream. An access unit delimiter tells it nothing.
    for (std::size_t at = 0; at + kNalLength <= packet.data.size();) {
        std::size_t length = 0;
        // The length is four bytes, high byte first: 0, 0, 1, 4 is 260.
        for (std::size_t i = 0; i < kNalLength; ++i) length = (length << 8) | packet.data[at + i];
        at += kNalLength;
        // A zero length or one past the end stops the walk, and the units before it are kept.
        // Comparing with what remains, rather than adding to the position, cannot overflow.
        if (length == 0 || length > packet.data.size() - at) break;
        // The low five bits of a unit's first byte are its type: 0x65 is type 5, a key frame
        // slice, and 0x09 is a delimiter.
        if ((packet.data[at] & 0x1F) != kAccessUnitDelimiter) {
            startCode();
            data.insert(data.end(), packet.data.begin() + std::ptrdiff_t(at),
                        packet.data.begin() + std::ptrdiff_t(at + length));
        }
        at += length;
    }
    // Returning before the time is stored lets the next sample's duration cover the skipped frame
    // as well.
    if (data.empty()) return std::nullopt;
    // The first packet of each connection lasts 0.
    std::uint32_t duration = 0;
    // Whole milliseconds times 90 give 90 kHz ticks: 40 ms is 3600. A time that stands still or
    // goes back gives 0 instead of a wrapped, huge value.
    if (Vpre && packet.time > *Vpre)
        duration = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(packet.time - *Vpre).count() * kTicksPerMs);
    Vpre = packet.time;
    return Package{{std::move(data), duration}, true};
}

void sRtsp::Close() {
    std::unique_ptr<RtspClient> session;
    {
        std::scoped_lock lk(mu);
        session = std::move(Session);
    }
}

// Audio from the viewer is dropped, as this source sends nothing back to the camera.
void sRtsp::PutAFarendPacket(std::span<const std::int16_t>) {}

}  // namespace nv::system::webrtc::stream
