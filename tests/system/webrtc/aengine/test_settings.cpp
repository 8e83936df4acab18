// The engine's settings as the library reports them back.
#include "system/webrtc/aengine/native.hpp"
#include "system/webrtc/aengine/native_internal.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace nv::system::webrtc::aengine::native {
namespace {

using ::webrtc::EchoCancellation;
using ::webrtc::GainControl;
using ::webrtc::NoiseSuppression;

// Applies one setting at a time to a new engine and asks the audio processing module behind it,
// apm, what is then in force. The function make creates the engine and sets the far and near
// formats before a test touches it, and EngineOwner has the unique_ptr release it at the end of
// its scope, also when a check fails. In the calls for noise suppression, gain control and echo
// cancellation, numbers from 0 up choose a level or mode and -1 switches the part off.
struct EngineOwner {
    void operator()(AudioEngine* e) const { ReleaseAudioEngine(e); }
};
using Engine = std::unique_ptr<AudioEngine, EngineOwner>;

// Both formats are 48 kHz, one channel and 480 samples, or 10 ms, so a test can process a frame
// right away. The defaults suit tests that do not look at drift or at the kind of gain control.
Engine make(int drift = 0, GainControlKind gainControl = GainControlKind::LevelTracking) {
    Engine e(CreateAudioEngine(100, drift, gainControl));
    SetFarFrame(e.get(), 48000, 1, 480);
    SetNearFrame(e.get(), 48000, 1, 480);
    return e;
}

TEST(AudioEngineSettings, NoiseSuppressionLevels) {
    // Settings 3 and 4 both give the highest level, as the library has four.
    const struct {
        int setting;
        NoiseSuppression::Level level;
    } cases[] = {{0, NoiseSuppression::kLow},
                 {1, NoiseSuppression::kModerate},
                 {2, NoiseSuppression::kHigh},
                 {3, NoiseSuppression::kVeryHigh},
                 {4, NoiseSuppression::kVeryHigh}};
    for (const auto& c : cases) {
        auto e = make();
        // Off in a new engine, so finding it on below shows that the noise suppression setting
        // switched it on.
        EXPECT_FALSE(e->apm->voice_detection()->is_enabled());
        SetAudioEngineANS(e.get(), c.setting);
        EXPECT_TRUE(e->apm->noise_suppression()->is_enabled()) << c.setting;
        EXPECT_EQ(e->apm->noise_suppression()->level(), c.level) << c.setting;
        EXPECT_TRUE(e->apm->voice_detection()->is_enabled()) << c.setting;
    }
}

TEST(AudioEngineSettings, NoiseSuppressionOffKeepsVoiceDetection) {
    auto e = make();
    SetAudioEngineANS(e.get(), 4);
    // -1 switches noise suppression off but does not touch voice detection, which stays on from
    // the call before.
    SetAudioEngineANS(e.get(), -1);
    EXPECT_FALSE(e->apm->noise_suppression()->is_enabled());
    EXPECT_TRUE(e->apm->voice_detection()->is_enabled());

    // On a new engine the same -1 leaves voice detection off, so the call does not switch it on
    // either.
    auto fresh = make();
    SetAudioEngineANS(fresh.get(), -1);
    EXPECT_FALSE(fresh->apm->voice_detection()->is_enabled());
}

// The engine's own gain control, the library's level tracking, takes the mode and the
// limits without using them; the classic one shows what the engine set. Another mode
// and other limits come first, so only the setting can bring these.
TEST(AudioEngineSettings, GainControlModesAndLimits) {
    // 7 stands for a number outside the table and gives the same mode as 0.
    const struct {
        int setting;
        GainControl::Mode mode;
    } cases[] = {{0, GainControl::kAdaptiveAnalog},
                 {1, GainControl::kAdaptiveDigital},
                 {2, GainControl::kFixedDigital},
                 {7, GainControl::kAdaptiveAnalog}};
    for (const auto& c : cases) {
        auto e = make(0, GainControlKind::Classic);
        // The pointer belongs to the engine and is valid only as long as e is.
        auto* agc = e->apm->gain_control();
        agc->set_mode(c.mode == GainControl::kFixedDigital ? GainControl::kAdaptiveDigital : GainControl::kFixedDigital);
        // The range 10 to 100 differs from the expected 0 to 255 at both ends, so each limit has
        // to be set.
        agc->set_analog_level_limits(10, 100);
        SetAudioEngineAGC(e.get(), c.setting);
        EXPECT_TRUE(agc->is_enabled()) << c.setting;
        EXPECT_EQ(agc->mode(), c.mode) << c.setting;
        EXPECT_EQ(agc->analog_level_minimum(), 0) << c.setting;
        EXPECT_EQ(agc->analog_level_maximum(), 255) << c.setting;
    }
    for (const auto kind : {GainControlKind::LevelTracking, GainControlKind::Classic}) {
        auto e = make(0, kind);
        // Switched on first, or the check after -1 would also pass if that call did nothing.
        SetAudioEngineAGC(e.get(), 0);
        EXPECT_TRUE(e->apm->gain_control()->is_enabled());
        SetAudioEngineAGC(e.get(), -1);
        EXPECT_FALSE(e->apm->gain_control()->is_enabled());
    }
}

TEST(AudioEngineSettings, EchoCancellationLevels) {
    const struct {
        int setting;
        EchoCancellation::SuppressionLevel level;
    } cases[] = {{0, EchoCancellation::kLowSuppression},
                 {1, EchoCancellation::kModerateSuppression},
                 {2, EchoCancellation::kHighSuppression}};
    for (const auto& c : cases) {
        auto e = make();
        SetAudioEngineAEC(e.get(), c.setting);
        auto* aec = e->apm->echo_cancellation();
        EXPECT_TRUE(aec->is_enabled());
        EXPECT_TRUE(aec->are_metrics_enabled());
        // Drift compensation goes on together with the canceller, even though make passes a drift
        // of 0 here.
        EXPECT_TRUE(aec->is_drift_compensation_enabled());
        EXPECT_EQ(aec->suppression_level(), c.level) << c.setting;
    }
    // A level beyond the table switches everything on and keeps the level set before.
    auto e = make();
    // The lowest level is set first, so a 3 cut down to the highest valid setting, 2, would be
    // noticed. The -1 in between makes sure that it is the 3 that switches the canceller on again.
    SetAudioEngineAEC(e.get(), 0);
    SetAudioEngineAEC(e.get(), -1);
    EXPECT_FALSE(e->apm->echo_cancellation()->is_enabled());
    SetAudioEngineAEC(e.get(), 3);
    auto* aec = e->apm->echo_cancellation();
    EXPECT_TRUE(aec->is_enabled());
    EXPECT_TRUE(aec->are_metrics_enabled());
    EXPECT_TRUE(aec->is_drift_compensation_enabled());
    EXPECT_EQ(aec->suppression_level(), EchoCancellation::kLowSuppression);
}

TEST(AudioEngineSettings, DriftIsZeroUntilTheFirstNearFrame) {
    auto e = make(5);
    // Setting the level does not pass the drift of 5 on to the library, which still reports 0.
    SetAudioEngineAEC(e.get(), 2);
    EXPECT_EQ(e->apm->echo_cancellation()->stream_drift_samples(), 0);
    // Silence is enough, as only the drift matters; both buffers hold the 480 samples of the
    // format set in make.
    const std::int16_t in[480] = {};
    std::int16_t out[480];
    // Processing a near frame hands the drift given at creation to the library, which then reports
    // 5.
    ProcessFrame(e.get(), in, out);
    EXPECT_EQ(e->apm->echo_cancellation()->stream_drift_samples(), 5);
}

}  // namespace
}  // namespace nv::system::webrtc::aengine::native
