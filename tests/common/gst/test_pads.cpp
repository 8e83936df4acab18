/*
 * Checks pads, structures, bus messages, queries and the video overlay calls against what
 * GStreamer itself reports. Many tests go below the binding through Native() and the C API, to
 * read a value back or to trigger a signal at a chosen moment. The pad-added tests are about
 * threads and lifetime: which thread a handler runs on, when it is disconnected, and what happens
 * if it releases its own pipeline. Where results arrive from other threads, the tests wait for a
 * message or poll with a limit.
 */
#include "gst_fixture.hpp"

#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace nv::common::gst::test {
namespace {

using namespace std::chrono_literals;

TEST(Pads, LinkAndUnlinkResults) {
    Element src = Must(ElementFactoryMake("fakesrc", ""));
    Element sink = Must(ElementFactoryMake("fakesink", ""));
    Element inBin = Must(ElementFactoryMake("fakesink", ""));
    Pipeline p = Must(PipelineNew(""));
    // This sink gets a parent while the source has none, which is what makes the later link
    // between them a hierarchy error.
    p.Add(inBin);
    Pad out = src.GetStaticPad("src");
    Pad in = sink.GetStaticPad("sink");
    ASSERT_TRUE(out && in);
    EXPECT_FALSE(src.GetStaticPad("nosuchpad"));
    EXPECT_EQ(out.Name(), "src");
    EXPECT_FALSE(out.IsLinked());
    // The calls are stored and not made here; the loop below runs them in order, and each case
    // relies on the link state left by the ones before. Unlink answers with plain numbers: 1 when
    // it parted the pads, 0 when they were not linked to each other.
    struct Case {
        const char* what;
        std::function<PadLinkReturn()> call;
        PadLinkReturn result;
    } cases[] = {
        {"link", [&] { return out.Link(in); }, PadLinkOk},
        {"link again", [&] { return out.Link(in); }, PadLinkWasLinked},
        {"wrong direction", [&] { return in.Link(out); }, PadLinkWrongDirection},
        {"unlink linked", [&] { return out.Unlink(in); }, PadLinkReturn(1)},
        {"unlink apart", [&] { return out.Unlink(in); }, PadLinkReturn(0)},
        {"wrong hierarchy", [&] { return out.Link(inBin.GetStaticPad("sink")); }, PadLinkWrongHierarchy},
        {"empty", [&] { return out.Link(Pad()); }, PadLinkRefused},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
    // The source pad must still be free after the refused links, so the same pair can be joined
    // again.
    EXPECT_EQ(out.Link(in), PadLinkOk);
    EXPECT_TRUE(out.IsLinked());
    EXPECT_TRUE(in.IsLinked());
}

TEST(Pads, RequestPadsFromTemplates) {
    Element tee = Must(ElementFactoryMake("tee", ""));
    PadTemplate request = tee.GetPadTemplate("src_%u");
    ASSERT_TRUE(request);
    EXPECT_FALSE(tee.GetPadTemplate("nosuchtemplate"));
    // An empty name lets the element choose, and the first pad gets index 0; a name that fits the
    // template is used as given.
    EXPECT_EQ(tee.GetRequestPad(request, "").Name(), "src_0");
    EXPECT_EQ(tee.GetRequestPad(request, "src_7").Name(), "src_7");
    EXPECT_FALSE(tee.GetRequestPad(tee.GetPadTemplate("sink"), ""));  // not a request template
    EXPECT_FALSE(tee.GetRequestPad(PadTemplate(), ""));
}

TEST(Pads, EndOfStreamAndCurrentCaps) {
    Pipeline p = Must(ParseLaunch("audiotestsrc num-buffers=2 ! audio/x-raw,rate=8000,channels=1 ! fakesink name=out"));
    Pad in = p.GetByName("out").GetStaticPad("sink");
    // Caps are settled when data starts to flow, so a pad in a pipeline that has not started has
    // none.
    EXPECT_FALSE(in.GetCurrentCaps());
    EXPECT_FALSE(in.IsEOS());
    p.SetState(StatePlaying);
    ASSERT_EQ(WaitMessage(p, MessageEos).GetType(), MessageEos);
    // The sink posts its message before the pad marks the event.
    for (int i = 0; i < 50 && !in.IsEOS(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(in.IsEOS());
    Caps caps = in.GetCurrentCaps();
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps.GetStructure(0).GetName(), "audio/x-raw");
    EXPECT_EQ(caps.ToString(), caps.String());
    EXPECT_TRUE(caps.ToString().starts_with("audio/x-raw"));
    // The caps hold one structure, so index 1 is past the end and gives an empty one.
    EXPECT_FALSE(caps.GetStructure(1));
}

TEST(Pads, PropertiesAndTheElementKind) {
    Element mixer = Must(ElementFactoryMake("audiomixer", ""));
    Pad in = mixer.GetRequestPad(mixer.GetPadTemplate("sink_%u"), "");
    ASSERT_TRUE(in);
    in.SetObject("volume", 0.5);
    in.SetObject("mute", true);
    gdouble volume = 0;
    gboolean mute = FALSE;
    g_object_get(in.Native(), "volume", &volume, "mute", &mute, nullptr);
    EXPECT_EQ(volume, 0.5);
    EXPECT_TRUE(mute);
    // Threads may already be running in this process, and a bare fork would copy just the calling
    // one. The threadsafe style starts the test binary afresh for the child instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An element is not a value that a pad property takes, and passing one ends the process with
    // this text.
    EXPECT_DEATH(in.SetObject("volume", mixer), "SetObject: don't know how to set value for type nv::common::gst::Element");
}

TEST(PadAdded, HandlerRunsOnAStreamingThreadForEachNewPad) {
    const std::string& mkv = MediaFile(
        "two-tracks.mkv", {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.3", "-f", "lavfi", "-i",
                           "sine=frequency=880:duration=0.3", "-map", "0", "-map", "1", "-c:a", "pcm_s16le"});
    Pipeline p = Must(ParseLaunch("filesrc location=" + mkv + " ! matroskademux name=demux"));
    Element demux = p.GetByName("demux");
    std::mutex mu;
    std::vector<std::string> pads;
    std::set<std::thread::id> threads;
    // The handler captures locals by reference and can run beside the test thread, so every access
    // to the two containers takes the mutex. Those locals are destroyed before the pipeline
    // handle, so the pipeline has to be stopped before the test returns.
    demux.SetPadAddedCallback([&](Element element, Pad pad) {
        std::scoped_lock lk(mu);
        EXPECT_EQ(element.Native(), demux.Native());
        pads.push_back(pad.Name());
        threads.insert(std::this_thread::get_id());
    });
    // Paused is enough: the demuxer reads the headers and adds its pads while prerolling.
    p.SetState(StatePaused);
    for (int i = 0; i < 100; ++i) {
        // The lock lasts for the if statement and is free again during the sleep, so the handler
        // can get in. The loop gives up after 100 * 20 ms, or 2 seconds.
        if (std::scoped_lock lk(mu); pads.size() == 2) break;
        std::this_thread::sleep_for(20ms);
    }
    // Going to NULL ends the streaming threads, so no handler can touch the locals after this.
    p.SetState(StateNull);
    std::scoped_lock lk(mu);
    EXPECT_EQ(pads, (std::vector<std::string>{"audio_0", "audio_1"}));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(PadAdded, NoHandlerRunsAfterTheLastHandleGoes) {
    std::atomic<int> calls = 0;
    Pipeline p = Must(PipelineNew(""));
    Element demux = Must(ElementFactoryMake("matroskademux", "demux"));
    demux.SetPadAddedCallback([&](Element, Pad) { ++calls; });
    p.Add(demux);
    // A borrowed pointer, valid because the pipeline keeps its own reference to the element.
    GstElement* raw = demux.Native();
    demux = Element();  // the pipeline still holds the element
    GstPad* pad = gst_pad_new("late", GST_PAD_SRC);
    // The signal runs its handlers on the calling thread before this returns, so the counter can
    // be checked at once without waiting.
    gst_element_add_pad(raw, pad);  // emits pad-added
    EXPECT_EQ(calls, 0);
    Element again = p.GetByName("demux");
    again.SetPadAddedCallback([&](Element, Pad) { ++calls; });
    // The two handlers add different amounts to show which one ran: 10 means the second alone, 1
    // the first alone, and 11 both.
    again.SetPadAddedCallback([&](Element, Pad) { calls += 10; });  // replaces the first
    gst_element_add_pad(raw, gst_pad_new("later", GST_PAD_SRC));
    EXPECT_EQ(calls, 10);
}

// The handler drops the pipeline's last outside handle: the handler's own copy then goes
// last, and the pipeline is stopped on another thread rather than the signalling one.
TEST(PadAdded, PipelineReleasedInsideItsHandler) {
    auto owner = std::make_optional(Must(ParseLaunch("audiotestsrc is-live=true ! fakesink")));
    owner->SetState(StatePlaying);
    // An extra reference keeps the element readable after the handler has dropped the last handle,
    // and is released at the end.
    GstElement* raw = GST_ELEMENT(gst_object_ref(owner->Native()));
    std::atomic<bool> ran = false;
    owner->SetPadAddedCallback([&](Element, Pad) {
        owner.reset();
        ran = true;
    });
    gst_element_add_pad(raw, gst_ghost_pad_new_no_target("extra", GST_PAD_SRC));
    EXPECT_TRUE(ran);
    // The stop is not finished when the signal returns, so the state is polled for up to 250 * 20
    // ms, or 5 seconds.
    for (int i = 0; i < 250 && GST_STATE(raw) != GST_STATE_NULL; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(GST_STATE(raw), GST_STATE_NULL);
    gst_object_unref(raw);
}

TEST(Structures, TypedGettersAndSetters) {
    Caps caps(Handle<GstCaps>::Adopt(
        gst_caps_from_string("audio/x-raw,rate=(int)48000,format=(string)S16LE,big=(gint64)5000000000,"
                             "count=(uint)7,live=(boolean)true")));
    Structure s = caps.GetStructure(0);
    EXPECT_EQ(s.GetName(), "audio/x-raw");
    EXPECT_EQ(Must(s.GetInt("rate")), 48000);
    EXPECT_EQ(Must(s.GetInt64("big")), 5'000'000'000);
    EXPECT_EQ(Must(s.GetUint("count")), 7u);
    EXPECT_TRUE(Must(s.GetBool("live")));
    EXPECT_EQ(Must(s.GetString("format")), "S16LE");
    // The getters are strict about type: rate is an int, so asking for it as int64 or uint fails
    // although 48000 would fit both. A wrong type, an absent field and an empty structure all give
    // the same form of text.
    struct Case {
        std::string got, text;
    } cases[] = {
        {ErrorText(s.GetInt("format")), "structure does not have a int named format"},
        {ErrorText(s.GetInt64("rate")), "structure does not have a int64 named rate"},
        {ErrorText(s.GetUint("rate")), "structure does not have a uint named rate"},
        {ErrorText(s.GetBool("absent")), "structure does not have a bool named absent"},
        {ErrorText(s.GetString("rate")), "structure does not have a string named rate"},
        {ErrorText(Structure().GetInt("rate")), "structure does not have a int named rate"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.text);

    // The text form is compared before and after, so a refused value must leave every field as it
    // was.
    const std::string before = s.ToString();
    s.SetValue("gain", 0.5);  // not a kind structures take
    EXPECT_EQ(s.ToString(), before);
    s.SetValue("channels", 2);
    s.SetValue("layout", "interleaved");
    s.SetValue("count", std::uint32_t(9));
    s.SetValue("live", false);
    // 0x100000003 is 2^32 + 3, and the field is stored as an int, so 3 is left.
    s.SetValue("wide", std::int64_t(0x100000003));  // low 32 bits
    EXPECT_EQ(Must(s.GetInt("channels")), 2);
    EXPECT_EQ(Must(s.GetString("layout")), "interleaved");
    EXPECT_EQ(Must(s.GetUint("count")), 9u);
    EXPECT_FALSE(Must(s.GetBool("live")));
    EXPECT_EQ(Must(s.GetInt("wide")), 3);
}

TEST(Bus, MessagesFromARunningPipeline) {
    Pipeline p = Must(ParseLaunch("fakesrc num-buffers=3 ! fakesink"));
    Bus bus = p.GetBus();
    EXPECT_FALSE(bus.Pop());
    EXPECT_FALSE(bus.HavePending());
    const auto start = std::chrono::steady_clock::now();
    // A zero time-out must return at once with nothing; the one-second bound just tells this apart
    // from a call that blocks.
    EXPECT_FALSE(bus.TimedPopFiltered(0ns, MessageAny));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    p.SetState(StatePaused);
    Message first = Must(bus.PopTimed());
    EXPECT_EQ(first.GetType(), MessageStateChanged);
    EXPECT_EQ(first.GetName(), "state-changed");
    const StateChange change = first.ParseStateChanged();
    EXPECT_EQ(change.oldState, StateNull);
    EXPECT_EQ(change.newState, StateReady);
    EXPECT_TRUE(first.GetStructure());
    // An empty message gives a neutral answer and needs no check by the caller.
    EXPECT_EQ(Message().ParseStateChanged().newState, StateVoidPending);
    p.SetState(StatePlaying);
    // Errors are in the mask too, so a failed run ends the pull and shows up in the type check.
    // State changes queued before the end are skipped.
    Message eos = bus.Pull(MessageEos | MessageError);
    EXPECT_EQ(eos.GetType(), MessageEos);
    EXPECT_EQ(eos.GetName(), "eos");
    EXPECT_FALSE(eos.GetStructure());
    EXPECT_TRUE(bus.HavePending() || !bus.Pop());
}

TEST(Queries, SeekingAndEvents) {
    Pipeline p = Must(ParseLaunch("filesrc location=" + Mp3File(2) + " ! mpegaudioparse ! fakesink"));
    p.SetState(StatePaused);
    // The pipeline has to finish prerolling first, as the parser cannot answer about seeking
    // before it has seen data.
    ASSERT_EQ(WaitMessage(p, MessageAsyncDone).GetType(), MessageAsyncDone);
    GstQuery* q = gst_query_new_seeking(GST_FORMAT_TIME);
    // The same query is wrapped twice: once to be filled in by the pipeline, once to be read. The
    // test keeps its own reference across both and releases it afterwards.
    ASSERT_TRUE(p.Query(Query(q)));
    const Seeking seeking = Query(q).ParseSeeking(FormatTime);
    gst_query_unref(q);
    EXPECT_TRUE(seeking.seekable);
    EXPECT_EQ(seeking.start, 0ns);
    EXPECT_GT(seeking.end, 1s);
    // Seeks to one second at normal speed; the stop position has type NONE and so stays unchanged.
    EXPECT_TRUE(p.SendEvent(Event(gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
                                                     GST_SECOND, GST_SEEK_TYPE_NONE, 0))));
    EXPECT_FALSE(Element().SendEvent(Event(gst_event_new_eos())));
}

// There is nothing to compare here: the test passes if the calls return, since a critical would
// end the process. The player is not started, so no window is drawn on.
TEST(VideoOverlay, OnlyElementsWithTheInterface) {
    Element player = Must(ElementFactoryMake("playbin", ""));
    player.VideoOverlaySetWindowHandle(42);
    player.VideoOverlayHandleEvents(false);
    player.VideoOverlayExpose();
    Element plain = Must(ElementFactoryMake("fakesink", ""));
    plain.VideoOverlaySetWindowHandle(42);  // ignored, no critical
    plain.VideoOverlayExpose();
    plain.VideoOverlayHandleEvents(true);
}

}  // namespace
}  // namespace nv::common::gst::test
