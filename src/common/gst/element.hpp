#pragma once
// Element handles: naming, linking, properties, states, queries and seeks, clocks, the
// application source and sink, pads and the pad-added handler, the video overlay.
#include "common/gst/bus.hpp"
#include "common/gst/caps.hpp"
#include "common/gst/enums.hpp"
#include "common/gst/handle.hpp"
#include "common/gst/pad.hpp"
#include "common/utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace nv::common::gst {

// One buffer taken from an application sink; times in nanoseconds, all bits set when
// GStreamer does not know them.
struct Sample {
    std::vector<std::uint8_t> Data;
    std::uint64_t Duration = 0;
    std::uint64_t Pts = 0;
    std::uint64_t Dts = 0;
    std::uint64_t Offset = 0;
    // Set on a frame that needs the ones before it: a video frame other than a key frame.
    bool DeltaUnit = false;
};

class Clock {
public:
    Clock() = default;
    explicit Clock(Handle<GstClock> h) : h_(std::move(h)) {}
    GstClock* Native() const { return h_.get(); }
    explicit operator bool() const { return bool(h_); }

    std::uint64_t GetClockTime() const;

private:
    Handle<GstClock> h_;
};

struct Seeking {
    bool seekable = false;
    std::chrono::nanoseconds start{0};
    std::chrono::nanoseconds end{0};
};

// Made and owned by the caller.
class Query {
public:
    Query() = default;
    explicit Query(GstQuery* q) : q_(q) {}
    GstQuery* Native() const { return q_; }

    Seeking ParseSeeking(std::optional<FormatOptions> format = std::nullopt) const;

private:
    GstQuery* q_ = nullptr;
};

// Made by the caller; SendEvent hands it to GStreamer.
class Event {
public:
    Event() = default;
    explicit Event(GstEvent* e) : e_(e) {}
    GstEvent* Native() const { return e_; }

private:
    GstEvent* e_ = nullptr;
};

class Element;
// Runs on a GStreamer streaming thread: it must only hand work over. It gets the
// registered element, so it need not (and must not) hold that element itself.
using PadAddedCallback = std::function<void(Element, Pad)>;

namespace detail {
struct ElementState;
}

// A shared handle: copies share one GStreamer reference and one pad-added handler; the
// last copy disconnects the handler and, for an element without a parent (a pipeline),
// sets it to NULL before releasing it.
class Element {
public:
    Element() = default;
    explicit Element(std::shared_ptr<detail::ElementState> s) : s_(std::move(s)) {}
    GstElement* Native() const;
    explicit operator bool() const { return Native() != nullptr; }

    std::string Name() const;
    bool Link(const Element& destination) const;
    StateChangeReturn SetState(StateOptions state) const;
    // The value is converted to the property's declared type.
    void SetObject(std::string_view name, const PropValue& value) const;
    // Whole seconds: "position query failed" / "duration query failed".
    Result<std::chrono::nanoseconds> QueryPosition() const;
    Result<std::chrono::nanoseconds> QueryDuration() const;
    bool Seek(std::chrono::nanoseconds position) const;
    bool SeekSimple(FormatOptions format, SeekFlags flags, std::chrono::nanoseconds position) const;
    // Empty when the element has no clock.
    Clock GetClock() const;
    std::uint64_t GetClockBaseTime() const;
    Bus GetBus() const;

    Status PushBuffer(std::span<const std::uint8_t> bytes) const;
    Status EndOfStream() const;
    // Waits until a sample comes, the stream ends or the pipeline goes to READY or NULL.
    Result<Sample> PullSample() const;
    // The same, failing also when no sample came within the timeout.
    Result<Sample> TryPullSample(std::chrono::nanoseconds timeout) const;
    bool IsEOS() const;

    Pad GetStaticPad(std::string_view name) const;
    Pad GetRequestPad(const PadTemplate& padTemplate, std::string_view name, const Caps& caps = {}) const;
    PadTemplate GetPadTemplate(std::string_view name) const;
    bool AddPad(const Pad& pad) const;
    void SetPadAddedCallback(PadAddedCallback callback) const;

    bool Query(const gst::Query& query) const;
    bool SendEvent(const Event& event) const;

    // Nothing happens when the element lacks the video overlay interface.
    void VideoOverlaySetWindowHandle(std::uintptr_t handle) const;
    void VideoOverlayExpose() const;
    void VideoOverlayHandleEvents(bool handleEvents) const;

protected:
    std::shared_ptr<detail::ElementState> s_;
};

// The kinds a property or structure field can be set from.
struct PropValue {
    using Variant = std::variant<bool, double, Structure, Caps, std::uint32_t, std::string, std::int64_t, Element>;
    Variant v;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    PropValue(T&& value) : v(std::forward<T>(value)) {}
};

}  // namespace nv::common::gst
