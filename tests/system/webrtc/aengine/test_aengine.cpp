// The wrapper: released engines, frame lengths, and echo removal on spoken audio.
#include "system/webrtc/aengine/aengine.hpp"

#include "speech.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace nv::system::webrtc::aengine {
namespace {

using testsupport::LevelDb;
using testsupport::Speech;

// Feeds 16-bit audio to the engine in frames of 480 samples, 10 ms at 48 kHz, and checks what
// comes back. For each step the far frame goes in first, then the microphone frame, whose cleaned
// copy ProcNearFrame returns. Ramps serve where a frame has to come back unchanged, and synthetic
// speech where the engine has to do real work. FailedCalls has to stay at zero throughout, also
// when frames are refused or the engine is released.
constexpr std::size_t kFrame = 480;
constexpr std::size_t kRate = 48000;

// From 1 upwards no sample is zero and no two are equal, so silence or a shifted frame would not
// pass for the input.
std::vector<std::int16_t> ramp(std::size_t n, int from = 1) {
    std::vector<std::int16_t> v(n);
    std::iota(v.begin(), v.end(), static_cast<std::int16_t>(from));
    return v;
}

TEST(AudioEngine, ReleasedEngineHandsNearFramesBackAndIgnoresFarFrames) {
    auto engine = CreateAudioEngine();
    const auto in = ramp(kFrame);
    engine->ProcFarFrame(in);
    engine->Release();
    engine->ProcFarFrame(in);
    EXPECT_EQ(engine->ProcNearFrame(in), in);
    // A second release must do no harm, and near frames still pass through.
    engine->Release();
    EXPECT_EQ(engine->ProcNearFrame(in), in);
    EXPECT_EQ(engine->FailedCalls(), 0u);
}

TEST(AudioEngine, ShortFramesAreRefusedUntouched) {
    auto engine = CreateAudioEngine();
    // One sample short of a frame, 479: it is handed back as it is, neither padded nor processed.
    const auto shortFrame = ramp(kFrame - 1);
    engine->ProcFarFrame(shortFrame);
    EXPECT_EQ(engine->ProcNearFrame(shortFrame), shortFrame);
    EXPECT_TRUE(engine->ProcNearFrame({}).empty());
    // A full frame is still accepted afterwards. Its samples may change in processing, so only the
    // length is compared.
    EXPECT_EQ(engine->ProcNearFrame(ramp(kFrame)).size(), kFrame);
    EXPECT_EQ(engine->FailedCalls(), 0u);
}

TEST(AudioEngine, LongFarFrameUsesOnlyItsFirst480Samples) {
    const auto speech = Speech("one two three four", "kal", 1.0);
    // Four frames give the loop at least two passes, as each takes two frames.
    ASSERT_GE(speech.size(), 4 * kFrame);
    const std::span<const std::int16_t> all(speech);
    auto whole = CreateAudioEngine();
    auto first = CreateAudioEngine();
    std::vector<std::int16_t> outWhole, outFirst;
    for (std::size_t at = 0; at + 2 * kFrame <= speech.size(); at += 2 * kFrame) {
        whole->ProcFarFrame(all.subspan(at, 2 * kFrame));
        first->ProcFarFrame(all.subspan(at, kFrame));
        // Both engines get the same near frame, the second half of the block. The engine "whole"
        // has also been given that half as far audio, so using it would make the outputs differ.
        const auto near = all.subspan(at + kFrame, kFrame);
        auto a = whole->ProcNearFrame(near);
        auto b = first->ProcNearFrame(near);
        outWhole.insert(outWhole.end(), a.begin(), a.end());
        outFirst.insert(outFirst.end(), b.begin(), b.end());
    }
    EXPECT_EQ(outWhole, outFirst);
    EXPECT_EQ(whole->FailedCalls(), 0u);
}

// Far-end speech comes back into the microphone 50 ms late at half its level; later
// the near end speaks alone.
TEST(AudioEngine, RemovesTheEchoAndKeepsNearSpeech) {
    // 48000 / 20 is 2400 samples, which is 50 ms.
    const std::size_t farEnd = 5 * kRate, total = 8 * kRate, echoDelay = kRate / 20;
    auto far = Speech("the quick brown fox jumps over the lazy dog", "kal", 5.0);
    auto nearVoice = Speech("please come to the front office now", "slt", 3.0);
    ASSERT_EQ(far.size(), farEnd);
    ASSERT_EQ(nearVoice.size(), total - farEnd);
    // Silence after the fifth second leaves the near voice alone, apart from the last 50 ms of
    // echo.
    far.resize(total, 0);
    std::vector<std::int16_t> near(total, 0), mic(total, 0), echo(total, 0), out;
    for (std::size_t i = 0; i < nearVoice.size(); ++i) near[farEnd + i] = static_cast<std::int16_t>(nearVoice[i] / 2);
    for (std::size_t i = echoDelay; i < total; ++i) echo[i] = static_cast<std::int16_t>(far[i - echoDelay] / 2);
    // Both parts were halved, so the sum stays between -32768 and 32766 and fits 16 bits.
    for (std::size_t i = 0; i < total; ++i) mic[i] = static_cast<std::int16_t>(near[i] + echo[i]);

    auto engine = CreateAudioEngine();
    const std::span<const std::int16_t> farSpan(far), micSpan(mic);
    // 384000 samples are exactly 800 frames, so the output is as long as the input and the same
    // times can be cut from both.
    for (std::size_t at = 0; at + kFrame <= total; at += kFrame) {
        engine->ProcFarFrame(farSpan.subspan(at, kFrame));
        auto cleaned = engine->ProcNearFrame(micSpan.subspan(at, kFrame));
        out.insert(out.end(), cleaned.begin(), cleaned.end());
    }
    EXPECT_EQ(engine->FailedCalls(), 0u);

    const auto seg = [](const std::vector<std::int16_t>& v, double from, double to) {
        return std::span<const std::int16_t>(v).subspan(static_cast<std::size_t>(from * kRate),
                                                         static_cast<std::size_t>((to - from) * kRate));
    };
    // Measured from the third second, which gives the canceller time to adapt. 20 dB less means at
    // most a tenth of the amplitude.
    const double echoIn = LevelDb(seg(echo, 3, 5)), echoOut = LevelDb(seg(out, 3, 5));
    EXPECT_LE(echoOut, echoIn - 20) << "echo " << echoIn << " dB, left " << echoOut << " dB";
    // Starts at 5.5 s, after the echo has ended at 5.05 s. The wide margin allows for level
    // changes made by the other processing.
    const double nearIn = LevelDb(seg(near, 5.5, 8)), nearOut = LevelDb(seg(out, 5.5, 8));
    EXPECT_NEAR(nearOut, nearIn, 10) << "near speech " << nearIn << " dB, out " << nearOut << " dB";
}

}  // namespace
}  // namespace nv::system::webrtc::aengine
