/*
 * Builds elements and pipelines through the binding and checks their results, error texts and side
 * effects. Tests start from a launch string or from single elements, change state where needed,
 * then compare the binding's answer with a fixed value or with one read through the C API. State
 * changes can finish later on other threads, so position, duration and clock checks first wait for
 * the pipeline to settle. References taken through the C API are given back by the test itself.
 */
#include "gst_fixture.hpp"

#include <gst/gst.h>

#include <filesystem>

namespace nv::common::gst::test {
namespace {

using namespace std::chrono_literals;

TEST(Creation, FailuresGiveTheirTexts) {
    // Each case holds a function, so nothing is created until the loop calls it and a failure is
    // reported under its own label.
    struct Case {
        std::string what;
        std::function<std::string()> make;
        std::string text;
    };
    // The inner lambda outlives this call, so it copies the pointers; they point to string
    // literals, which last for the whole run.
    auto elementError = [](const char* f, const char* n) {
        return [=] { return ErrorText(ElementFactoryMake(f, n)); };
    };
    auto launchError = [](const char* d) {
        return [=] { return ErrorText(ParseLaunch(d)); };
    };
    // Two launch cases are subtle. The parser can hand back a partly built pipeline along with an
    // error, and a description of one element gives a bare element and not a pipeline. Both must
    // come out as errors.
    const Case cases[] = {
        {"unknown factory", elementError("nosuchfactory", "x"),
         "could not create a GStreamer element factoryName nosuchfactory, name x"},
        {"unknown factory, no name", elementError("nosuchfactory", ""),
         "could not create a GStreamer element factoryName nosuchfactory, name "},
        {"unknown element", launchError("nosuchelement ! fakesink"), "create pipeline error"},
        {"partial pipeline", launchError("fakesrc ! nosuchelement ! fakesink"), "create pipeline error"},
        {"syntax", launchError("fakesrc ! ! fakesink"), "create pipeline error"},
        {"unlinkable caps", launchError("audiotestsrc ! video/x-raw ! fakesink"), "create pipeline error"},
        {"unknown property", launchError("fakesrc nosuchproperty=1 ! fakesink"), "create pipeline error"},
        {"lone element", launchError("fakesrc"), "create pipeline error"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.make(), c.text) << c.what;
}

TEST(Creation, NamesComeFromTheCallerOrGStreamer) {
    EXPECT_EQ(Must(ElementFactoryMake("fakesrc", "src")).Name(), "src");
    // GStreamer adds a running number to the names it makes up, which depends on what was created
    // earlier in the process, so only the start is compared.
    EXPECT_TRUE(Must(ElementFactoryMake("fakesrc", "")).Name().starts_with("fakesrc"));
    EXPECT_EQ(Must(PipelineNew("main")).Name(), "main");
    EXPECT_TRUE(Must(PipelineNew("")).Name().starts_with("pipeline"));
    EXPECT_EQ(Element().Name(), "");
}

TEST(Creation, EveryPipelineRunsOnTheWallClock) {
    for (auto p : {Must(PipelineNew("")), Must(ParseLaunch("fakesrc ! fakesink"))}) {
        Clock clock = p.GetClock();
        ASSERT_TRUE(clock);
        // Starts as the type that is not expected, so a failed read cannot pass for the right
        // answer.
        GstClockType type = GST_CLOCK_TYPE_MONOTONIC;
        g_object_get(clock.Native(), "clock-type", &type, nullptr);
        EXPECT_EQ(type, GST_CLOCK_TYPE_REALTIME);
        // Both clocks count from the Unix epoch, so they should agree closely; a monotonic clock
        // has another starting point and would be far off. The 5 seconds leave room for a slow
        // machine.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto reading = std::chrono::nanoseconds(clock.GetClockTime());
        EXPECT_LT(std::chrono::abs(reading - now), 5s);
    }
}

TEST(Linking, ResultsAsGStreamerGivesThem) {
    Pipeline p = Must(PipelineNew(""));
    Pipeline other = Must(PipelineNew(""));
    Element src = Must(ElementFactoryMake("audiotestsrc", "a"));
    Element convert = Must(ElementFactoryMake("audioconvert", "b"));
    Element sink = Must(ElementFactoryMake("fakesink", "c"));
    Element video = Must(ElementFactoryMake("videoconvert", "d"));
    Element stranger = Must(ElementFactoryMake("fakesink", "e"));
    // An empty handle in the middle is skipped, and the elements after it are still added, as the
    // links below depend on them.
    p.AddMany(src, Element(), convert, sink, video);
    other.Add(stranger);
    // The cases run in order on shared elements. The converter's output is refused three times
    // before it is linked to the sink, which shows that a failed attempt leaves the pad free.
    struct Case {
        const char* what;
        Element from, to;
        bool linked;
    } cases[] = {
        {"compatible", src, convert, true},
        {"sink to source", sink, convert, false},
        {"audio to video", convert, video, false},
        {"different bins", convert, stranger, false},
        {"empty handle", convert, Element(), false},
        {"compatible again", convert, sink, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.from.Link(c.to), c.linked) << c.what;
}

TEST(Bins, ChildrenByNameAddAndRemove) {
    Pipeline p = Must(ParseLaunch("fakesrc name=src ! queue ! fakesink name=out"));
    EXPECT_EQ(p.GetByName("out").Name(), "out");
    EXPECT_FALSE(p.GetByName("nobody"));
    Pipeline outer = Must(PipelineNew(""));
    Element inner = Must(ElementFactoryMake("bin", "inner"));
    Element deep = Must(ElementFactoryMake("identity", "deep"));
    // Added through the C API because the inner bin is held here as a plain Element.
    gst_bin_add(GST_BIN(inner.Native()), deep.Native());  // the bin takes a reference of its own
    outer.Add(inner);
    EXPECT_EQ(outer.GetByName("deep").Native(), deep.Native());  // nested bins too
    outer.Remove(inner);
    EXPECT_FALSE(outer.GetByName("deep"));
    // The test's handle keeps the removed bin alive, so its parent can still be read.
    EXPECT_EQ(GST_OBJECT_PARENT(inner.Native()), nullptr);
}

TEST(States, ReturnsAsGStreamerGivesThem) {
    Pipeline p = Must(ParseLaunch("audiotestsrc ! fakesink"));
    // The sink must receive a first buffer before the change is complete, hence Async and the wait
    // for the message.
    EXPECT_EQ(p.SetState(StatePlaying), StateChangeAsync);
    EXPECT_EQ(WaitMessage(p, MessageAsyncDone).GetType(), MessageAsyncDone);
    EXPECT_EQ(p.SetState(StateNull), StateChangeSuccess);
    Pipeline live = Must(ParseLaunch("audiotestsrc is-live=true ! fakesink"));
    // A live source gives no data while paused, so the sink cannot preroll and GStreamer says so
    // instead of reporting Async.
    EXPECT_EQ(live.SetState(StatePaused), StateChangePreroll);
    Pipeline missing = Must(ParseLaunch("filesrc location=/nonexistent/file ! fakesink"));
    // The file is opened during the state change itself, so a missing one shows up in the return
    // value.
    EXPECT_EQ(missing.SetState(StatePlaying), StateChangeFailure);
    EXPECT_EQ(Element().SetState(StatePlaying), StateChangeFailure);
}

TEST(States, PipelineDroppedWhilePlayingStopsFirst) {
    GstElement* raw = nullptr;
    {
        Pipeline p = Must(ParseLaunch("audiotestsrc is-live=true ! fakesink"));
        p.SetState(StatePlaying);
        // Taking a bus handle and dropping it at once must not keep the pipeline from stopping
        // when its last handle goes.
        p.GetBus();
        // Without this extra reference the pointer would dangle once the scope ends.
        raw = GST_ELEMENT(gst_object_ref(p.Native()));
    }
    // There is no waiting here: the stop has to be complete by the time the handle's destructor
    // returns.
    EXPECT_EQ(GST_STATE(raw), GST_STATE_NULL);
    gst_object_unref(raw);
}

TEST(Queries, PositionAndDurationInWholeSeconds) {
    Pipeline p = Must(ParseLaunch("audiotestsrc ! audio/x-raw,rate=48000 ! fakesink"));
    // Nothing has been started, so there is no position to report.
    EXPECT_EQ(ErrorText(p.QueryPosition()), "position query failed");
    Element lone = Must(ElementFactoryMake("identity", ""));
    EXPECT_EQ(ErrorText(lone.QueryDuration()), "duration query failed");
    p.SetState(StatePaused);
    ASSERT_EQ(WaitMessage(p, MessageAsyncDone).GetType(), MessageAsyncDone);
    // The target is one nanosecond short of 3 seconds, to tell cutting off from rounding. The
    // accurate flag asks for this exact point.
    ASSERT_TRUE(p.SeekSimple(FormatTime, SeekFlagFlush | SeekFlagAccurate, 2'999'999'999ns));
    // A flushing seek makes the sink preroll again, which posts a second async-done; reading
    // earlier could give the old position.
    ASSERT_EQ(WaitMessage(p, MessageAsyncDone).GetType(), MessageAsyncDone);
    gint64 raw = 0;
    ASSERT_TRUE(gst_element_query_position(p.Native(), GST_FORMAT_TIME, &raw));
    // The raw position shows that the seek arrived near 3 seconds, so the 2 seconds below come
    // from dropping the fraction: 2.999999999 gives 2.
    EXPECT_GT(raw, 2'900'000'000);
    EXPECT_EQ(Must(p.QueryPosition()), 2s);
    EXPECT_TRUE(p.Seek(1s));
    EXPECT_FALSE(p.Seek(-1s));
    EXPECT_FALSE(Element().Seek(1s));

    Pipeline file = Must(ParseLaunch("filesrc location=" + Mp3File(2) + " ! mpegaudioparse ! fakesink"));
    file.SetState(StatePaused);
    ASSERT_EQ(WaitMessage(file, MessageAsyncDone).GetType(), MessageAsyncDone);
    // The encoded file may run slightly over 2 seconds; the fraction is dropped here as well.
    EXPECT_EQ(Must(file.QueryDuration()), 2s);
}

TEST(Clocks, ElementClockOnlyWhileRunning) {
    Pipeline p = Must(ParseLaunch("fakesrc ! fakesink name=sink"));
    Element sink = p.GetByName("sink");
    // The pipeline hands its clock to the elements when it starts playing, so before that the sink
    // has none.
    EXPECT_FALSE(sink.GetClock());
    EXPECT_TRUE(p.GetClock());  // the pipeline always answers
    p.SetState(StatePlaying);
    // SetState may return before the change is done, so this waits up to 5 seconds for it; the
    // clock and base time are read afterwards.
    ASSERT_EQ(gst_element_get_state(p.Native(), nullptr, nullptr, 5 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    EXPECT_TRUE(sink.GetClock());
    EXPECT_GT(p.GetClockBaseTime(), 0u);
    // The value is in nanoseconds, so this is 20 ms.
    p.SetLatency(20'000'000);
    EXPECT_EQ(p.GetLatency(), 20'000'000u);
    EXPECT_EQ(p.GetDelay(), 0u);
}

// Each value is written through SetObject and read back with g_object_get, which shows that it was
// converted to the property's own type. The variables must match those types exactly, as
// g_object_get writes through untyped pointers.
TEST(Properties, ValueKindsReachTheDeclaredTypes) {
    Element src = Must(ElementFactoryMake("appsrc", ""));
    Element file = Must(ElementFactoryMake("filesrc", ""));
    Element volume = Must(ElementFactoryMake("volume", ""));
    Element fake = Must(ElementFactoryMake("fakesrc", ""));
    Element split = Must(ElementFactoryMake("splitmuxsink", ""));
    Element mux = Must(ElementFactoryMake("matroskamux", ""));

    file.SetObject("location", "/tmp/a.mp3");
    // g_object_get hands out a new copy of a string and a new reference to an object, so each one
    // read in this test is released after its check.
    gchar* location = nullptr;
    g_object_get(file.Native(), "location", &location, nullptr);
    EXPECT_STREQ(location, "/tmp/a.mp3");
    g_free(location);

    volume.SetObject("volume", 0.25);
    volume.SetObject("mute", true);
    gdouble level = 0;
    gboolean mute = FALSE;
    g_object_get(volume.Native(), "volume", &level, "mute", &mute, nullptr);
    EXPECT_EQ(level, 0.25);
    EXPECT_TRUE(mute);

    fake.SetObject("num-buffers", 7);            // gint from a signed integer
    fake.SetObject("sizemax", std::uint32_t(9));  // gint from an unsigned one
    // 2^40 does not fit in 32 bits, so a conversion that narrowed the value would read back as 0.
    src.SetObject("max-bytes", std::int64_t(1) << 40);  // guint64: all 64 bits
    src.SetObject("min-percent", std::uint32_t(30));
    src.SetObject("format", 3);          // an enum from its number
    src.SetObject("stream-type", "seekable");  // an enum from its nick
    gint buffers = 0, sizemax = 0;
    guint64 maxBytes = 0;
    guint percent = 0;
    GstFormat format = GST_FORMAT_UNDEFINED;
    // Enum values are stored as int, so a plain gint can receive one without the enum's own
    // header.
    gint streamType = 0;
    g_object_get(fake.Native(), "num-buffers", &buffers, "sizemax", &sizemax, nullptr);
    g_object_get(src.Native(), "max-bytes", &maxBytes, "min-percent", &percent, "format", &format, "stream-type",
                 &streamType, nullptr);
    EXPECT_EQ(buffers, 7);
    EXPECT_EQ(sizemax, 9);
    EXPECT_EQ(maxBytes, std::uint64_t(1) << 40);
    EXPECT_EQ(percent, 30u);
    EXPECT_EQ(format, GST_FORMAT_TIME);
    EXPECT_EQ(streamType, 1);

    Caps caps(Handle<GstCaps>::Adopt(gst_caps_from_string("audio/x-raw,rate=8000")));
    src.SetObject("caps", caps);
    GstCaps* got = nullptr;
    g_object_get(src.Native(), "caps", &got, nullptr);
    EXPECT_TRUE(got && gst_caps_is_equal(got, caps.Native()));
    gst_caps_unref(got);

    split.SetObject("muxer", mux);
    GstElement* muxer = nullptr;
    g_object_get(split.Native(), "muxer", &muxer, nullptr);
    EXPECT_EQ(muxer, mux.Native());
    gst_object_unref(muxer);

    // The caps string is just a short way to build a structure named map; the property takes the
    // structure and not the caps.
    Caps map(Handle<GstCaps>::Adopt(gst_caps_from_string("map,video=video_0")));
    split.SetObject("muxer-pad-map", map.GetStructure(0));
    GstStructure* padMap = nullptr;
    g_object_get(split.Native(), "muxer-pad-map", &padMap, nullptr);
    ASSERT_TRUE(padMap);
    EXPECT_STREQ(gst_structure_get_string(padMap, "video"), "video_0");
    gst_structure_free(padMap);

    // Unknown properties and values that do not fit are refused without a critical.
    fake.SetObject("nosuchproperty", 1);
    // The property is an int with a minimum of -1, so a word and -5 are both refused, and the 7
    // set earlier must still be there.
    fake.SetObject("num-buffers", "many");
    fake.SetObject("num-buffers", -5);
    g_object_get(fake.Native(), "num-buffers", &buffers, nullptr);
    EXPECT_EQ(buffers, 7);
}

TEST(DotFiles, WrittenIntoTheConfiguredFolder) {
    Pipeline p = Must(ParseLaunch("fakesrc ! fakesink"));
    p.DumpDot("graph");
    EXPECT_TRUE(std::filesystem::exists(DotDir() + "/graph.dot"));
}

}  // namespace
}  // namespace nv::common::gst::test
