/*
 * Forwards element, clock and query calls to GStreamer's C functions. Native() gives null for an
 * empty handle, and the element methods test it first, so they answer with a failure or an empty
 * value without calling GStreamer. Clocks, buses and pads arrive with a reference that a Handle
 * adopts; pad templates are borrowed, and queries stay with the caller.
 */
#include "common/gst/internal.hpp"

namespace nv::common::gst {
namespace {

using std::chrono::nanoseconds;

// Values are cast between the two sets of enums by number, so a mismatch with GStreamer's headers
// has to stop the build.
static_assert(StatePlaying == int(GST_STATE_PLAYING) && StateChangePreroll == int(GST_STATE_CHANGE_NO_PREROLL));
static_assert(FormatPercent == int(GST_FORMAT_PERCENT));
static_assert(SeekFlagTrickmodeNoAudio == unsigned(GST_SEEK_FLAG_TRICKMODE_NO_AUDIO));

// GStreamer's times in whole seconds, truncated toward zero.
nanoseconds wholeSeconds(gint64 ns) { return std::chrono::duration_cast<std::chrono::seconds>(nanoseconds(ns)); }

}  // namespace

GstElement* Element::Native() const { return s_ ? s_->element.get() : nullptr; }

std::string Element::Name() const {
    return Native() ? detail::TakeString(gst_object_get_name(GST_OBJECT(Native()))) : std::string();
}

bool Element::Link(const Element& destination) const {
    return Native() && destination.Native() && gst_element_link(Native(), destination.Native());
}

StateChangeReturn Element::SetState(StateOptions state) const {
    if (!Native()) return StateChangeFailure;
    return StateChangeReturn(gst_element_set_state(Native(), GstState(state)));
}

Result<nanoseconds> Element::QueryPosition() const {
    gint64 pos = 0;
    if (!Native() || !gst_element_query_position(Native(), GST_FORMAT_TIME, &pos))
        return Fail("position query failed");
    // 2999999999 ns comes back as 2000000000 ns.
    return wholeSeconds(pos);
}

Result<nanoseconds> Element::QueryDuration() const {
    gint64 dur = 0;
    if (!Native() || !gst_element_query_duration(Native(), GST_FORMAT_TIME, &dur))
        return Fail("duration query failed");
    return wholeSeconds(dur);
}

// The flush discards data already queued in the pipeline, so playback need not work through it
// before the new position.
bool Element::Seek(nanoseconds position) const { return SeekSimple(FormatTime, SeekFlagFlush, position); }

// The count is passed on in the unit of the format: with FormatBytes, nanoseconds(4096) means byte
// 4096. Negative positions are refused here.
bool Element::SeekSimple(FormatOptions format, SeekFlags flags, nanoseconds position) const {
    return Native() && position.count() >= 0 &&
           gst_element_seek_simple(Native(), GstFormat(format), GstSeekFlags(flags), position.count());
}

Clock Element::GetClock() const {
    return Clock(Handle<GstClock>::Adopt(Native() ? gst_element_get_clock(Native()) : nullptr));
}

std::uint64_t Element::GetClockBaseTime() const { return Native() ? gst_element_get_base_time(Native()) : 0; }

Bus Element::GetBus() const {
    return Bus(Handle<GstBus>::Adopt(Native() ? gst_element_get_bus(Native()) : nullptr));
}

Pad Element::GetStaticPad(std::string_view name) const {
    if (!Native()) return {};
    return Pad(Handle<GstPad>::Adopt(gst_element_get_static_pad(Native(), std::string(name).c_str())));
}

Pad Element::GetRequestPad(const PadTemplate& padTemplate, std::string_view name, const Caps& caps) const {
    GstPadTemplate* t = padTemplate.Native();
    // Only request templates can be asked for a pad; the other kinds come with the element or
    // appear by themselves.
    if (!Native() || !t || GST_PAD_TEMPLATE_PRESENCE(t) != GST_PAD_REQUEST) return {};
    // An empty name is passed as null, which leaves the naming to the element. The string is a
    // local so that its text outlives the call.
    const std::string padName(name);
    return Pad(Handle<GstPad>::Adopt(
        gst_element_request_pad(Native(), t, padName.empty() ? nullptr : padName.c_str(), caps.Native())));
}

PadTemplate Element::GetPadTemplate(std::string_view name) const {
    if (!Native()) return {};
    return PadTemplate(gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(Native()), std::string(name).c_str()));
}

bool Element::AddPad(const Pad& pad) const {
    // A pad can have only one parent, so one that already belongs to an element is refused.
    if (!Native() || !pad.Native() || GST_OBJECT_PARENT(pad.Native())) return false;
    return gst_element_add_pad(Native(), pad.Native());
}

bool Element::Query(const gst::Query& query) const {
    // The answer is written into the caller's query, to be read afterwards, for example with
    // ParseSeeking.
    return Native() && query.Native() && gst_element_query(Native(), query.Native());
}

bool Element::SendEvent(const Event& event) const {
    if (!event.Native()) return false;
    if (!Native()) {
        gst_event_unref(event.Native());  // the event was given up either way
        return false;
    }
    // Takes the event over whether or not it is handled, so the caller must not send or release it
    // again.
    return gst_element_send_event(Native(), event.Native());
}

std::uint64_t Clock::GetClockTime() const { return h_ ? gst_clock_get_time(h_.get()) : 0; }

Seeking Query::ParseSeeking(std::optional<FormatOptions> format) const {
    if (!q_ || GST_QUERY_TYPE(q_) != GST_QUERY_SEEKING) return {};
    GstFormat fmt = GstFormat(format.value_or(FormatUndefined));
    gboolean seekable = FALSE;
    gint64 start = 0, end = 0;
    gst_query_parse_seeking(q_, &fmt, &seekable, &start, &end);
    // The numbers are taken as they stand in the query, so they are true nanoseconds only for a
    // query in time format.
    return {seekable == TRUE, nanoseconds(start), nanoseconds(end)};
}

}  // namespace nv::common::gst
