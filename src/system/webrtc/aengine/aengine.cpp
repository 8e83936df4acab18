/*
 * Runs audio frames through a native engine, with one mutex guarding its handle and the failure
 * count. Far frames are only handed in, near frames come back processed. Once the handle is null,
 * after a release or a failed creation, far frames are dropped and near frames come back
 * unchanged.
 */
#include "system/webrtc/aengine/aengine.hpp"

#include "system/webrtc/aengine/native.hpp"

namespace nv::system::webrtc::aengine {
namespace {

constexpr int kNoiseSuppression = 4;  // the strongest level, with voice detection
constexpr int kGainControl = 0;       // adaptive analog
constexpr int kEchoCancellation = 2;  // high suppression

}  // namespace

common::utils::Logger& logger() {
    static common::utils::Logger log = common::utils::NewLogger("audio_engine");
    return log;
}

AudioEngine::AudioEngine(native::AudioEngine* engine) : apm(engine) {}

AudioEngine::~AudioEngine() { Release(); }

void AudioEngine::Release() {
    std::scoped_lock lk(Mutex);
    // Makes a second release harmless, so the destructor may follow an explicit call.
    if (!apm) return;
    native::ReleaseAudioEngine(apm);
    apm = nullptr;
}

void AudioEngine::ProcFarFrame(std::span<const std::int16_t> samples) {
    if (samples.size() < samplesPerChannel) return;
    std::scoped_lock lk(Mutex);
    if (!apm) return;
    if (native::ProcessReverseFrame(apm, samples.data()) != 0) ++failedCalls_;
}

std::vector<std::int16_t> AudioEngine::ProcNearFrame(std::span<const std::int16_t> samples) {
    if (samples.size() < samplesPerChannel) return {samples.begin(), samples.end()};
    // Longer input is cut to one frame. The buffer starts as zeros and is returned even when the
    // native call fails, so a failure that writes nothing yields silence.
    std::vector<std::int16_t> out(samplesPerChannel);
    std::scoped_lock lk(Mutex);
    if (!apm) return {samples.begin(), samples.end()};
    if (native::ProcessFrame(apm, samples.data(), out.data()) != 0) ++failedCalls_;
    return out;
}

std::uint64_t AudioEngine::FailedCalls() const {
    std::scoped_lock lk(Mutex);
    return failedCalls_;
}

std::unique_ptr<AudioEngine> CreateAudioEngine() {
    auto* engine = native::CreateAudioEngine(audioDelay, clockDrift);
    if (engine) {
        native::SetFarFrame(engine, sampleRate, audioChannels, static_cast<std::int32_t>(samplesPerChannel));
        native::SetNearFrame(engine, sampleRate, audioChannels, static_cast<std::int32_t>(samplesPerChannel));
        native::SetAudioEngineANS(engine, kNoiseSuppression);
        native::SetAudioEngineAGC(engine, kGainControl);
        native::SetAudioEngineAEC(engine, kEchoCancellation);
    }
    // A null engine is wrapped too, so callers get an object either way.
    return std::make_unique<AudioEngine>(engine);
}

}  // namespace nv::system::webrtc::aengine
