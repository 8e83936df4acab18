#include "system/webrtc/stream/rtmp.hpp"

#include "common/gst/callback_data.hpp"
#include "system/webrtc/stream/rtsp.hpp"
#include "system/webrtc/stream/stream_internal.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace nv::system::webrtc::stream {
namespace gst = common::gst;

namespace {

constexpr std::int64_t kTimeoutSeconds = 10;
constexpr std::int64_t kEveryKeyFrame = -1;
constexpr std::uint64_t kNoTime = ~std::uint64_t(0);
constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint32_t kTicksPerMs = 90;

bool isPlainAddress(std::string_view address) {
    return std::ranges::none_of(address, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= ' ' || u == 0x7F;
    });
}

constexpr std::string_view kRefused = "refused an address with white space or control characters";
constexpr std::string_view kRedialled = "the RTMP connection dropped";

// librtmp begins the bytes of every connection with an FLV file header: signature,
// version 1, the audio and video flags, and the header's size, 9.
bool startsFlvFile(GstBuffer* buffer) {
    constexpr std::uint8_t kSignature[] = {'F', 'L', 'V', 1};
    constexpr std::uint8_t kSize[] = {0, 0, 0, 9};
    constexpr std::uint8_t kFlags = 0x05;
    std::uint8_t head[9];
    if (gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head) return false;
    return std::equal(std::begin(kSignature), std::end(kSignature), head) && (head[4] & ~kFlags) == 0 &&
           std::equal(std::begin(kSize), std::end(kSize), head + 5);
}

}  // namespace

// rtmpsrc dials a dropped connection again by itself, and flvdemux, handed the new
// connection's FLV file mid-stream, yields nothing more. A second file header ends the
// stream instead, at once: whether the dial comes before the server is back or after, the
// endpoint fails the same way.
struct sRtmp::RedialWatch {
    bool started = false;  // the streaming thread's own
    std::atomic<bool> redialled{false};

    using Data = gst::CallbackData<std::shared_ptr<RedialWatch>>;

    static GstPadProbeReturn onBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) noexcept {
        const Data::Call call(data);
        RedialWatch& watch = **call;
        if (watch.redialled) return GST_PAD_PROBE_DROP;
        const bool fileHeader = startsFlvFile(GST_PAD_PROBE_INFO_BUFFER(info));
        if (!std::exchange(watch.started, true) || !fileHeader) return GST_PAD_PROBE_OK;
        watch.redialled = true;
        gst_pad_push_event(pad, gst_event_new_eos());
        return GST_PAD_PROBE_DROP;
    }
};

std::shared_ptr<ISource> NewRtmpSource(std::string_view address) {
    if (!isPlainAddress(address)) {
        logger()->error("[RTC:rtmp] {}", kRefused);
        return nullptr;
    }
    return std::make_shared<sRtmp>();
}

void sRtmp::fail(const std::string& text) {
    logger()->error("[RTC:rtmp] {}", text);
    if (!err) err = Error(text);
}

Status sRtmp::build(const std::string& address) {
    auto made = gst::PipelineNew("");
    if (!made) return std::unexpected(made.error());
    gst::Element src, queue, parse, filter, sink;
    for (auto [slot, factory, name] :
         {std::tuple{&src, "rtmpsrc", ""}, {&queue, "queue", ""}, {&demux, "flvdemux", ""},
          {&parse, "h264parse", ""}, {&filter, "capsfilter", ""}, {&sink, "appsink", "sink"}}) {
        auto element = gst::ElementFactoryMake(factory, name);
        if (!element) return Fail("no GStreamer element " + std::string(factory) + ": " + element.error().msg);
        *slot = *element;
    }
    src.SetObject("location", address);
    src.SetObject("timeout", kTimeoutSeconds);
    redial = std::make_shared<RedialWatch>();
    gst_pad_add_probe(src.GetStaticPad("src").Native(), GST_PAD_PROBE_TYPE_BUFFER, RedialWatch::onBuffer,
                      RedialWatch::Data::New(redial), RedialWatch::Data::Free);
    // FLV carries the parameter sets once, in its sequence header; a viewer joining a
    // running stream needs them before each key frame.
    parse.SetObject("config-interval", kEveryKeyFrame);
    filter.SetObject("caps", std::string("video/x-h264,stream-format=byte-stream"));
    made->AddMany(src, queue, demux, parse, filter, sink);
    if (!src.Link(queue) || !queue.Link(demux) || !parse.Link(filter) || !filter.Link(sink))
        return Fail("could not link the RTMP pipeline");
    demux.SetPadAddedCallback([parse](gst::Element, gst::Pad pad) {
        if (pad.Name() == "video") pad.Link(parse.GetStaticPad("sink"));
    });
    pipeline = *made;
    return {};
}

bool sRtmp::Connect(const std::string& address) {
    if (err) return false;
    if (pipeline) return true;
    if (!isPlainAddress(address)) {
        fail(std::string(kRefused));
        return false;
    }
    if (auto built = build(address); !built) {
        fail(built.error().msg);
        return false;
    }
    lastPts.reset();
    if (pipeline.SetState(gst::StatePlaying) == gst::StateChangeFailure) {
        fail("could not start the RTMP stream");
        return false;
    }
    return true;
}

std::optional<Package> sRtmp::GetPackage() {
    if (!pipeline) return std::nullopt;
    const auto sink = pipeline.GetByName("sink");
    if (!sink) {
        fail("sink not found");
        return std::nullopt;
    }
    auto sample = sink.TryPullSample(std::chrono::seconds(kTimeoutSeconds));
    if (!sample) {
        fail(redial->redialled ? std::string(kRedialled) : sample.error().msg);
        return std::nullopt;
    }
    // Without a duration of its own, a buffer counts the time since the one before.
    std::uint64_t duration = sample->Duration;
    if (duration == kNoTime)
        duration = lastPts && sample->Pts != kNoTime && sample->Pts > *lastPts ? sample->Pts - *lastPts : 0;
    if (sample->Pts != kNoTime) lastPts = sample->Pts;
    const auto ticks = static_cast<std::uint32_t>(duration / kNsPerMs * kTicksPerMs);
    return Package{{std::move(sample->Data), ticks}, true};
}

void sRtmp::Close() {
    if (!pipeline) return;
    // NULL, not PAUSED: only NULL wakes a pull that is waiting for the next buffer.
    pipeline.SetState(gst::StateNull);
    pipeline = {};
    demux = {};
    redial.reset();
}

std::uint8_t sRtmp::AudioPayloadType() { return kNoAudio; }
std::uint8_t sRtmp::VideoPayloadType() { return kCameraVideoPayloadType; }
void sRtmp::PutAFarendPacket(std::span<const std::int16_t>) {}

}  // namespace nv::system::webrtc::stream
