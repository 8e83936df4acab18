#pragma once
// Pads and pad templates.
#include "common/gst/caps.hpp"
#include "common/gst/enums.hpp"
#include "common/gst/handle.hpp"

#include <string>
#include <string_view>

namespace nv::common::gst {

struct PropValue;

class Pad {
public:
    Pad() = default;
    explicit Pad(Handle<GstPad> h) : h_(std::move(h)) {}
    GstPad* Native() const { return h_.get(); }
    explicit operator bool() const { return bool(h_); }

    // This pad is the source side.
    PadLinkReturn Link(const Pad& sink) const;
    // GStreamer's boolean as the number: 1 when the pads were linked and are now apart.
    PadLinkReturn Unlink(const Pad& sink) const;
    // Empty until the pad has negotiated caps.
    Caps GetCurrentCaps() const;
    std::string Name() const;
    bool IsEOS() const;
    bool IsLinked() const;
    // As Element::SetObject; an Element value stops the process.
    void SetObject(std::string_view name, const PropValue& value) const;

private:
    Handle<GstPad> h_;
};

// Belongs to the element's class, which lives as long as the process.
class PadTemplate {
public:
    PadTemplate() = default;
    explicit PadTemplate(GstPadTemplate* t) : t_(t) {}
    GstPadTemplate* Native() const { return t_; }
    explicit operator bool() const { return t_ != nullptr; }

private:
    GstPadTemplate* t_ = nullptr;
};

}  // namespace nv::common::gst
