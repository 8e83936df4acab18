#pragma once
// Cleans an intercom device's microphone audio before it reaches a browser: echo of
// what the device plays, noise and gain. Frames are 10 ms of 48 kHz mono 16-bit audio.
#include "common/utils/logger.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace nv::system::webrtc::aengine {

namespace native {
struct AudioEngine;
}

inline constexpr int audioDelay = 100;  // ms
inline constexpr int clockDrift = 0;    // samples
inline constexpr int sampleRate = 48000;
inline constexpr int audioChannels = 1;
inline constexpr std::size_t samplesPerChannel = 480;

common::utils::Logger& logger();

class AudioEngine {
public:
    // Holds no native engine when the library could not make one: it then behaves as
    // released from the start.
    explicit AudioEngine(native::AudioEngine* apm);
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;
    ~AudioEngine();

    void Release();
    // Uses the first 480 samples; a shorter frame is ignored.
    void ProcFarFrame(std::span<const std::int16_t> samples);
    // The cleaned frame; the input itself once released or when shorter than 480 samples.
    std::vector<std::int16_t> ProcNearFrame(std::span<const std::int16_t> samples);
    // How many library calls did not answer success.
    std::uint64_t FailedCalls() const;

private:
    mutable std::mutex Mutex;
    native::AudioEngine* apm = nullptr;
    std::uint64_t failedCalls_ = 0;
};

// A ready engine with this system's settings.
std::unique_ptr<AudioEngine> CreateAudioEngine();

}  // namespace nv::system::webrtc::aengine
