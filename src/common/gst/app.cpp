// The application source and sink. A pulled sample owns a copy of its bytes, so it stays
// valid after GStreamer's buffer is gone.
#include "common/gst/internal.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <climits>
#include <string>

namespace nv::common::gst {
namespace {

// Kept apart from kPullError so that a caller can tell a quiet stream from one that has ended or
// stopped.
constexpr const char* kPushError = "could not push buffer on appsrc element";
constexpr const char* kPullError = "could not pull a sample from appsink";
constexpr const char* kPullTimeout = "no sample from appsink in time";

struct SampleUnref {
    void operator()(GstSample* s) const noexcept { gst_sample_unref(s); }
};
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;

// Holds a read mapping for the object's lifetime; test it before using begin() or end(), whose
// pointers end with it. Copying is off because two owners would unmap twice.
class BufferMap {
public:
    explicit BufferMap(GstBuffer* b) : buffer_(b), mapped_(gst_buffer_map(b, &info_, GST_MAP_READ)) {}
    ~BufferMap() {
        if (mapped_) gst_buffer_unmap(buffer_, &info_);
    }
    BufferMap(const BufferMap&) = delete;
    BufferMap& operator=(const BufferMap&) = delete;
    explicit operator bool() const { return mapped_; }
    const std::uint8_t* begin() const { return info_.data; }
    const std::uint8_t* end() const { return info_.data + info_.size; }

private:
    GstBuffer* buffer_;
    // Must stay declared before mapped_: members are set up in this order, and clearing info_
    // after gst_buffer_map filled it would lose the data pointer and size.
    GstMapInfo info_{};
    bool mapped_;
};

std::string describe(const GstBuffer* b) {
    return "&GstBuffer{pts:" + std::to_string(GST_BUFFER_PTS(b)) + " dts:" + std::to_string(GST_BUFFER_DTS(b)) +
           " duration:" + std::to_string(GST_BUFFER_DURATION(b)) + " offset:" + std::to_string(GST_BUFFER_OFFSET(b)) +
           " offset_end:" + std::to_string(GST_BUFFER_OFFSET_END(b)) + " size:" +
           std::to_string(gst_buffer_get_size(const_cast<GstBuffer*>(b))) + "}";
}

GstAppSrc* appSrc(GstElement* e) { return e && GST_IS_APP_SRC(e) ? GST_APP_SRC(e) : nullptr; }
GstAppSink* appSink(GstElement* e) { return e && GST_IS_APP_SINK(e) ? GST_APP_SINK(e) : nullptr; }

// Takes over the sample and copies its bytes out. The map is a local, so it is unmapped before the
// sample lets go of the buffer. A null sample, or one without a buffer, gives kPullError.
Result<Sample> copied(SamplePtr sample) {
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
    if (!buffer) return Fail(kPullError);
    BufferMap map(buffer);
    if (!map) return Fail("could not map gstBuffer " + describe(buffer));
    return Sample{{map.begin(), map.end()},
                  GST_BUFFER_DURATION(buffer),
                  GST_BUFFER_PTS(buffer),
                  GST_BUFFER_DTS(buffer),
                  GST_BUFFER_OFFSET(buffer),
                  GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) != 0};
}

}  // namespace

Status Element::PushBuffer(std::span<const std::uint8_t> bytes) const {
    GstAppSrc* src = appSrc(Native());
    // A size of 2147483647 still passes; one byte more fails before a buffer is allocated.
    if (!src || bytes.size() > std::size_t(INT_MAX)) return Fail(kPushError);
    // The buffer owns a copy; GStreamer takes the buffer whatever the flow result.
    GstBuffer* buffer = bytes.empty() ? gst_buffer_new() : gst_buffer_new_memdup(bytes.data(), bytes.size());
    if (gst_app_src_push_buffer(src, buffer) != GST_FLOW_OK) return Fail(kPushError);
    return {};
}

Status Element::EndOfStream() const {
    GstAppSrc* src = appSrc(Native());
    if (!src || gst_app_src_end_of_stream(src) != GST_FLOW_OK) return Fail("could not send end_of_stream");
    return {};
}

Result<Sample> Element::PullSample() const {
    GstAppSink* sink = appSink(Native());
    if (!sink) return Fail(kPullError);
    return copied(SamplePtr(gst_app_sink_pull_sample(sink)));
}

Result<Sample> Element::TryPullSample(std::chrono::nanoseconds timeout) const {
    GstAppSink* sink = appSink(Native());
    if (!sink) return Fail(kPullError);
    // Clamped before the cast to unsigned: -1 would turn into GST_CLOCK_TIME_NONE, a wait without
    // limit, while 0 returns at once.
    const auto wait = static_cast<GstClockTime>(std::max<std::int64_t>(timeout.count(), 0));
    SamplePtr sample(gst_app_sink_try_pull_sample(sink, wait));
    // A null sample means a time-out, the end of the stream or a stopped sink. The sink reports
    // EOS for the last two, so they go on to copied and give kPullError.
    if (!sample && !gst_app_sink_is_eos(sink)) return Fail(kPullTimeout);
    return copied(std::move(sample));
}

// Also true for a sink that is not in PAUSED or PLAYING; an empty handle or another kind of
// element gives false.
bool Element::IsEOS() const {
    GstAppSink* sink = appSink(Native());
    return sink && gst_app_sink_is_eos(sink);
}

}  // namespace nv::common::gst
