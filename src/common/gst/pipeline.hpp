#pragma once
// Bins, pipelines and the ways to make elements and pipelines.
#include "common/gst/element.hpp"
#include "common/utils/error.hpp"

#include <cstdint>
#include <string_view>

namespace nv::common::gst {

class Bin : public Element {
public:
    using Element::Element;

    void Add(const Element& child) const;
    // In the order given; empty handles are skipped.
    template <class... E>
    void AddMany(const E&... children) const {
        (Add(children), ...);
    }
    void Remove(const Element& child) const;
    // Searches nested bins too; empty when no child bears the name.
    Element GetByName(std::string_view name) const;
    // Written only when GST_DEBUG_DUMP_DOT_DIR was set at start.
    void DumpDot(std::string_view fileName) const;
};

class Pipeline : public Bin {
public:
    using Bin::Bin;

    // Always a clock, unlike Element::GetClock.
    Clock GetClock() const;
    std::uint64_t GetDelay() const;
    std::uint64_t GetLatency() const;
    void SetLatency(std::uint64_t latency) const;
};

// An empty name lets GStreamer choose one.
Result<Element> ElementFactoryMake(std::string_view factory, std::string_view name);
// Any error GStreamer reports fails it: "create pipeline error".
Result<Pipeline> ParseLaunch(std::string_view description);
Result<Pipeline> PipelineNew(std::string_view name);

}  // namespace nv::common::gst
