// The two task pipelines built and run for real, and the watch on their bus.
#include "task_fixture.hpp"

#include "task/pipeline.hpp"

#include <gst/gst.h>

#include <atomic>
#include <future>

namespace nv::task::testing {
namespace {

namespace gst = common::gst;

// Moves the pipeline out of a successful result. A failed one becomes an exception with the
// error's text, which gtest reports as a failure of the running test.
gst::Pipeline must(Result<gst::Pipeline> r) {
    if (!r) throw std::runtime_error(r.error().what());
    return std::move(*r);
}

// An element without a native pointer gives "", so the caller's comparison fails with a readable
// value. The factory is borrowed from the element and is not unreferenced.
std::string factoryOf(const gst::Element& e) {
    GstElementFactory* f = e.Native() ? gst_element_get_factory(e.Native()) : nullptr;
    return f ? GST_OBJECT_NAME(f) : "";
}

TEST(Pipelines, OnlyTheExactWordCallerMakesTheCallerPipeline) {
    struct Case {
        std::string url;
        std::string source;  // factory of the element "source"
        bool parses;
    };
    const Case cases[] = {
        {"caller", "appsrc", false},
        {"Caller", "filesrc", true},
        {"caller ", "filesrc", true},
        {"/some/file.mp3", "filesrc", true},
    };
    // The pipelines are built but not started, so "/some/file.mp3" need not exist. "Caller" and
    // "caller " show that the word is matched by case and without trimming.
    for (const auto& c : cases) {
        gst::Pipeline p = must(createPipeline(c.url));
        EXPECT_EQ(factoryOf(p.GetByName("source")), c.source) << c.url;
        EXPECT_EQ(factoryOf(p.GetByName("sink")), "appsink") << c.url;
        EXPECT_EQ(bool(p.GetByName("parse")), c.parses) << c.url;
        EXPECT_EQ(bool(p.GetByName("rtp")), c.parses) << c.url;
    }
}

// Runs on a monotonic clock, so a step of the wall clock does not move its timing.
TEST(Pipelines, Mp3SamplesAreRtpOfMpegAudioOnAMonotonicClock) {
    gst::Pipeline p = must(createMP3Pipe(Mp3(0.5)));
    ASSERT_NE(p.SetState(gst::StatePlaying), gst::StateChangeFailure);
    const auto sample = p.GetByName("sink").PullSample();
    ASSERT_TRUE(sample) << sample.error().what();
    const std::string bytes(sample->Data.begin(), sample->Data.end());
    const auto rtp = ParseRtp(bytes);
    ASSERT_TRUE(rtp);
    EXPECT_EQ(rtp->version, 2);
    EXPECT_EQ(rtp->payloadType, 14);

    GstClock* clock = gst_element_get_clock(p.Native());
    ASSERT_NE(clock, nullptr);
    // Starts as another clock type, so a read that sets nothing fails the check below.
    GstClockType type = GST_CLOCK_TYPE_REALTIME;
    g_object_get(clock, "clock-type", &type, nullptr);
    EXPECT_EQ(type, GST_CLOCK_TYPE_MONOTONIC);
    gst_object_unref(clock);
    p.SetState(gst::StateNull);
}

// Opus RTP packets made by GStreamer's own encoder come out as 48 kHz stereo audio.
TEST(Pipelines, CallerPipelineDecodesOpusRtp) {
    // 25 buffers of the default 1024 samples are 25600 samples, about 533 ms, or some 26 Opus
    // frames of the default 20 ms: well over the 10 asked for below. The fixed count also brings
    // the end of stream that stops the pull loop, and sync=false hands packets over without
    // real-time pacing.
    gst::Pipeline encoder = must(gst::ParseLaunch(
        "audiotestsrc num-buffers=25 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay pt=111 ! "
        "appsink name=out sync=false"));
    gst::Pipeline caller = must(createCallerPipe());
    gst::Element source = caller.GetByName("source"), sink = caller.GetByName("sink");
    ASSERT_NE(caller.SetState(gst::StatePlaying), gst::StateChangeFailure);
    encoder.SetState(gst::StatePlaying);
    gst::Element out = encoder.GetByName("out");
    int pushed = 0;
    for (auto packet = out.PullSample(); packet; packet = out.PullSample(), ++pushed)
        ASSERT_TRUE(source.PushBuffer(packet->Data));
    ASSERT_GT(pushed, 10);

    const auto decoded = sink.PullSample();
    ASSERT_TRUE(decoded) << decoded.error().what();
    EXPECT_EQ(decoded->Data.size() % 4, 0u);  // whole stereo frames
    EXPECT_GT(decoded->Data.size(), 0u);
    GstPad* pad = gst_element_get_static_pad(sink.Native(), "sink");
    // The pad has caps only after negotiation, so they are read once a decoded sample has arrived.
    // The structure taken from them is borrowed and must not be used after the caps are released.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    ASSERT_NE(caps, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int rate = 0, channels = 0;
    gst_structure_get_int(s, "rate", &rate);
    gst_structure_get_int(s, "channels", &channels);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 2);
    gst_caps_unref(caps);
    gst_object_unref(pad);
    caller.SetState(gst::StateNull);
    encoder.SetState(gst::StateNull);
}

TEST(Pipelines, ErrorWatchReportsBusErrorsWhileItLives) {
    struct Case {
        std::string file;
        bool error;
    };
    const Case cases[] = {{NotMp3(), true}, {Mp3(0.5), false}};
    for (const auto& c : cases) {
        gst::Pipeline p = must(createMP3Pipe(c.file));
        auto reported = std::make_shared<std::promise<std::string>>();
        // A second set_value on a promise throws, and a bus can carry several errors, so exchange
        // lets just the first message through.
        auto once = std::make_shared<std::atomic<bool>>(false);
        pipelineErrorWatch watch(p, [reported, once](const std::string& m) {
            if (!once->exchange(true)) reported->set_value(m);
        });
        auto future = reported->get_future();
        p.SetState(gst::StatePlaying);
        gst::Element sink = p.GetByName("sink");
        // Pulls until the sink gives no more, so the file has played out or failed before the
        // verdict: up to 2 s for an error to arrive, 200 ms of silence for a good file.
        while (sink.PullSample()) {
        }
        if (c.error) {
            ASSERT_EQ(future.wait_for(2s), std::future_status::ready) << c.file;
            EXPECT_NE(future.get().find("parse: "), std::string::npos);
        } else {
            EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout) << c.file;
        }
        p.SetState(gst::StateNull);
    }
}

}  // namespace
}  // namespace nv::task::testing
