#pragma once
// The media pipelines of a task: an mp3 file packed into RTP packets, or the paging
// console's Opus packets decoded to raw audio; both end in the application sink "sink".
// They run on a monotonic clock, so a step of the wall clock neither stalls nor hurries
// a broadcast.
#include "common/gst/pipeline.hpp"
#include "common/utils/error.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace nv::task {

inline constexpr const char* kCallerUrl = "caller";

// "caller" gives the caller pipeline; any other text is taken as an mp3 file path.
Result<common::gst::Pipeline> createPipeline(const std::string& url);
Result<common::gst::Pipeline> createMP3Pipe(const std::string& path);
Result<common::gst::Pipeline> createCallerPipe();

// Hands each sample that reaches a pipeline's application sink to `onSample`, at the
// moment the sink's clock says it is due, and tells `onEnd` when the stream has ended.
// Both run on the pipeline's streaming thread, which sends the sample itself: no other
// thread wakes for it. The sample's bytes are valid during the call only. Set before the
// pipeline starts; a pipeline set to NULL makes no more calls.
class sampleFeed {
public:
    using OnSample = std::function<void(std::span<const std::uint8_t> bytes)>;
    using OnEnd = std::function<void()>;

    sampleFeed() = default;
    sampleFeed(const common::gst::Element& sink, OnSample onSample, OnEnd onEnd);
    ~sampleFeed();
    sampleFeed(sampleFeed&& o) noexcept;
    sampleFeed& operator=(sampleFeed&& o) noexcept;
    sampleFeed(const sampleFeed&) = delete;
    sampleFeed& operator=(const sampleFeed&) = delete;

private:
    void release() noexcept;
    common::gst::Element sink_;
};

// Reports the errors a pipeline posts on its bus while the watch lives. `onError` runs on
// the GStreamer thread that posts the error, so it must only hand the news over.
class pipelineErrorWatch {
public:
    using Handler = std::function<void(const std::string& message)>;

    pipelineErrorWatch() = default;
    pipelineErrorWatch(const common::gst::Pipeline& pipeline, Handler onError);
    ~pipelineErrorWatch();
    pipelineErrorWatch(pipelineErrorWatch&& o) noexcept;
    pipelineErrorWatch& operator=(pipelineErrorWatch&& o) noexcept;
    pipelineErrorWatch(const pipelineErrorWatch&) = delete;
    pipelineErrorWatch& operator=(const pipelineErrorWatch&) = delete;

private:
    void release() noexcept;
    common::gst::Bus bus_;
};

}  // namespace nv::task
