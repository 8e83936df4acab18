/*
 * Runs a WebRTC connection in a GStreamer pipeline built around one webrtcbin, answering an offer
 * and carrying tracks both ways. Peer::New wires webrtcbin's signals to a Shared block before the
 * pipeline starts; the callbacks run on GStreamer's threads and reach that block, not the Peer.
 * Samples written to a local track go through an appsrc and an RTP payloader into webrtcbin, while
 * a received pad gets an appsink that is handed to onTrack. AddLocalTrack has to come before
 * Answer, which writes the track ids into the SDP, applies it and blocks until gathering
 * completes. Close and the callbacks meet on Shared's mutex and closed flag.
 */
#include "system/webrtc/peer.hpp"

#include "common/gst/callback_data.hpp"
#include "common/utils/deleter.hpp"
#include "common/utils/text.hpp"
#include "system/webrtc/webrtc_internal.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace nv::system::webrtc {
namespace {

using common::utils::Deleter;
namespace gst = common::gst;

// g_object_get returns a new reference for an object property and a copy for a string or boxed
// one. These owners release it on the early returns too.
template <class T>
using GObjectPtr = std::unique_ptr<T, Deleter<g_object_unref>>;
using GCharPtr = std::unique_ptr<gchar, Deleter<g_free>>;
using CapsPtr = std::unique_ptr<GstCaps, Deleter<gst_caps_unref>>;
using PadPtr = std::unique_ptr<GstPad, Deleter<gst_object_unref>>;
using PromisePtr = std::unique_ptr<GstPromise, Deleter<gst_promise_unref>>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, Deleter<gst_webrtc_session_description_free>>;

// Enough for about a second of 20 ms audio frames.
constexpr guint kTrackQueuePackets = 64;

// Goes up in Peer's constructor and down when the pipeline object itself goes away, which may be
// later than the Peer and on another thread, hence the atomic.
std::atomic<int> gLivePipelines{0};

void onPipelineFinalized(gpointer, GObject*) noexcept { --gLivePipelines; }

// A bare tick count fits a lock-free atomic; LastReceived turns it back into a time_point of the
// same clock.
std::int64_t steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// There is no default label, so a compiler's switch warning can point at an enumerator that is not
// mapped. A value outside the enum falls through to New.
IceState fromIce(GstWebRTCICEConnectionState s) {
    switch (s) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceState::New;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceState::Checking;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceState::Connected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceState::Completed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceState::Failed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceState::Disconnected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceState::Closed;
    }
    return IceState::New;
}

// Folds webrtcbin's second state machine into the same enum, with Connecting as Checking and
// nothing that gives Completed. onState hears both machines, so it can get the same state twice,
// once from each.
IceState fromPeerConnection(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return IceState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return IceState::Checking;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return IceState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return IceState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return IceState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return IceState::Closed;
    }
    return IceState::New;
}

// Waits for webrtcbin's answer to one operation; an error reply fails it.
Result<const GstStructure*> await(GstPromise* promise, const char* what) {
    // Blocks the calling thread; an interrupted or expired promise counts as no reply. The
    // structure returned belongs to the promise, so the caller must keep the promise alive while
    // reading it. A null structure without an error is a success, which is why Answer tests the
    // pointer as well.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return Fail(std::string(what) + ": no reply");
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string text = std::string(what) + ": " + (error ? error->message : "failed");
        if (error) g_error_free(error);
        return Fail(std::move(text));
    }
    return reply;
}

// The element that packs a codec into RTP, and the caps set on the appsrc before it; samples
// written to the track must already have that form.
struct Payloading {
    const char* payloader;
    const char* inputCaps;
};

// The payloader for an offer's codec; none for a codec we cannot send.
std::optional<Payloading> payloadingFor(const std::string& encoding) {
    // Keys are lower case because the lookup lowers the offer's spelling first: "PCMU" becomes
    // "pcmu" and selects rtppcmupay.
    static const std::pair<std::string_view, Payloading> kTable[] = {
        {"opus", {"rtpopuspay", "audio/x-opus,channel-mapping-family=0,channels=2,rate=48000"}},
        {"pcma", {"rtppcmapay", "audio/x-alaw,rate=8000,channels=1"}},
        {"pcmu", {"rtppcmupay", "audio/x-mulaw,rate=8000,channels=1"}},
        {"h264", {"rtph264pay", "video/x-h264,stream-format=byte-stream,alignment=au"}},
    };
    const std::string lower = common::utils::ToLowerAscii(encoding);
    for (const auto& [name, p] : kTable)
        if (name == lower) return p;
    return std::nullopt;
}

// GStreamer's RTP caps spell encoding names in capitals, so "opus" from an offer has to become
// "OPUS" before it goes into the codec preferences. Only ASCII letters change, whatever the
// locale.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Writes each sample into the track's application source. The first sample is stamped
// with the running time at its arrival and every later one by the durations before it,
// so the RTP timestamps advance by the media's own clock, whatever the arrival jitter.
class AppSrcTrack : public LocalTrack {
public:
    AppSrcTrack(gst::Element appsrc, std::uint32_t clockRate) : appsrc_(std::move(appsrc)), clockRate_(clockRate) {}

    Status WriteSample(const stream::MediaSample& sample) override {
        // The bytes are copied, so the caller may reuse the sample once this returns. The push
        // below takes the buffer over even when it fails, so there is nothing to release here.
        GstBuffer* buffer = gst_buffer_new_memdup(sample.Data.data(), sample.Data.size());
        if (clockRate_) {
            std::scoped_lock lk(mu_);
            if (!start_) start_ = runningTime();
            // Scales the running total instead of adding up rounded durations, so rounding errors
            // do not build up. At 48000 Hz with 960 ticks a sample, the third sample sees ticks_ =
            // 1920 and is stamped 40 ms after start_, with a duration of 20 ms.
            GST_BUFFER_PTS(buffer) = *start_ + gst_util_uint64_scale(ticks_, GST_SECOND, clockRate_);
            GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(sample.Duration, GST_SECOND, clockRate_);
            ticks_ += sample.Duration;
        }
        // The source refuses buffers once it is stopped, so writing after Close ends here with a
        // failure.
        if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_.Native()), buffer) != GST_FLOW_OK)
            return Fail("write sample failed");
        return {};
    }

private:
    // The pipeline clock less the element's base time, the scale buffer timestamps use. Without a
    // clock it is 0, and a clock behind the base time also gives 0, since the unsigned difference
    // would otherwise wrap to a huge value.
    GstClockTime runningTime() {
        GstClock* clock = gst_element_get_clock(appsrc_.Native());
        if (!clock) return 0;
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(appsrc_.Native());
        return now > base ? now - base : 0;
    }

    gst::Element appsrc_;
    // Units of sample.Duration per second. With 0 no timestamps are written here, and
    // AddLocalTrack has set do-timestamp so that the appsrc stamps buffers on arrival.
    const std::uint32_t clockRate_;
    std::mutex mu_;
    // Empty until the first sample; fixed from then on.
    std::optional<GstClockTime> start_;
    // Sum of the durations of the samples before the current one, in clockRate_ units. mu_ guards
    // it together with start_.
    std::uint64_t ticks_ = 0;
};

}  // namespace

struct Peer::Shared {
    explicit Shared(PeerEvents e) : events(std::move(e)) {}

    // Const, so several GStreamer threads can read the handlers without a lock.
    const PeerEvents events;
    std::atomic<std::int64_t> lastReceived{steadyNow()};
    // Goes from false to true once and is not reset. Close sets it under mu so that it is ordered
    // against onPadAdded; the reporting methods below read it without the lock.
    std::atomic<bool> closed{false};

    // Guards gathered and trackSinks. Do not hold it while calling a handler or stopping the
    // pipeline.
    std::mutex mu;
    std::condition_variable gatheringDone;
    // Stays true once set, so an Answer that starts waiting after gathering has ended returns at
    // once.
    bool gathered = false;
    // The appsinks of the received tracks, stopped with the peer.
    std::vector<gst::Element> trackSinks;

    // An unset handler is skipped, and so is any state that arrives after closing, such as those
    // caused by the shutdown itself.
    void state(IceState s) const {
        if (!closed && events.onState) events.onState(s);
    }
    void dtlsConnected(std::string certificate) const {
        if (!closed && events.onDtlsConnected) events.onDtlsConnected(std::move(certificate));
    }
};

namespace {

using SharedPtr = std::shared_ptr<Peer::Shared>;
using SharedData = gst::CallbackData<SharedPtr>;

// Each connection holds its own reference to the shared state, so a late signal finds it.
void connect(gpointer object, const char* signal, GCallback callback, const SharedPtr& shared) {
    // GObject calls the destroy notifier when the handler is disconnected or the object dies, and
    // that gives back this connection's reference.
    g_signal_connect_data(object, signal, callback, SharedData::New(shared), SharedData::FreeClosure,
                          GConnectFlags(0));
}

void onIceConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) noexcept {
    GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    // A notify signal carries no value, so the property is read afresh. After two quick changes
    // both calls may see the later state.
    g_object_get(webrtc, "ice-connection-state", &s, nullptr);
    const SharedData::Call shared(data);
    (*shared)->state(fromIce(s));
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) noexcept {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    const SharedData::Call shared(data);
    (*shared)->state(fromPeerConnection(s));
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) noexcept {
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    const SharedData::Call call(data);
    Peer::Shared& shared = **call;
    {
        // The flag is set under the mutex so that the waiter in Answer cannot test it, miss the
        // change and then sleep through the notification.
        std::scoped_lock lk(shared.mu);
        shared.gathered = true;
    }
    shared.gatheringDone.notify_all();
}

// Runs for each buffer or buffer list on the streaming thread, so it does no more than one atomic
// store. Returning OK lets the data pass and keeps the probe installed.
GstPadProbeReturn onReceived(GstPad*, GstPadProbeInfo*, gpointer data) noexcept {
    const SharedData::Call shared(data);
    (*shared)->lastReceived = steadyNow();
    return GST_PAD_PROBE_OK;
}

// Everything the browser sends passes the ICE source, STUN aside; the watchdog counts it.
void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) noexcept {
    // The signal reports elements in nested bins too, which is how the ICE source deep inside
    // webrtcbin is found. Elements not made by a factory have none to ask.
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::string_view(gst_plugin_feature_get_name(factory)) != "nicesrc") return;
    PadPtr pad(gst_element_get_static_pad(element, "src"));
    if (!pad) return;
    const SharedData::Call shared(data);
    // Data may be pushed singly or as a list, so both probe types are needed for the timestamp to
    // stay current. The probe takes a reference of its own, released when the probe is removed.
    gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onReceived, SharedData::New(*shared), SharedData::Free);
}

// Drops every message: nobody reads this bus, and a queue of them would only grow. A
// handler that drops a message owns it.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer) noexcept {
    // Called on the thread that posts the message. Errors and warnings need different parse calls,
    // and the GError either one yields is a copy to free.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        GError* error = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
            gst_message_parse_error(message, &error, nullptr);
        else
            gst_message_parse_warning(message, &error, nullptr);
        logger()->warn("[RTC] pipeline {}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                       error ? error->message : "");
        if (error) g_error_free(error);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Only the addresses given count once one is added, so every local one is, loopback too.
void configureIce(GstElement* webrtc) {
    GstWebRTCICE* raw = nullptr;
    g_object_get(webrtc, "ice-agent", &raw, nullptr);
    GObjectPtr<GstWebRTCICE> ice(raw);
    if (!ice) return;
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    // Not every ICE implementation has to expose this property, and GObject logs a warning when
    // asked for an unknown one, so its presence is tested first.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice.get(), "agent", &agent, nullptr);
        GObjectPtr<GObject> owner(agent);
        // UPnP discovery only delays gathering on a LAN server.
        if (agent) g_object_set(agent, "upnp", FALSE, nullptr);
    }
    for (const auto& address : LocalAddresses()) {
        // An address that is refused is only logged, and the remaining ones are still tried.
        gboolean added = FALSE;
        g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &added);
        if (!added) logger()->debug("[RTC] local address {} not added", address);
    }
}

// Reached from the state signal and directly from watchDtls. States other than connected are
// ignored; a missing certificate is reported as an empty string.
void reportDtls(GstWebRTCDTLSTransport* transport, const Peer::Shared& shared) {
    GstWebRTCDTLSTransportState s = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &s, nullptr);
    if (s != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) return;
    gchar* pem = nullptr;
    g_object_get(transport, "remote-certificate", &pem, nullptr);
    GCharPtr owner(pem);
    shared.dtlsConnected(pem ? pem : "");
}

void onDtlsState(GstWebRTCDTLSTransport* transport, GParamSpec*, gpointer data) noexcept {
    const SharedData::Call shared(data);
    reportDtls(transport, **shared);
}

// The DTLS transports of the transceivers (one with max-bundle), once the descriptions
// are in place; one that connected before it was watched is reported at once.
void watchDtls(GstElement* webrtc, const SharedPtr& shared) {
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
    if (!transceivers) return;
    // Transceivers bundled on one transport give the same pointer again, and it must be watched
    // only once. The raw pointers are compared, not dereferenced, so no reference is kept for
    // them.
    std::vector<GstWebRTCDTLSTransport*> watched;
    for (guint i = 0; i < transceivers->len; ++i) {
        GstWebRTCRTPReceiver* rawReceiver = nullptr;
        g_object_get(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "receiver", &rawReceiver, nullptr);
        GObjectPtr<GstWebRTCRTPReceiver> receiver(rawReceiver);
        if (!receiver) continue;
        GstWebRTCDTLSTransport* rawTransport = nullptr;
        g_object_get(receiver.get(), "transport", &rawTransport, nullptr);
        GObjectPtr<GstWebRTCDTLSTransport> transport(rawTransport);
        if (!transport || std::ranges::find(watched, transport.get()) != watched.end()) continue;
        watched.push_back(transport.get());
        // Connect first, then look at the current state: the other way round, a handshake
        // finishing between the two would go unreported. The price is that one connection can be
        // reported twice, so the handler has to tolerate that.
        connect(transport.get(), "notify::state", G_CALLBACK(onDtlsState), shared);
        reportDtls(transport.get(), *shared);
    }
    g_array_unref(transceivers);
}

// webrtcbin writes a local track as "a=ssrc:<ssrc> msid:<the pad's msid> <its
// transceiver's name>", a name it gives; the browser is to see the track's own id.
void nameTracks(GstSDPMessage* sdp, const std::map<std::uint32_t, std::string>& ids) {
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        // The library hands out media sections as const only; the message belongs to the caller's
        // answer, which may be edited until it is applied.
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (std::string_view(attr->key) != "ssrc" || !attr->value) continue;
            const std::string_view value(attr->value);
            // For "1234 msid:stream webrtctransceiver0" msid is 4 and track is 16, the last space.
            // With the id "mic" stored for SSRC 1234, the text up to and including that space is
            // kept and the value becomes "1234 msid:stream mic".
            const auto msid = value.find(" msid:");
            const auto track = value.rfind(' ');
            std::uint32_t ssrc = 0;
            // Skips ssrc lines of other kinds, such as cname, those with no second word after the
            // msid, and those where the text before " msid:" is not a plain number.
            if (msid == std::string_view::npos || track <= msid ||
                std::from_chars(value.data(), value.data() + msid, ssrc).ptr != value.data() + msid)
                continue;
            const auto id = ids.find(ssrc);
            if (id == ids.end()) continue;
            // Setting duplicates both strings and the replacement takes them over while freeing
            // the old ones, so this local must not be cleared.
            GstSDPAttribute named;
            gst_sdp_attribute_set(&named, "ssrc", (std::string(value.substr(0, track + 1)) + id->second).c_str());
            gst_sdp_media_replace_attribute(media, a, &named);
        }
    }
}

std::optional<stream::RemoteCodec> codecOf(const gst::Pad& pad) {
    // A pad has no current caps until they are negotiated, in which case there is no codec to
    // report.
    gst::Caps caps = pad.GetCurrentCaps();
    if (!caps) return std::nullopt;
    const gst::Structure s = caps.GetStructure(0);
    auto media = s.GetString("media");
    auto encoding = s.GetString("encoding-name");
    if (!media || !encoding) return std::nullopt;
    stream::RemoteCodec codec;
    // Caps with media "audio" and encoding-name "OPUS" give "audio/opus". Numeric fields missing
    // from the caps become 0.
    codec.MimeType = *media + "/" + common::utils::ToLowerAscii(*encoding);
    codec.PayloadType = static_cast<std::uint8_t>(s.GetInt("payload").value_or(0));
    codec.ClockRate = static_cast<std::uint32_t>(s.GetInt("clock-rate").value_or(0));
    // For audio this field holds the channel count as text, so "2" gives 2 channels.
    if (auto params = s.GetString("encoding-params"))
        codec.Channels = static_cast<std::uint16_t>(std::atoi(params->c_str()));
    return codec;
}

// On a streaming thread: the track gets its appsink, and its reader is handed over. The
// appsink is made under the shared lock, so a close either sees and stops it or comes first.
void onPadAdded(const SharedPtr& shared, const gst::Element& webrtc, const gst::Pad& pad) {
    // Local tracks add sink pads; only source pads carry what the browser sends.
    if (!shared->events.onTrack || gst_pad_get_direction(pad.Native()) != GST_PAD_SRC) return;
    std::unique_lock lk(shared->mu);
    if (shared->closed) return;
    auto codec = codecOf(pad);
    if (!codec) {
        logger()->warn("[RTC] track {} without caps", pad.Name());
        return;
    }
    auto sink = gst::ElementFactoryMake("appsink", "");
    if (!sink) return;
    // Packets go to the reader as they arrive instead of waiting for the clock, and with async off
    // a sink added to a running pipeline does not hold up state changes until its first buffer.
    sink->SetObject("sync", false);
    sink->SetObject("async", false);
    sink->SetObject("max-buffers", std::uint32_t{kTrackQueuePackets});
    sink->SetObject("drop", true);
    // Otherwise the sink would keep a reference to the latest packet.
    sink->SetObject("enable-last-sample", false);
    // The sink goes next to webrtcbin in the pipeline, not inside it. The parent comes with a
    // reference, released right after the add.
    GstObject* parent = gst_element_get_parent(webrtc.Native());
    if (!parent) return;
    gst_bin_add(GST_BIN(parent), sink->Native());
    gst_object_unref(parent);
    // Started before the link is made, so the first packet does not meet a sink that is still
    // stopped and refuses it.
    gst_element_sync_state_with_parent(sink->Native());
    if (pad.Link(sink->GetStaticPad("sink")) != gst::PadLinkOk) {
        logger()->warn("[RTC] track {} could not be linked", pad.Name());
        return;
    }
    shared->trackSinks.push_back(*sink);
    // The mutex is not recursive and onGatheringState and Close need it too, so the handler runs
    // without it.
    lk.unlock();
    const MediaKind kind = codec->MimeType.starts_with("audio/") ? MediaKind::Audio : MediaKind::Video;
    shared->events.onTrack(RemoteTrack{*sink, *codec, kind});
}

}  // namespace

// The weak reference does not keep the pipeline alive; it only reports its end, which balances the
// increment.
Peer::Peer(std::shared_ptr<Shared> shared, gst::Pipeline pipeline, gst::Element webrtc)
    : shared_(std::move(shared)), pipeline_(std::move(pipeline)), webrtc_(std::move(webrtc)) {
    ++gLivePipelines;
    g_object_weak_ref(G_OBJECT(pipeline_.Native()), onPipelineFinalized, nullptr);
}

// The pipeline handle sets NULL as it goes, from a thread of its own on a streaming thread.
Peer::~Peer() { shared_->closed = true; }

int Peer::LivePipelines() { return gLivePipelines; }

Result<std::unique_ptr<Peer>> Peer::New(PeerEvents events) {
    auto pipeline = gst::PipelineNew("");
    if (!pipeline) return std::unexpected(pipeline.error());
    auto webrtc = gst::ElementFactoryMake("webrtcbin", "webrtc");
    if (!webrtc) return std::unexpected(webrtc.error());
    pipeline->Add(*webrtc);
    GstElement* w = webrtc->Native();
    gst_bus_set_sync_handler(pipeline->GetBus().Native(), onBusMessage, nullptr, nullptr);
    g_object_set(w, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    configureIce(w);

    auto shared = std::make_shared<Shared>(std::move(events));
    // The handlers are connected before the pipeline starts, so no early state, element or pad is
    // missed.
    connect(w, "notify::ice-connection-state", G_CALLBACK(onIceConnectionState), shared);
    connect(w, "notify::connection-state", G_CALLBACK(onConnectionState), shared);
    connect(w, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), shared);
    connect(w, "deep-element-added", G_CALLBACK(onDeepElementAdded), shared);
    // Captures the shared state and not the Peer, so a pad that appears while the Peer is being
    // destroyed touches no dead object.
    webrtc->SetPadAddedCallback(
        [shared](gst::Element element, gst::Pad pad) { onPadAdded(shared, element, pad); });

    // Built before the start, so that a failed start goes through ~Peer, which sets closed and
    // silences the handlers.
    std::unique_ptr<Peer> peer(new Peer(shared, *pipeline, *webrtc));
    if (pipeline->SetState(gst::StatePlaying) == gst::StateChangeFailure) return Fail("pipeline does not play");
    return peer;
}

// Builds appsrc, payloader and webrtcbin sink pad as one chain. The payload type and SSRC go both
// to the payloader and into the transceiver's preferences, because the packets sent must match
// what the answer announces.
Result<std::shared_ptr<LocalTrack>> Peer::AddLocalTrack(MediaKind kind, std::uint8_t payloadType,
                                                        const OfferCodec& codec, std::uint32_t ssrc,
                                                        const std::string& id, const std::string& label) {
    const auto payloading = payloadingFor(codec.encoding);
    if (!payloading) return Fail("no payloader for " + codec.encoding);
    auto src = gst::ElementFactoryMake("appsrc", "");
    if (!src) return std::unexpected(src.error());
    auto pay = gst::ElementFactoryMake(payloading->payloader, "");
    if (!pay) return std::unexpected(pay.error());
    CapsPtr inputCaps(gst_caps_from_string(payloading->inputCaps));
    // Exactly one side stamps the buffers: AppSrcTrack when the clock rate is known, the source
    // itself when it is 0. With block off, a writer is not held up by a full queue.
    g_object_set(src->Native(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", codec.clockRate ? FALSE : TRUE,
                 "block", FALSE, "caps", inputCaps.get(), nullptr);
    g_object_set(pay->Native(), "pt", guint(payloadType), "ssrc", guint(ssrc), nullptr);

    // Requesting the pad makes webrtcbin associate a transceiver with it, which is read back from
    // the pad below.
    PadPtr sinkPad(gst_element_request_pad_simple(webrtc_.Native(), "sink_%u"));
    if (!sinkPad) return Fail("no sink pad");
    g_object_set(sinkPad.get(), "msid", label.c_str(), nullptr);
    // Read by nameTracks during Answer. A second track with the same SSRC would replace the first
    // one's id, so SSRCs must be unique within a peer.
    trackIds_[ssrc] = id;
    GstWebRTCRTPTransceiver* rawTransceiver = nullptr;
    g_object_get(sinkPad.get(), "transceiver", &rawTransceiver, nullptr);
    GObjectPtr<GstWebRTCRTPTransceiver> transceiver(rawTransceiver);
    if (!transceiver) return Fail("no transceiver");
    // The SSRC among the preferences puts the track's lines in the answer before its first
    // caps come.
    CapsPtr rtpCaps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING,
                                        kind == MediaKind::Audio ? "audio" : "video", "encoding-name",
                                        G_TYPE_STRING, upper(codec.encoding).c_str(), "clock-rate", G_TYPE_INT,
                                        gint(codec.clockRate), "payload", G_TYPE_INT, gint(payloadType), "ssrc",
                                        G_TYPE_UINT, guint(ssrc), nullptr));
    // webrtcbin answers with this direction met with the offer's: a browser that also sends
    // on this media line is received, where a send-only line would stop the ICE source at
    // the browser's first packet.
    g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences",
                 rtpCaps.get(), nullptr);

    pipeline_.AddMany(*src, *pay);
    if (!src->Link(*pay)) return Fail("appsrc does not link to " + pay->Name());
    PadPtr payOut(gst_element_get_static_pad(pay->Native(), "src"));
    if (gst_pad_link(payOut.get(), sinkPad.get()) != GST_PAD_LINK_OK) return Fail("payloader does not link");
    // The pipeline is already playing, so new elements must be brought to its state by hand.
    // Downstream goes first, so the source cannot push into a payloader that is not running.
    gst_element_sync_state_with_parent(pay->Native());
    gst_element_sync_state_with_parent(src->Native());
    return std::make_shared<AppSrcTrack>(*src, codec.clockRate);
}

// Adds a media line without a local source, for receiving. The caps name only the media type and
// leave the codec open; the reference returned is dropped at once, as webrtcbin keeps its own.
Status Peer::AddTransceiver(MediaKind kind) {
    CapsPtr caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING,
                                     kind == MediaKind::Audio ? "audio" : "video", nullptr));
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_signal_emit_by_name(webrtc_.Native(), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                          caps.get(), &raw);
    GObjectPtr<GstWebRTCRTPTransceiver> transceiver(raw);
    if (!transceiver) return Fail("add-transceiver failed");
    return {};
}

Status Peer::SetRemoteDescription(const std::string& offer) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer.c_str(), &sdp) != GST_SDP_OK) return Fail("unreadable SDP");
    // The description takes over the parsed message, so only the description is freed.
    DescriptionPtr description(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp));
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.Native(), "set-remote-description", description.get(), promise.get());
    if (auto reply = await(promise.get(), "set-remote-description"); !reply) return std::unexpected(reply.error());
    return {};
}

// Blocks up to gatherTimeout for gathering, besides the waits for webrtcbin's replies. Since
// gathering, pad and DTLS signals come from GStreamer's threads, the caller must not be one of
// them.
Result<std::string> Peer::Answer(std::chrono::milliseconds gatherTimeout) {
    PromisePtr created(gst_promise_new());
    g_signal_emit_by_name(webrtc_.Native(), "create-answer", nullptr, created.get());
    auto reply = await(created.get(), "CreateAnswer error");
    if (!reply) return std::unexpected(reply.error());
    GstWebRTCSessionDescription* raw = nullptr;
    if (*reply) gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    DescriptionPtr answer(raw);
    if (!answer) return Fail("CreateAnswer error");
    // Has to happen before the answer is applied, as the local description read back at the end
    // comes from the applied one.
    nameTracks(answer->sdp, trackIds_);

    PromisePtr applied(gst_promise_new());
    g_signal_emit_by_name(webrtc_.Native(), "set-local-description", answer.get(), applied.get());
    if (auto r = await(applied.get(), "SetLocalDescription error"); !r) return std::unexpected(r.error());
    watchDtls(webrtc_.Native(), shared_);

    {
        std::unique_lock lk(shared_->mu);
        // The predicate covers spurious wake-ups and gathering that ended before the wait began.
        if (!shared_->gatheringDone.wait_for(lk, gatherTimeout, [&] { return shared_->gathered; }))
            return Fail("ICE gathering timed out");
    }
    // The answer created above predates gathering; webrtcbin's own local description has the
    // candidates added.
    GstWebRTCSessionDescription* rawLocal = nullptr;
    g_object_get(webrtc_.Native(), "local-description", &rawLocal, nullptr);
    DescriptionPtr local(rawLocal);
    if (!local || !local->sdp) return Fail("no local description");
    GCharPtr text(gst_sdp_message_as_text(local->sdp));
    return std::string(text.get());
}

std::chrono::steady_clock::time_point Peer::LastReceived() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(shared_->lastReceived.load()));
}

void Peer::Close() {
    std::vector<gst::Element> sinks;
    {
        std::scoped_lock lk(shared_->mu);
        // Under the mutex, onPadAdded has either recorded its sink already or will see closed and
        // give up. A second Close finds the flag set and returns.
        if (shared_->closed.exchange(true)) return;
        sinks.swap(shared_->trackSinks);
    }
    // Done without the mutex: stopping waits for streaming threads, and one of them may be waiting
    // for the mutex in onPadAdded.
    pipeline_.SetState(gst::StateNull);
    // One added while the pipeline stopped would keep its reader waiting.
    for (const auto& sink : sinks) sink.SetState(gst::StateNull);
}

}  // namespace nv::system::webrtc
