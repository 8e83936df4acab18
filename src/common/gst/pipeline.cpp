#include "common/gst/internal.hpp"

namespace nv::common::gst {
namespace {

GstBin* bin(GstElement* e) { return e && GST_IS_BIN(e) ? GST_BIN(e) : nullptr; }
GstPipeline* pipeline(GstElement* e) { return e && GST_IS_PIPELINE(e) ? GST_PIPELINE(e) : nullptr; }

// The clock a pipeline answers with before it plays is GStreamer's shared system clock
// (none of our elements provides one), so this puts the whole process on the wall clock.
void useClockReal(GstPipeline* p) {
    GstClock* clock = gst_pipeline_get_clock(p);
    if (!clock) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(clock), "clock-type"))
        g_object_set(clock, "clock-type", GST_CLOCK_TYPE_REALTIME, nullptr);
    gst_object_unref(clock);
}

// New elements come with a floating reference; the handle sinks it, so an element that
// never joins a bin is still freed with its handle.
GstElement* sink(GstElement* e) { return e ? GST_ELEMENT(gst_object_ref_sink(e)) : nullptr; }

}  // namespace

Result<Element> ElementFactoryMake(std::string_view factory, std::string_view name) {
    const std::string f(factory), n(name);
    GstElement* e = sink(gst_element_factory_make(f.c_str(), n.empty() ? nullptr : n.c_str()));
    if (!e) return Fail("could not create a GStreamer element factoryName " + f + ", name " + n);
    return Element(detail::WrapElement(e));
}

Result<Pipeline> ParseLaunch(std::string_view description) {
    GError* error = nullptr;
    GstElement* e = sink(gst_parse_launch(std::string(description).c_str(), &error));
    detail::GErrorPtr errorOwner(error);
    Pipeline p(detail::WrapElement(e));
    // A partial pipeline after a recoverable error, or a lone element, is dropped with p.
    if (error || !pipeline(e)) return Fail("create pipeline error");
    useClockReal(GST_PIPELINE(e));
    return p;
}

Result<Pipeline> PipelineNew(std::string_view name) {
    const std::string n(name);
    GstElement* e = sink(gst_pipeline_new(n.empty() ? nullptr : n.c_str()));
    if (!e) return Fail("could not create a Gstreamer pipeline name " + n);
    useClockReal(GST_PIPELINE(e));
    return Pipeline(detail::WrapElement(e));
}

void Bin::Add(const Element& child) const {
    if (GstBin* b = bin(Native()); b && child.Native()) gst_bin_add(b, child.Native());
}

void Bin::Remove(const Element& child) const {
    if (GstBin* b = bin(Native()); b && child.Native()) gst_bin_remove(b, child.Native());
}

Element Bin::GetByName(std::string_view name) const {
    GstBin* b = bin(Native());
    if (!b) return {};
    return Element(detail::WrapElement(gst_bin_get_by_name(b, std::string(name).c_str())));
}

void Bin::DumpDot(std::string_view fileName) const {
    if (GstBin* b = bin(Native())) gst_debug_bin_to_dot_file(b, GST_DEBUG_GRAPH_SHOW_ALL, std::string(fileName).c_str());
}

Clock Pipeline::GetClock() const {
    GstPipeline* p = pipeline(Native());
    return Clock(Handle<GstClock>::Adopt(p ? gst_pipeline_get_clock(p) : nullptr));
}

std::uint64_t Pipeline::GetDelay() const {
    GstPipeline* p = pipeline(Native());
    return p ? gst_pipeline_get_delay(p) : 0;
}

std::uint64_t Pipeline::GetLatency() const {
    GstPipeline* p = pipeline(Native());
    return p ? gst_pipeline_get_latency(p) : 0;
}

void Pipeline::SetLatency(std::uint64_t latency) const {
    if (GstPipeline* p = pipeline(Native())) gst_pipeline_set_latency(p, latency);
}

}  // namespace nv::common::gst
