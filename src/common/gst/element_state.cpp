#include "common/gst/internal.hpp"

#include <thread>

namespace nv::common::gst::detail {

std::shared_ptr<ElementState> WrapElement(GstElement* fullRef) {
    if (!fullRef) return nullptr;
    return std::make_shared<ElementState>(Handle<GstElement>::Adopt(fullRef));
}

ElementState::~ElementState() {
    ForgetPadAdded(*this);
    GstElement* e = element.get();
    if (!e) return;
    // A child's state belongs to its bin. A top-level element (a pipeline) goes to NULL
    // first: that stops its streaming threads and flushes its bus, whose messages would
    // otherwise keep it alive.
    if (GstObject* parent = gst_object_get_parent(GST_OBJECT(e))) {
        gst_object_unref(parent);
        return;
    }
    if (InPadAddedHandler()) {
        // A streaming thread cannot wait for itself to stop.
        std::thread([h = std::move(element)] { gst_element_set_state(h.get(), GST_STATE_NULL); }).detach();
        return;
    }
    gst_element_set_state(e, GST_STATE_NULL);
}

}  // namespace nv::common::gst::detail
