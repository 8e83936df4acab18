// The task pipelines, their clock and the watch on their bus.
#include "task/pipeline.hpp"

#include "common/gst/callback_data.hpp"
#include "common/utils/logger.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace nv::task {
namespace {

namespace gst = common::gst;

// The player finds both ends by these names: it pulls samples from "sink" and pushes the console's
// packets into "source". do-timestamp stamps a packet as it is pushed, and the caps after it tell
// the depayloader what bare bytes cannot.
constexpr const char* kCallerLaunch =
    "appsrc name=source format=time is-live=true do-timestamp=true ! "
    "application/x-rtp,media=audio,payload=111,encoding-name=OPUS ! rtpopusdepay ! opusdec  ! audioconvert ! "
    "audio/x-raw, rate=48000, channels=2 ! appsink  name=sink";

// One monotonic clock for every task pipeline. The binding puts GStreamer's shared clock
// on wall-clock time, where a step of the system time would make a sink wait for hours
// or send the rest of a file at once.
GstClock* steadyClock() {
    // A static local, so the first caller builds the clock and concurrent callers wait for it.
    // gst_object_ref_sink turns the floating reference of a new object into a full one for the
    // handle to hold.
    static const gst::Handle<GstClock> clock = gst::Handle<GstClock>::Adopt(GST_CLOCK(gst_object_ref_sink(
        g_object_new(GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_MONOTONIC, "name", "task-clock", nullptr))));
    return clock.get();
}

// Fixing the clock keeps the pipeline from choosing one itself when it goes to PLAYING. An empty
// pipeline passes through unchanged.
gst::Pipeline onSteadyClock(gst::Pipeline p) {
    if (p.Native()) gst_pipeline_use_clock(GST_PIPELINE(p.Native()), steadyClock());
    return p;
}

Status link(const gst::Element& from, const gst::Element& to) {
    if (from.Link(to)) return {};
    return Fail("can not link " + from.Name() + " and " + to.Name());
}

using HandlerData = gst::CallbackData<pipelineErrorWatch::Handler>;

// A sync handler, run on the thread that posts the message. It passes on the errors it has read
// too, so they still reach the bus queue.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) noexcept {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return GST_BUS_PASS;
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "pipeline";
    text += ": ";
    text += error && error->message ? error->message : "unknown error";
    // gst_message_parse_error hands both over to the caller; the two calls accept null.
    g_clear_error(&error);
    g_free(debug);
    const HandlerData::Call handler(data);
    (*handler)(text);
    return GST_BUS_PASS;
}

using FeedData = gst::CallbackData<std::shared_ptr<pacedStream>>;

// Announces the sample without taking it: it stays in the sink's queue until the stream pulls it
// through PullFrom.
GstFlowReturn onNewSample(GstAppSink*, gpointer data) noexcept {
    const FeedData::Call feed(data);
    (*feed)->Ready();
    return GST_FLOW_OK;
}

// Nothing is lost here, as the prerolled buffer comes again as an ordinary sample once the
// pipeline plays.
GstFlowReturn onNewPreroll(GstAppSink*, gpointer) noexcept { return GST_FLOW_OK; }

void onEos(GstAppSink*, gpointer data) noexcept {
    const FeedData::Call feed(data);
    (*feed)->End();
}

// Null for an empty handle and for an element of another type, which the callers take as having no
// sink to work on.
GstAppSink* appSink(const gst::Element& e) {
    GstElement* native = e.Native();
    return native && GST_IS_APP_SINK(native) ? GST_APP_SINK(native) : nullptr;
}

}  // namespace

// The match is exact, so a file called "caller" in the working directory has to be given as
// "./caller".
Result<gst::Pipeline> createPipeline(const std::string& url) {
    if (url == kCallerUrl) return createCallerPipe();
    return createMP3Pipe(url);
}

Result<gst::Pipeline> createMP3Pipe(const std::string& path) {
    auto pipeline = gst::PipelineNew("");
    if (!pipeline) return std::unexpected(pipeline.error());
    auto source = gst::ElementFactoryMake("filesrc", "source");
    if (!source) return std::unexpected(source.error());
    auto parse = gst::ElementFactoryMake("mpegaudioparse", "parse");
    if (!parse) return std::unexpected(parse.error());
    auto rtp = gst::ElementFactoryMake("rtpmpapay", "rtp");
    if (!rtp) return std::unexpected(rtp.error());
    auto sink = gst::ElementFactoryMake("appsink", "sink");
    if (!sink) return std::unexpected(sink.error());

    source->SetObject("location", path);
    // Runs ahead: the pacer keeps the time, and the sink's queue bounds how far.
    sink->SetObject("sync", false);
    // With drop off, a full queue blocks the streaming thread instead of discarding samples. The
    // file is thus read no faster than the pacer empties the sink.
    sink->SetObject("max-buffers", static_cast<std::uint32_t>(kSinkAhead));
    sink->SetObject("drop", false);
    // Elements can be linked only once they share a bin, so adding comes before linking.
    pipeline->AddMany(*source, *parse, *rtp, *sink);
    for (auto [from, to] : {std::pair{&*source, &*parse}, std::pair{&*parse, &*rtp}, std::pair{&*rtp, &*sink}})
        if (auto st = link(*from, *to); !st) return std::unexpected(st.error());
    return onSteadyClock(std::move(*pipeline));
}

Result<gst::Pipeline> createCallerPipe() {
    auto pipeline = gst::ParseLaunch(kCallerLaunch);
    if (!pipeline) {
        common::utils::StdLog("create pipe line failed " + pipeline.error().what());
        return std::unexpected(pipeline.error());
    }
    return onSteadyClock(std::move(*pipeline));
}

sinkFeed::sinkFeed(const gst::Element& sink, std::shared_ptr<pacedStream> stream) : sink_(sink) {
    GstAppSink* app = appSink(sink_);
    if (!app) return;
    GstAppSinkCallbacks callbacks{};
    callbacks.eos = onEos;
    callbacks.new_preroll = onNewPreroll;
    callbacks.new_sample = onNewSample;
    // GStreamer owns this holder of the stream from here on and frees it when the callbacks are
    // replaced or the sink goes.
    gst_app_sink_set_callbacks(app, &callbacks, FeedData::New(std::move(stream)), FeedData::Free);
}

sinkFeed::~sinkFeed() { release(); }

// Leaves the source without a sink; otherwise its destructor would take the callbacks off a sink
// that this feed now serves.
sinkFeed::sinkFeed(sinkFeed&& o) noexcept : sink_(std::exchange(o.sink_, {})) {}

sinkFeed& sinkFeed::operator=(sinkFeed&& o) noexcept {
    if (this != &o) {
        release();
        sink_ = std::exchange(o.sink_, {});
    }
    return *this;
}

void sinkFeed::release() noexcept {
    if (GstAppSink* app = appSink(sink_)) {
        // Installing an empty table makes GStreamer free the old data, which gives up the feed's
        // share in the stream.
        GstAppSinkCallbacks none{};
        gst_app_sink_set_callbacks(app, &none, nullptr, nullptr);
    }
    sink_ = {};
}

pacedStream::Pull sinkFeed::PullFrom(gst::Element sink, std::size_t headroom) {
    // The type looked up once, not per sample; the captured handle keeps `app` alive.
    GstAppSink* const app = appSink(sink);
    return [sink = std::move(sink), app, headroom](std::vector<std::uint8_t>& bytes, std::uint64_t& pts) {
        // A timeout of 0 keeps the pull from waiting. No sample means an empty queue or the end of
        // the stream, which onNewSample and onEos report separately.
        GstSample* sample = app ? gst_app_sink_try_pull_sample(app, 0) : nullptr;
        if (!sample) return false;
        bool taken = false;
        if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                // With a headroom of 4 and a sample of 300 bytes the vector gets 304, the sample
                // starting at index 4. Resizing reuses storage that is already large enough.
                bytes.resize(headroom + map.size);
                std::copy(map.data, map.data + map.size, bytes.begin() + std::ptrdiff_t(headroom));
                pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : 0;
                gst_buffer_unmap(buffer, &map);
                taken = true;
            }
        }
        // The pull gave this reference, so it is returned whether or not the mapping worked; a
        // sample that could not be mapped is consumed all the same.
        gst_sample_unref(sample);
        return taken;
    };
}

pacedStream::BaseTime sinkFeed::BaseOf(gst::Element sink) {
    // Asked anew at each call, because the base time moves when a paused pipeline plays again.
    return [sink = std::move(sink)] { return sink.GetClockBaseTime(); };
}

pipelineErrorWatch::pipelineErrorWatch(const gst::Pipeline& pipeline, Handler onError) : bus_(pipeline.GetBus()) {
    if (!bus_) return;
    gst_bus_set_sync_handler(bus_.Native(), onBusMessage, HandlerData::New(std::move(onError)), HandlerData::Free);
}

pipelineErrorWatch::~pipelineErrorWatch() { release(); }

// The source ends up without a bus, so destroying it does not remove the handler that now belongs
// to this watch.
pipelineErrorWatch::pipelineErrorWatch(pipelineErrorWatch&& o) noexcept : bus_(std::exchange(o.bus_, {})) {}

pipelineErrorWatch& pipelineErrorWatch::operator=(pipelineErrorWatch&& o) noexcept {
    if (this != &o) {
        release();
        bus_ = std::exchange(o.bus_, {});
    }
    return *this;
}

void pipelineErrorWatch::release() noexcept {
    // GStreamer frees the handler once no thread runs it any more.
    if (bus_) gst_bus_set_sync_handler(bus_.Native(), nullptr, nullptr, nullptr);
    bus_ = {};
}

}  // namespace nv::task
