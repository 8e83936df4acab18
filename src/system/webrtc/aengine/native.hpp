#pragma once
// The engine beneath the wrapper: plain entry points around webrtc-audio-processing.
// It has no lock of its own; the wrapper serialises every call.
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstdint>
#include <memory>

namespace nv::system::webrtc::aengine::native {

struct AudioEngine {
    std::unique_ptr<::webrtc::AudioProcessing> apm;
    ::webrtc::AudioFrame farFrame;
    ::webrtc::AudioFrame nearFrame;
    std::int32_t streamDelayMs = 0;
    std::int32_t driftSamples = 0;
};

// None when the library cannot make its processing object.
AudioEngine* CreateAudioEngine(std::int32_t streamDelayMs, std::int32_t driftSamples);
void ReleaseAudioEngine(AudioEngine* engine);

void SetFarFrame(AudioEngine* engine, std::int32_t sampleRate, std::int32_t channels, std::int32_t samplesPerChannel);
void SetNearFrame(AudioEngine* engine, std::int32_t sampleRate, std::int32_t channels, std::int32_t samplesPerChannel);

// A negative setting switches the component off; see the tables in native.cpp.
void SetAudioEngineANS(AudioEngine* engine, std::int32_t setting);
void SetAudioEngineAGC(AudioEngine* engine, std::int32_t setting);
void SetAudioEngineAEC(AudioEngine* engine, std::int32_t setting);

// Both read (and write) samples per channel × channels samples of the frame geometry.
std::int32_t ProcessReverseFrame(AudioEngine* engine, const std::int16_t* farEnd);
std::int32_t ProcessFrame(AudioEngine* engine, const std::int16_t* nearIn, std::int16_t* nearOut);

}  // namespace nv::system::webrtc::aengine::native
