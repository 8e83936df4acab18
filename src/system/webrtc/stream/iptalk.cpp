/*
 * Bridges a raw PCM device and Opus in both directions. GetPackage reads 10 ms from the link,
 * passes it through the audio engine and encodes it; on the other side PutAPacket decodes an RTP
 * packet, amplifies it and gives it to the linked source, whose PutAFarendPacket feeds the same
 * engine and then the link. The source's lock guards its connection, engine and encoder but is not
 * held while waiting for the device. The sink needs SetACodec before it can decode and SetSource
 * before its audio goes anywhere.
 */
#include "system/webrtc/stream/iptalk.hpp"

#include "system/webrtc/stream/rtp.hpp"
#include "system/webrtc/stream/stream_internal.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace nv::system::webrtc::stream {
namespace {

constexpr std::uint8_t kOpusPayloadType = 111;
constexpr std::string_view kOpus = "audio/opus";
constexpr int kOpusRate = 48000;
constexpr int kEncoderChannels = 2;
constexpr std::size_t kNearSamples = 480;        // 10 ms read from the device
constexpr std::size_t kFarSamples = 960;         // 20 ms written to the device
constexpr std::size_t kEncodedMax = 500;
// Room for 20 ms of stereo at 48 kHz: 960 samples for each of two channels.
constexpr std::size_t kDecodedValues = 1920;
constexpr std::chrono::seconds kConnectTimeout{1};

// Joins two little-endian bytes whatever the host's byte order: 0x34, 0x12 gives 0x1234, and 0xFF,
// 0xFF gives -1.
std::int16_t sampleAt(const std::uint8_t* le) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(le[0] | (le[1] << 8)));
}

}  // namespace

std::int16_t Amplify(std::int16_t sample) {
    // Widened before clamping, since 30000 becomes 45000, which does not fit 16 bits and is held
    // at 32767. Fractions are cut: 1001 gives 1501.
    const auto louder = static_cast<std::int32_t>(static_cast<float>(sample) * 1.5f);
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(louder, -32768, 32767));
}

std::uint8_t sSrcIptalk::AudioPayloadType() { return kOpusPayloadType; }

std::uint8_t sSrcIptalk::VideoPayloadType() { return kNoVideo; }

bool sSrcIptalk::Connect(const std::string& address) {
    std::scoped_lock lk(mu_);
    const auto parts = SplitAddress(address);
    // An address without a scheme is dialled as it stands.
    auto link = DeviceLink::Dial(parts ? parts->rest : std::string_view(address), kConnectTimeout);
    if (!link) {
        logger()->warn("connect to {} failed:{}", address, link.error().msg);
        return false;
    }
    auto encoder = NewOpusEncoder(kOpusRate, kEncoderChannels, OPUS_APPLICATION_AUDIO);
    if (!encoder) {
        logger()->error("[RTC:SrcFile] Create opus encoder failed, err:{}", encoder.error().msg);
        (*link)->Close();
        return false;
    }
    // The members are set only after both the link and the encoder exist, so a failed Connect
    // leaves them as they were.
    conn = std::move(*link);
    oEncoder = std::move(*encoder);
    audioEngine = aengine::CreateAudioEngine();
    return true;
}

void sSrcIptalk::Close() {
    std::shared_ptr<DeviceLink> link;
    std::shared_ptr<aengine::AudioEngine> engine;
    {
        // Both are moved out under the lock and stopped after it. From then on GetPackage and
        // PutAFarendPacket find no connection, and closing the link wakes a GetPackage that is
        // still waiting in its read.
        std::scoped_lock lk(mu_);
        link = std::move(conn);
        engine = std::move(audioEngine);
    }
    if (engine) engine->Release();
    if (link) link->Close();
}

std::optional<Package> sSrcIptalk::GetPackage() {
    std::shared_ptr<DeviceLink> link;
    {
        std::scoped_lock lk(mu_);
        // The shared copy keeps the link alive during the read, which runs without the lock;
        // otherwise Close and the far-end audio would wait behind a silent device.
        link = conn;
    }
    std::array<std::uint8_t, kNearSamples * 2> block{};
    if (!link) {
        logger()->error("[RTC:SrcCelt] receive error, not connected");
        return std::nullopt;
    }
    if (auto st = link->ReadFull(block); !st) {
        logger()->error("[RTC:SrcCelt] receive error,{}", st.error().msg);
        return std::nullopt;
    }
    std::array<std::int16_t, kNearSamples> near{};
    for (std::size_t i = 0; i < near.size(); ++i) near[i] = sampleAt(&block[2 * i]);

    std::scoped_lock lk(mu_);
    // Checked again because Close may have taken the engine while the read was waiting.
    if (!audioEngine || !oEncoder) return std::nullopt;
    const auto cleaned = audioEngine->ProcNearFrame(near);
    std::array<std::int16_t, kNearSamples * kEncoderChannels> stereo{};
    // The encoder was made for two channels, so the mono sample goes to both. opus_encode counts
    // samples per channel, hence 480 and not 960 below.
    for (std::size_t i = 0; i < kNearSamples; ++i) stereo[2 * i] = stereo[2 * i + 1] = cleaned[i];
    std::vector<std::uint8_t> encoded(kEncodedMax);
    const int n = opus_encode(oEncoder.get(), stereo.data(), static_cast<int>(kNearSamples), encoded.data(),
                              static_cast<opus_int32>(encoded.size()));
    if (n < 0) {
        logger()->error("[RTC:SrcCelt] encode error,{}", opus_strerror(n));
        return std::nullopt;
    }
    encoded.resize(static_cast<std::size_t>(n));
    // The duration is in 48 kHz ticks: 480 of them make 10 ms.
    return Package{MediaSample{std::move(encoded), static_cast<std::uint32_t>(kNearSamples)}, false};
}

void sSrcIptalk::PutAFarendPacket(std::span<const std::int16_t> samples) {
    if (samples.size() != kFarSamples) return;
    std::scoped_lock lk(mu_);
    // The engine gets the block before the device does, as the reference for the echo to come. It
    // is split in two so that far and near frames are both 480 samples long.
    if (audioEngine) {
        audioEngine->ProcFarFrame(samples.first(kFarSamples / 2));
        audioEngine->ProcFarFrame(samples.last(kFarSamples / 2));
    }
    if (!conn) {
        logger()->debug("r.conn is null ");
        return;
    }
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(samples[i]);
        // Low byte first, the order sampleAt reads: -2 is 0xFFFE and goes out as 0xFE, 0xFF.
        bytes[2 * i] = static_cast<std::uint8_t>(u & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    conn->Send(std::move(bytes));
}

std::shared_ptr<aengine::AudioEngine> sSrcIptalk::Engine() {
    std::scoped_lock lk(mu_);
    return audioEngine;
}

// The sink holds no connection of its own, as its audio leaves through the source; Close and
// Connect therefore have nothing to do.
void sSinkIptalk::Close() {}

bool sSinkIptalk::Connect(const std::string&) { return true; }

void sSinkIptalk::PutVPacket(const RtpPacket&) {}

bool sSinkIptalk::SetVCodec(const RemoteCodec&) { return false; }

// Opus whatever payload number the browser gave it, as the caller sink takes it.
bool sSinkIptalk::SetACodec(const RemoteCodec& codec) {
    if (codec.MimeType != kOpus) return false;
    // A codec that names no channel count is taken as stereo.
    const int channels = codec.Channels ? codec.Channels : kEncoderChannels;
    auto opus = NewOpusDecoder(static_cast<int>(codec.ClockRate), channels);
    std::scoped_lock lk(mu_);
    if (!opus) {
        logger()->error("[RTC:Celt] Create opus decoder failed, err:{}", opus.error().msg);
        decoder.reset();
        return true;
    }
    decoder = std::make_shared<Decoder>();
    decoder->opus = std::move(*opus);
    decoder->channels = channels;
    return true;
}

void sSinkIptalk::SetSource(std::shared_ptr<ISource> s) {
    std::scoped_lock lk(mu_);
    source = std::move(s);
}

void sSinkIptalk::PutAPacket(const RtpPacket& packet) {
    std::shared_ptr<Decoder> dec;
    std::shared_ptr<ISource> farEnd;
    {
        // Copies are taken so that SetACodec and SetSource can swap either one while this packet
        // is decoded; the old decoder lives until its last user is done. The decoder's own mutex
        // keeps two packets from using one Opus state at once.
        std::scoped_lock lk(mu_);
        dec = decoder;
        farEnd = source;
    }
    if (!dec) {
        logger()->warn("decoder is nil");
        return;
    }
    const auto payload = RtpPayload(packet.Wire);
    if (!payload) {
        logger()->warn("decode error: not an RTP packet");
        return;
    }
    std::array<std::int16_t, kDecodedValues> pcm{};
    std::unique_lock decoding(dec->mu);
    // The room is given per channel: 1920 values are 960 samples in stereo or 1920 in mono.
    const int frames = opus_decode(dec->opus.get(), reinterpret_cast<const unsigned char*>(payload->data()),
                                   static_cast<opus_int32>(payload->size()), pcm.data(),
                                   static_cast<int>(kDecodedValues) / dec->channels, 0);
    if (frames < 0) {
        logger()->warn("decode error {}", opus_strerror(frames));
        return;
    }
    decoding.unlock();
    // PutAFarendPacket takes 960 samples only, so packets of another length end here.
    if (static_cast<std::size_t>(frames) != kFarSamples) return;
    std::array<std::int16_t, kFarSamples> left{};
    // Takes the first channel of each interleaved group, which is the left one in stereo.
    for (std::size_t i = 0; i < kFarSamples; ++i) left[i] = Amplify(pcm[i * static_cast<std::size_t>(dec->channels)]);
    if (farEnd) farEnd->PutAFarendPacket(left);
}

}  // namespace nv::system::webrtc::stream
