/*
 * Forwards window calls to elements that implement GstVideoOverlay; the helper's type check turns
 * a call on an empty handle or on another kind of element into a no-op.
 */
#include "common/gst/internal.hpp"

#include <gst/video/videooverlay.h>

namespace nv::common::gst {
namespace {

GstVideoOverlay* overlay(GstElement* e) { return e && GST_IS_VIDEO_OVERLAY(e) ? GST_VIDEO_OVERLAY(e) : nullptr; }

}  // namespace

// The window id passes through as a plain integer, so no ownership of the window is taken.
void Element::VideoOverlaySetWindowHandle(std::uintptr_t handle) const {
    if (GstVideoOverlay* o = overlay(Native())) gst_video_overlay_set_window_handle(o, guintptr(handle));
}

void Element::VideoOverlayExpose() const {
    if (GstVideoOverlay* o = overlay(Native())) gst_video_overlay_expose(o);
}

void Element::VideoOverlayHandleEvents(bool handleEvents) const {
    if (GstVideoOverlay* o = overlay(Native())) gst_video_overlay_handle_events(o, handleEvents ? TRUE : FALSE);
}

}  // namespace nv::common::gst
