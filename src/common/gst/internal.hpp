#pragma once
// What the binding's sources share: the GStreamer headers, owners of the plain C
// resources, the state behind an element handle, and the property setter.
#include "common/gst/gst.hpp"
#include "common/utils/deleter.hpp"

#include <gst/gst.h>

#include <memory>
#include <string>
#include <string_view>

namespace nv::common::gst::detail {

using common::utils::Deleter;
using GCharPtr = std::unique_ptr<gchar, Deleter<g_free>>;
using GErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;

// A copy of a string GStreamer handed over for the caller to free; empty for none.
std::string TakeString(gchar* owned);

struct ElementState {
    explicit ElementState(Handle<GstElement> e) : element(std::move(e)) {}
    ~ElementState();
    ElementState(const ElementState&) = delete;
    ElementState& operator=(const ElementState&) = delete;

    Handle<GstElement> element;
    // The handler and its connection; written and read under the registry's lock.
    std::shared_ptr<const PadAddedCallback> onPadAdded;
    std::uint64_t callbackID = 0;
    gulong signalHandler = 0;
};

// A handle over a full reference the caller gives up.
std::shared_ptr<ElementState> WrapElement(GstElement* fullRef);

// Disconnects the handler and forgets its registry entry.
void ForgetPadAdded(ElementState& state) noexcept;
// True on a thread that is running a pad-added handler.
bool InPadAddedHandler() noexcept;

// Sets a property from any kind, converted to the property's declared type.
void SetProperty(GObject* object, std::string_view name, const PropValue& value);
// Stops the process for a value kind the setter does not take.
[[noreturn]] void UnsupportedKind(const PropValue& value);

}  // namespace nv::common::gst::detail
