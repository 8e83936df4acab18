/*
 * Takes messages off a GStreamer bus and decodes them. The pops return a reference the caller
 * owns, so adopt hands it to a Message, and a null result becomes an empty one. An empty Bus is
 * answered without calling GStreamer, and the Message readers accept an empty Message.
 */
#include "common/gst/internal.hpp"

#include <algorithm>

namespace nv::common::gst {
namespace {

static_assert(MessageStructureChange == int(GST_MESSAGE_STRUCTURE_CHANGE) && MessageHaveContext == int(GST_MESSAGE_HAVE_CONTEXT));
static_assert(MessageExtended == std::int32_t(GST_MESSAGE_EXTENDED) && MessageAny == std::int32_t(GST_MESSAGE_ANY));
static_assert(MessageDeviceRemoved == std::int32_t(GST_MESSAGE_DEVICE_REMOVED));

Message adopt(GstMessage* m) { return Message(Handle<GstMessage>::Adopt(m)); }

}  // namespace

Message Bus::Pop() const { return h_ ? adopt(gst_bus_pop(h_.get())) : Message(); }

Result<Message> Bus::PopTimed() const {
    Message m = h_ ? adopt(gst_bus_timed_pop(h_.get(), GST_CLOCK_TIME_NONE)) : Message();
    if (!m) return Fail("no message in bus");
    return m;
}

// Messages of other types that come first are popped and lost, here as in TimedPopFiltered.
Message Bus::Pull(MessageType types) const {
    return h_ ? adopt(gst_bus_poll(h_.get(), GstMessageType(types), GST_CLOCK_TIME_NONE)) : Message();
}

Message Bus::TimedPopFiltered(std::chrono::nanoseconds timeout, MessageType types) const {
    const GstClockTime t = GstClockTime(std::max<std::int64_t>(timeout.count(), 0));
    return h_ ? adopt(gst_bus_timed_pop_filtered(h_.get(), t, GstMessageType(types))) : Message();
}

bool Bus::HavePending() const { return h_ && gst_bus_have_pending(h_.get()); }

MessageType Message::GetType() const { return h_ ? MessageType(GST_MESSAGE_TYPE(h_.get())) : MessageUnknown; }

// An empty message has type 0, for which GStreamer's name is "unknown".
std::string Message::GetName() const { return gst_message_type_get_name(GstMessageType(GetType())); }

Structure Message::GetStructure() const {
    return h_ ? Structure(const_cast<GstStructure*>(gst_message_get_structure(h_.get()))) : Structure();
}

StateChange Message::ParseStateChanged() const {
    // Also keeps out an empty message, whose type is MessageUnknown, so h_ is set below.
    if (GetType() != MessageStateChanged) return {};
    GstState oldState, newState, pending;
    gst_message_parse_state_changed(h_.get(), &oldState, &newState, &pending);
    return {StateOptions(oldState), StateOptions(newState), StateOptions(pending)};
}

}  // namespace nv::common::gst
