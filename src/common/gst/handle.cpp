/*
 * Maps each wrapped GStreamer type to its matching reference call, so Handle copies and releases
 * any of them by overload resolution without seeing the GStreamer headers.
 */
#include "common/gst/internal.hpp"

namespace nv::common::gst::detail {

void Acquire(GstElement* p) noexcept { gst_object_ref(p); }
void Release(GstElement* p) noexcept { gst_object_unref(p); }
void Acquire(GstBus* p) noexcept { gst_object_ref(p); }
void Release(GstBus* p) noexcept { gst_object_unref(p); }
void Acquire(GstMessage* p) noexcept { gst_message_ref(p); }
void Release(GstMessage* p) noexcept { gst_message_unref(p); }
void Acquire(GstPad* p) noexcept { gst_object_ref(p); }
void Release(GstPad* p) noexcept { gst_object_unref(p); }
void Acquire(GstCaps* p) noexcept { gst_caps_ref(p); }
void Release(GstCaps* p) noexcept { gst_caps_unref(p); }
void Acquire(GstClock* p) noexcept { gst_object_ref(p); }
void Release(GstClock* p) noexcept { gst_object_unref(p); }

// The owner frees the buffer on return, even if building the std::string throws; null gives an
// empty string.
std::string TakeString(gchar* owned) {
    GCharPtr s(owned);
    return s ? std::string(s.get()) : std::string();
}

}  // namespace nv::common::gst::detail
