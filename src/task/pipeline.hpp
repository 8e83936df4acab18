#pragma once
// The media pipelines of a task: an mp3 file packed into RTP packets, or the paging
// console's Opus packets decoded to raw audio; both end in the application sink "sink".
// The mp3 pipeline runs ahead of its time, by as many samples as its sink holds
// (kSinkAhead): the pacer sends each when it is due.
// They run on a monotonic clock, so a step of the wall clock neither stalls nor hurries
// a broadcast.
#include "common/gst/pipeline.hpp"
#include "common/utils/error.hpp"
#include "task/pacer.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace nv::task {

inline constexpr const char* kCallerUrl = "caller";

// "caller" gives the caller pipeline; any other text is taken as an mp3 file path.
Result<common::gst::Pipeline> createPipeline(const std::string& url);
Result<common::gst::Pipeline> createMP3Pipe(const std::string& path);
Result<common::gst::Pipeline> createCallerPipe();

// Binds a pipeline's application sink to the paced stream that sends its samples: the
// sink tells the stream of each sample and of the end (on its streaming thread), and
// the stream pulls the samples from it. Set before the pipeline starts; a pipeline set
// to NULL tells nothing more.
class sinkFeed {
public:
    sinkFeed() = default;
    sinkFeed(const common::gst::Element& sink, std::shared_ptr<pacedStream> stream);
    ~sinkFeed();
    sinkFeed(sinkFeed&& o) noexcept;
    sinkFeed& operator=(sinkFeed&& o) noexcept;
    sinkFeed(const sinkFeed&) = delete;
    sinkFeed& operator=(const sinkFeed&) = delete;

    // What a paced stream pulls from the sink: each sample's bytes behind `headroom`
    // bytes left free for a header; and the base time of its samples.
    static pacedStream::Pull PullFrom(common::gst::Element sink, std::size_t headroom);
    static pacedStream::BaseTime BaseOf(common::gst::Element sink);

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
