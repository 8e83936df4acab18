/*
 * Puts plain integer settings and raw sample pointers in front of webrtc's AudioProcessing.
 * Creation fixes the formats and default components, the setters adjust single components, and the
 * process calls copy samples into a frame kept in the engine and run the library on it. Far-end
 * frames are the reference for removing echo from near-end ones, so both directions must use the
 * same engine. Each frame's geometry has to be set before its first process call, because it
 * decides how many samples are read from the caller's pointer.
 */
#include "system/webrtc/aengine/native.hpp"

#include "system/webrtc/aengine/native_internal.hpp"

#include <webrtc/common.h>

#include <algorithm>
#include <cstddef>

namespace nv::system::webrtc::aengine::native {
namespace {

using ::webrtc::AudioProcessing;
using ::webrtc::EchoCancellation;
using ::webrtc::GainControl;
using ::webrtc::NoiseSuppression;

constexpr int kRate = 48000;

std::size_t frameSamples(const ::webrtc::AudioFrame& frame) {
    return frame.samples_per_channel_ * frame.num_channels_;
}

void setGeometry(::webrtc::AudioFrame& frame, std::int32_t sampleRate, std::int32_t channels,
                 std::int32_t samplesPerChannel) {
    // Negative values must go before the casts below, which would turn them into huge sizes. A
    // refused geometry leaves the frame as it was, with no sign to the caller.
    if (sampleRate <= 0 || channels <= 0 || samplesPerChannel <= 0) return;
    // The copies in the process calls have no bound of their own, so this keeps them inside data_.
    // Multiplying as std::size_t avoids overflowing 32-bit signed arithmetic.
    if (static_cast<std::size_t>(channels) * static_cast<std::size_t>(samplesPerChannel) >
        ::webrtc::AudioFrame::kMaxDataSizeSamples)
        return;
    frame.sample_rate_hz_ = sampleRate;
    frame.num_channels_ = static_cast<std::size_t>(channels);
    frame.samples_per_channel_ = static_cast<std::size_t>(samplesPerChannel);
}

// A 3 and anything above it give the strongest level; negative settings never get here, as
// SetAudioEngineANS returns first.
NoiseSuppression::Level noiseLevel(std::int32_t setting) {
    switch (setting) {
        case 0: return NoiseSuppression::kLow;
        case 1: return NoiseSuppression::kModerate;
        case 2: return NoiseSuppression::kHigh;
        default: return NoiseSuppression::kVeryHigh;
    }
}

// 0 falls to the default along with 3 and above, so it means the adaptive analog mode.
GainControl::Mode gainMode(std::int32_t setting) {
    switch (setting) {
        case 1: return GainControl::kAdaptiveDigital;
        case 2: return GainControl::kFixedDigital;
        default: return GainControl::kAdaptiveAnalog;
    }
}

}  // namespace

AudioEngine* CreateAudioEngine(std::int32_t streamDelayMs, std::int32_t driftSamples) {
    // Gain control's analog mode leans on the library's own level tracking; without it
    // every near-end frame would need the microphone level first.
    return CreateAudioEngine(streamDelayMs, driftSamples, GainControlKind::LevelTracking);
}

AudioEngine* CreateAudioEngine(std::int32_t streamDelayMs, std::int32_t driftSamples, GainControlKind gainControl) {
    ::webrtc::Config config;
    config.Set<::webrtc::ExtendedFilter>(new ::webrtc::ExtendedFilter(true));
    config.Set<::webrtc::DelayAgnostic>(new ::webrtc::DelayAgnostic(true));
    config.Set<::webrtc::ExperimentalAgc>(
        new ::webrtc::ExperimentalAgc(gainControl == GainControlKind::LevelTracking));
    std::unique_ptr<AudioProcessing> apm(AudioProcessing::Create(config));
    if (!apm) return nullptr;
    // The formats are fixed before any component is set, so no frame re-initialises
    // the library and an early far-end frame is not refused.
    if (apm->Initialize(kRate, kRate, kRate, AudioProcessing::kMono, AudioProcessing::kMono,
                        AudioProcessing::kMono) != AudioProcessing::kNoError)
        return nullptr;
    apm->level_estimator()->Enable(true);
    apm->noise_suppression()->Enable(true);
    apm->noise_suppression()->set_level(NoiseSuppression::kHigh);
    apm->echo_cancellation()->set_stream_drift_samples(0);

    // Until here an early return frees the library object through its unique_ptr; the finished
    // engine is a raw pointer that the caller owns and hands to ReleaseAudioEngine.
    auto* engine = new AudioEngine{};
    engine->apm = std::move(apm);
    engine->streamDelayMs = streamDelayMs;
    engine->driftSamples = driftSamples;
    return engine;
}

void ReleaseAudioEngine(AudioEngine* engine) { delete engine; }

void SetFarFrame(AudioEngine* engine, std::int32_t sampleRate, std::int32_t channels, std::int32_t samplesPerChannel) {
    setGeometry(engine->farFrame, sampleRate, channels, samplesPerChannel);
}

void SetNearFrame(AudioEngine* engine, std::int32_t sampleRate, std::int32_t channels,
                  std::int32_t samplesPerChannel) {
    setGeometry(engine->nearFrame, sampleRate, channels, samplesPerChannel);
}

void SetAudioEngineANS(AudioEngine* engine, std::int32_t setting) {
    auto* ns = engine->apm->noise_suppression();
    if (setting < 0) {
        ns->Enable(false);
        return;
    }
    ns->Enable(true);
    ns->set_level(noiseLevel(setting));
    engine->apm->voice_detection()->Enable(true);
}

void SetAudioEngineAGC(AudioEngine* engine, std::int32_t setting) {
    auto* agc = engine->apm->gain_control();
    if (setting < 0) {
        agc->Enable(false);
        return;
    }
    agc->Enable(true);
    agc->set_analog_level_limits(0, 255);
    agc->set_mode(gainMode(setting));
}

void SetAudioEngineAEC(AudioEngine* engine, std::int32_t setting) {
    auto* aec = engine->apm->echo_cancellation();
    if (setting < 0) {
        aec->Enable(false);
        return;
    }
    aec->Enable(true);
    aec->enable_metrics(true);
    aec->enable_drift_compensation(true);
    // 0, 1 and 2 match the library's low, moderate and high suppression; a larger setting still
    // enables cancellation but leaves the level unchanged.
    if (setting <= 2) aec->set_suppression_level(static_cast<EchoCancellation::SuppressionLevel>(setting));
}

std::int32_t ProcessReverseFrame(AudioEngine* engine, const std::int16_t* farEnd) {
    auto& frame = engine->farFrame;
    std::copy_n(farEnd, frameSamples(frame), frame.data_);
    return engine->apm->ProcessReverseStream(&frame);
}

std::int32_t ProcessFrame(AudioEngine* engine, const std::int16_t* nearIn, std::int16_t* nearOut) {
    auto& frame = engine->nearFrame;
    const std::size_t n = frameSamples(frame);
    std::copy_n(nearIn, n, frame.data_);
    // The library wants the delay anew for every near-end frame while echo cancellation is on, and
    // the drift too once compensation is enabled; otherwise ProcessStream reports a missing
    // parameter.
    engine->apm->set_stream_delay_ms(engine->streamDelayMs);
    engine->apm->echo_cancellation()->set_stream_drift_samples(engine->driftSamples);
    const int status = engine->apm->ProcessStream(&frame);
    // Copied whatever the status, so nearOut always receives n samples; since the input already
    // sits in the frame, nearOut may be the same buffer as nearIn.
    std::copy_n(frame.data_, n, nearOut);
    return status;
}

}  // namespace nv::system::webrtc::aengine::native
