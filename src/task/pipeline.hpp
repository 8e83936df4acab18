#pragma once
// The media pipelines of a task: an mp3 file packed into RTP packets, or the paging
// console's Opus packets decoded to raw audio; both end in the application sink "sink".
// They run on a monotonic clock, so a step of the wall clock neither stalls nor hurries
// a broadcast.
#include "common/gst/pipeline.hpp"
#include "common/utils/error.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace nv::task {

inline constexpr const char* kCallerUrl = "caller";

// The mp3 pipeline's sink hands each sample over this long before it is due, and the
// player sends it at its time: the hand-over from the pulling thread to the sending one
// then adds nothing to the pacing on the wire.
inline constexpr std::chrono::milliseconds kSampleLead{10};

// "caller" gives the caller pipeline; any other text is taken as an mp3 file path.
Result<common::gst::Pipeline> createPipeline(const std::string& url);
Result<common::gst::Pipeline> createMP3Pipe(const std::string& path);
Result<common::gst::Pipeline> createCallerPipe();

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
