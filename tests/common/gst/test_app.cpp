/*
 * Pushes bytes into an appsrc, pulls samples from an appsink, and checks both the data and the
 * error texts. The first tests cover the two ends alone: missing timestamps, refusals, and what
 * releases a pull that is blocked. The later ones run whole audio chains, where packets drawn
 * through one pipeline's sink are measured or fed into another. A pull blocks until data, end of
 * stream or a stop, so tests that must act meanwhile run it on a second thread.
 */
#include "gst_fixture.hpp"

#include <gst/gst.h>

#include <atomic>
#include <future>
#include <thread>

namespace nv::common::gst::test {
namespace {

using namespace std::chrono_literals;

// One text covers end of stream, a stopped pipeline and an element that is not an appsink, so a
// caller cannot tell these apart by the message.
constexpr const char* kPullError = "could not pull a sample from appsink";
// All 64 bits set, which is how GStreamer marks a buffer time or offset as not known.
constexpr std::uint64_t kNone = ~std::uint64_t(0);

// The paging console's pipeline, character for character.
constexpr const char* kCallerPipe =
    "appsrc name=source format=time is-live=true do-timestamp=true ! "
    "application/x-rtp,media=audio,payload=111,encoding-name=OPUS ! rtpopusdepay ! opusdec  ! audioconvert ! "
    "audio/x-raw, rate=48000, channels=2 ! appsink  name=sink";

// A pull on its own thread, as the task player runs it; gives the pull's error text.
std::future<std::string> pullAsync(const Element& sink) {
    // The explicit async policy matters: a deferred task would not start until get(), and wait_for
    // would report deferred instead of timeout. The handle is captured by value, so the thread
    // keeps the sink usable after the caller's handle goes. The future's destructor waits for the
    // pull, so a pull that is not released hangs the test.
    return std::async(std::launch::async, [sink] { return ErrorText(sink.PullSample()); });
}

// Blocks until the first failed pull and drops its error text, so the stream must end or be
// stopped for this to return.
std::vector<Sample> pullAll(const Element& sink) {
    std::vector<Sample> samples;
    for (auto s = sink.PullSample(); s; s = sink.PullSample()) samples.push_back(std::move(*s));
    return samples;
}

TEST(AppSink, BytesComeBackWithoutTimestamps) {
    Pipeline p = Must(ParseLaunch("appsrc name=source format=time ! appsink name=sink sync=false"));
    Element source = p.GetByName("source"), sink = p.GetByName("sink");
    p.SetState(StatePlaying);
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 0, 255};
    ASSERT_TRUE(source.PushBuffer(bytes));
    // An empty buffer is still a buffer: it must come out as a sample without data and not be
    // taken for the end.
    ASSERT_TRUE(source.PushBuffer({}));
    // Two buffers are still to be pulled, and the sink reports the end once they are drained, as
    // the last line checks.
    EXPECT_FALSE(sink.IsEOS());
    ASSERT_TRUE(source.EndOfStream());
    Sample s = Must(sink.PullSample());
    EXPECT_EQ(s.Data, bytes);
    // Nothing stamps the buffers here, as do-timestamp is not set, so the fields must say unknown
    // and not zero, which would be a real time.
    EXPECT_EQ(s.Pts, kNone);
    EXPECT_EQ(s.Dts, kNone);
    EXPECT_EQ(s.Duration, kNone);
    EXPECT_EQ(s.Offset, kNone);
    EXPECT_TRUE(Must(sink.PullSample()).Data.empty());
    EXPECT_EQ(ErrorText(sink.PullSample()), kPullError);
    EXPECT_TRUE(sink.IsEOS());
}

TEST(AppSrc, RefusalsGiveTheirTexts) {
    Pipeline p = Must(ParseLaunch("appsrc name=source ! fakesink name=other"));
    Element source = p.GetByName("source"), other = p.GetByName("other");
    const std::uint8_t byte[1] = {7};
    // Success becomes the empty string, so a comparison with "" below means the call was accepted.
    auto text = [](const Status& s) { return s ? std::string() : s.error().what(); };
    EXPECT_EQ(text(other.PushBuffer(byte)), "could not push buffer on appsrc element");  // not an appsrc
    EXPECT_EQ(text(other.EndOfStream()), "could not send end_of_stream");
    EXPECT_EQ(ErrorText(other.PullSample()), kPullError);
    p.SetState(StatePlaying);
    EXPECT_EQ(text(source.PushBuffer(byte)), "");
    EXPECT_EQ(text(source.EndOfStream()), "");
    EXPECT_EQ(text(source.PushBuffer(byte)), "could not push buffer on appsrc element");  // after end of stream
    p.SetState(StateNull);
    EXPECT_EQ(text(source.PushBuffer(byte)), "could not push buffer on appsrc element");  // stopped
    EXPECT_EQ(text(source.EndOfStream()), "could not send end_of_stream");
}

// The source gets no data, so the pull can end only through a state change. Both changes come from
// other threads, joined before the next wait, so each time-out is measured after the change was
// made.
TEST(AppSink, NullReleasesABlockedPullAndPausedDoesNot) {
    Pipeline p = Must(ParseLaunch("appsrc name=source ! appsink name=sink"));
    Element sink = p.GetByName("sink");
    p.SetState(StatePlaying);
    auto pull = pullAsync(sink);
    EXPECT_EQ(pull.wait_for(200ms), std::future_status::timeout);
    std::thread([p] { p.SetState(StatePaused); }).join();
    EXPECT_EQ(pull.wait_for(300ms), std::future_status::timeout);
    std::thread([p] { p.SetState(StateNull); }).join();
    ASSERT_EQ(pull.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(pull.get(), kPullError);
}

// The optional lets the test drop its pipeline handle at a chosen moment. The sink's handle and
// the pull's copy outlive it, so the release must come from the pipeline being stopped and not
// from the sink being destroyed.
TEST(AppSink, DroppingThePipelineReleasesABlockedPull) {
    auto p = std::make_optional(Must(ParseLaunch("appsrc name=source ! appsink name=sink")));
    Element sink = p->GetByName("sink");
    p->SetState(StatePlaying);
    auto pull = pullAsync(sink);
    EXPECT_EQ(pull.wait_for(100ms), std::future_status::timeout);
    p.reset();
    ASSERT_EQ(pull.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(pull.get(), kPullError);
}

TEST(AppSink, ATimedPullGivesASampleAndTellsTimeoutFromTheEnd) {
    Pipeline p = Must(ParseLaunch("appsrc name=source format=time ! appsink name=sink sync=false"));
    Element source = p.GetByName("source"), sink = p.GetByName("sink");
    p.SetState(StatePlaying);
    EXPECT_EQ(ErrorText(sink.TryPullSample(100ms)), "no sample from appsink in time");
    const std::vector<std::uint8_t> bytes = {4, 5};
    ASSERT_TRUE(source.PushBuffer(bytes));
    EXPECT_EQ(Must(sink.TryPullSample(5s)).Data, bytes);
    ASSERT_TRUE(source.EndOfStream());
    // The time-out is generous, but the answer must be the end-of-stream text and not the time-out
    // text.
    EXPECT_EQ(ErrorText(sink.TryPullSample(5s)), kPullError);
    Pipeline other = Must(ParseLaunch("appsrc name=source ! fakesink name=other"));
    EXPECT_EQ(ErrorText(other.GetByName("other").TryPullSample(100ms)), kPullError) << "not an appsink";
}

// The broadcast shape: file, parser, payloader and application sink, with defaults.
TEST(Mp3Pipeline, RtpPacketsOfMpegAudioCoverTheFile) {
    Pipeline p = Must(PipelineNew(""));
    Element source = Must(ElementFactoryMake("filesrc", "source"));
    Element parse = Must(ElementFactoryMake("mpegaudioparse", "parse"));
    Element rtp = Must(ElementFactoryMake("rtpmpapay", "rtp"));
    Element sink = Must(ElementFactoryMake("appsink", "sink"));
    source.SetObject("location", Mp3File(2));
    // Elements go into the pipeline before they are linked, since GStreamer refuses links between
    // elements with different parents.
    p.Add(source);
    p.AddMany(parse, rtp, sink);
    ASSERT_TRUE(source.Link(parse) && parse.Link(rtp) && rtp.Link(sink));
    ASSERT_NE(p.SetState(StatePlaying), StateChangeFailure);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Sample> packets = pullAll(sink);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_GT(packets.size(), 10u);
    for (const Sample& s : packets) {
        // The fixed RTP header takes 12 bytes, so a longer packet carries payload; this also makes
        // the fixed byte indexes below valid.
        ASSERT_GT(s.Data.size(), 12u);
        EXPECT_EQ(s.Data[0] >> 6, 2);     // RTP version
        EXPECT_EQ(s.Data[1] & 0x7f, 14);  // MPEG audio
    }
    // The last packet's duration is added because its timestamp marks its start. The sum is in
    // nanoseconds, so 2000000000 gives 2.0.
    const double ptsSpan = double(packets.back().Pts + packets.back().Duration - packets.front().Pts) / 1e9;
    EXPECT_NEAR(ptsSpan, 2.0, 0.1);
    // Bytes 4 to 7 hold the RTP timestamp, highest byte first: 00 01 5F 90 reads as 90000, one
    // second on the 90 kHz clock.
    const auto rtpTime = [](const Sample& s) {
        return std::uint32_t(s.Data[4]) << 24 | std::uint32_t(s.Data[5]) << 16 | std::uint32_t(s.Data[6]) << 8 | s.Data[7];
    };
    // The subtraction is unsigned 32-bit, so a timestamp that wraps still gives the right span:
    // from 4294967000 to 179704 is 296 + 179704 = 180000 ticks, or 2 seconds.
    const double span = double(rtpTime(packets.back()) - rtpTime(packets.front())) / 90000 +
                        double(packets.back().Duration) / 1e9;
    EXPECT_NEAR(span, 2.0, 0.1);
    EXPECT_GT(took, 1500ms);  // the sink's default sync paces the samples
    EXPECT_EQ(ErrorText(sink.PullSample()), kPullError);
}

// Encodes a test tone and returns whole RTP packets, headers included. Each buffer of 960 samples
// at 48000 Hz lasts 20 ms, and sync=false lets the run finish faster than real time.
std::vector<std::vector<std::uint8_t>> opusPackets(int frames) {
    Pipeline enc = Must(ParseLaunch("audiotestsrc num-buffers=" + std::to_string(frames) +
                                    " samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! "
                                    "rtpopuspay pt=111 ! appsink name=sink sync=false"));
    Element sink = enc.GetByName("sink");
    enc.SetState(StatePlaying);
    std::vector<std::vector<std::uint8_t>> packets;
    for (Sample& s : pullAll(sink)) packets.push_back(std::move(s.Data));
    return packets;
}

TEST(CallerPipeline, OpusRtpBecomes48kHzStereo) {
    const auto packets = opusPackets(50);  // one second of 20 ms frames
    ASSERT_GE(packets.size(), 50u);
    Pipeline p = Must(ParseLaunch(kCallerPipe));
    Element source = p.GetByName("source"), sink = p.GetByName("sink");
    ASSERT_TRUE(source && sink);
    ASSERT_NE(p.SetState(StatePlaying), StateChangeFailure);
    // Pulling starts before the first push and runs alongside it, so samples are drained as they
    // are decoded.
    auto pulled = std::async(std::launch::async, [sink] { return pullAll(sink); });
    for (const auto& packet : packets) {
        ASSERT_TRUE(source.PushBuffer(packet));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(source.EndOfStream());
    ASSERT_EQ(pulled.wait_for(10s), std::future_status::ready);
    const std::vector<Sample> samples = pulled.get();
    ASSERT_FALSE(samples.empty());
    // The caps are read while the pipeline is still up. It fixes rate and channels but not the
    // sample format, which has to be looked up before bytes can be counted.
    Structure s = sink.GetStaticPad("sink").GetCurrentCaps().GetStructure(0);
    EXPECT_EQ(Must(s.GetInt("rate")), 48000);
    EXPECT_EQ(Must(s.GetInt("channels")), 2);
    const std::string format = Must(s.GetString("format"));
    // An unexpected format gives 0, which the next check turns into a failure naming the format
    // before it can reach the division.
    const std::size_t bytesPerSample = format.starts_with("S16") ? 2 : format.starts_with("F32") ? 4 : 0;
    ASSERT_NE(bytesPerSample, 0u) << format;
    std::size_t bytes = 0;
    for (const Sample& sample : samples) bytes += sample.Data.size();
    // Length comes from the byte count, as the timestamps follow the arrival of packets pushed
    // faster than real time. With S16, one second is 2 * 2 * 48000 = 192000 bytes.
    const double seconds = double(bytes) / (bytesPerSample * 2 * 48000);
    EXPECT_NEAR(seconds, 1.0, 0.05);
}

}  // namespace
}  // namespace nv::common::gst::test
