#pragma once
// The intercom device "iptalk://host:port": the source reads the device's microphone
// (10 ms blocks of 48 kHz mono PCM over TCP), removes the echo of what the device plays
// and yields Opus for the browser; the sink decodes the browser's Opus, amplifies it and
// hands it to a source (normally the same device's), which feeds its echo canceller and
// writes the audio to the device's loudspeaker.
#include "system/webrtc/aengine/aengine.hpp"
#include "system/webrtc/stream/device_link.hpp"
#include "system/webrtc/stream/opus_codec.hpp"
#include "system/webrtc/stream/stream.hpp"

#include <memory>
#include <mutex>

namespace nv::system::webrtc::stream {

inline constexpr std::string_view kSchemeIptalk = "iptalk";

class sSrcIptalk : public ISource {
public:
    std::uint8_t AudioPayloadType() override;
    void Close() override;
    bool Connect(const std::string& address) override;
    std::optional<Package> GetPackage() override;
    // Takes 20 ms blocks (960 samples) only.
    void PutAFarendPacket(std::span<const std::int16_t> samples) override;
    std::uint8_t VideoPayloadType() override;

    // The current connection's engine, for tests of the echo path; none when closed.
    std::shared_ptr<aengine::AudioEngine> Engine();

private:
    std::shared_ptr<DeviceLink> conn;
    OpusEncoderPtr oEncoder;
    std::shared_ptr<aengine::AudioEngine> audioEngine;
    std::mutex mu_;
};

class sSinkIptalk : public ISink {
public:
    void Close() override;
    bool Connect(const std::string& address) override;
    void PutAPacket(const RtpPacket& packet) override;
    void PutVPacket(const RtpPacket& packet) override;
    bool SetACodec(const RemoteCodec& codec) override;
    void SetSource(std::shared_ptr<ISource> source) override;
    bool SetVCodec(const RemoteCodec& codec) override;

private:
    struct Decoder {
        std::mutex mu;
        OpusDecoderPtr opus;
        int channels = 0;
    };

    std::shared_ptr<ISource> source;
    std::shared_ptr<Decoder> decoder;
    std::mutex mu_;
};

// The browser's samples as the device plays them: 1.5 times louder, saturated.
std::int16_t Amplify(std::int16_t sample);

}  // namespace nv::system::webrtc::stream
