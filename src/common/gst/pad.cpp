/*
 * Wraps GStreamer's pad calls so that an empty handle gives a plain answer instead of reaching the
 * library.
 */
#include "common/gst/internal.hpp"

namespace nv::common::gst {
namespace {

bool isDirection(const Pad& p, GstPadDirection d) { return p.Native() && GST_PAD_DIRECTION(p.Native()) == d; }

}  // namespace

PadLinkReturn Pad::Link(const Pad& sink) const {
    // Tested before the direction, because isDirection is also false for an empty pad and would
    // report the wrong reason.
    if (!Native() || !sink.Native()) return PadLinkRefused;
    if (!isDirection(*this, GST_PAD_SRC) || !isDirection(sink, GST_PAD_SINK)) return PadLinkWrongDirection;
    return PadLinkReturn(gst_pad_link(Native(), sink.Native()));
}

PadLinkReturn Pad::Unlink(const Pad& sink) const {
    if (!isDirection(*this, GST_PAD_SRC) || !isDirection(sink, GST_PAD_SINK)) return PadLinkReturn(FALSE);
    return PadLinkReturn(gst_pad_unlink(Native(), sink.Native()));
}

Caps Pad::GetCurrentCaps() const {
    // GStreamer returns a reference the caller owns, so it is adopted; Ref would add a second one
    // and leak the caps.
    return Caps(Handle<GstCaps>::Adopt(Native() ? gst_pad_get_current_caps(Native()) : nullptr));
}

std::string Pad::Name() const { return Native() ? detail::TakeString(gst_pad_get_name(Native())) : std::string(); }

bool Pad::IsEOS() const { return Native() && GST_PAD_IS_EOS(Native()); }

bool Pad::IsLinked() const { return Native() && gst_pad_is_linked(Native()); }

void Pad::SetObject(std::string_view name, const PropValue& value) const {
    // Comes before the null check in SetProperty, so an Element value aborts even on an empty pad.
    if (std::holds_alternative<Element>(value.v)) detail::UnsupportedKind(value);
    detail::SetProperty(G_OBJECT(Native()), name, value);
}

}  // namespace nv::common::gst
