#include "system/webrtc/stream/rtmp.hpp"

#include "system/webrtc/stream/rtsp.hpp"
#include "system/webrtc/stream/stream_internal.hpp"

#include <gst/gst.h>

#include <algorithm>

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

}  // namespace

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
    // rtmp2src, not rtmpsrc: rtmpsrc's unlock closes the librtmp connection on the thread
    // that stops the pipeline while its streaming thread still reads through it, which
    // frees librtmp's state twice. rtmp2src cancels its reads, and never dials again by
    // itself, so a dropped connection ends the stream.
    for (auto [slot, factory, name] :
         {std::tuple{&src, "rtmp2src", ""}, {&queue, "queue", ""}, {&demux, "flvdemux", ""},
          {&parse, "h264parse", ""}, {&filter, "capsfilter", ""}, {&sink, "appsink", "sink"}}) {
        auto element = gst::ElementFactoryMake(factory, name);
        if (!element) return Fail("no GStreamer element " + std::string(factory) + ": " + element.error().msg);
        *slot = *element;
    }
    src.SetObject("location", address);
    src.SetObject("timeout", kTimeoutSeconds);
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
        fail(sample.error().msg);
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
}

std::uint8_t sRtmp::AudioPayloadType() { return kNoAudio; }
std::uint8_t sRtmp::VideoPayloadType() { return kCameraVideoPayloadType; }
void sRtmp::PutAFarendPacket(std::span<const std::int16_t>) {}

}  // namespace nv::system::webrtc::stream
