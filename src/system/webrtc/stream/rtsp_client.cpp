/*
 * Receives a camera's H.264 and G.711 streams through a GStreamer pipeline and hands them out as
 * packets. Dial builds and starts the pipeline, then waits on the bus until the camera has taken
 * the connection. On its own thread rtspsrc offers the streams, of which onSelectStream picks at
 * most one per kind, and adds pads, which onPad links; Play waits for these links. Two puller
 * threads move samples from the appsinks into one bounded queue, which ReadPacket empties. Dial,
 * Play and ReadPacket take messages off the same bus, so they are meant to run one after another,
 * in that order.
 */
#include "system/webrtc/stream/rtsp_client.hpp"

#include "common/gst/callback_data.hpp"
#include "common/gst/gst.hpp"
#include "common/utils/chan.hpp"
#include "common/utils/utils.hpp"

#include <gst/gst.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nv::system::webrtc::stream {
namespace gst = common::gst;

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLatencyMs = 200;
constexpr std::int64_t kBufferModeNone = 0;
constexpr std::size_t kPacketQueue = 64;
// Bounds each wait of Play and ReadPacket, so both return to the bus about ten times a second and
// notice an error there without a thread of its own.
constexpr auto kBusPoll = 100ms;
// GStreamer's "no timestamp" value, all bits set; pull leaves the packet's time at 0 for it.
constexpr std::uint64_t kNoTime = ~std::uint64_t(0);
constexpr auto kProgressOrEnd = gst::MessageType(gst::MessageProgress | gst::MessageError | gst::MessageEos);

// Whole seconds, rounded down: 1500 ms reads "1 s".
std::string seconds(std::chrono::milliseconds t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t).count()) + " s";
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 127 may have.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool isG711(std::string_view encoding) { return encoding == "PCMA" || encoding == "PCMU"; }

// sprop-parameter-sets: Base64 NAL units, comma-separated (RFC 6184).
void readParameterSets(std::string_view text, RtspStream& stream) {
    // The NAL unit type is the low five bits of the first byte: 0x67 gives 7, an SPS, and 0x68
    // gives 8, a PPS.
    constexpr std::uint8_t kSps = 7, kPps = 8;
    while (!text.empty()) {
        // Without a comma the position is npos, and substr then takes the whole rest, so the last
        // entry needs no special case.
        const auto comma = text.find(',');
        const auto nal = common::utils::Base64Decode(text.substr(0, comma));
        if (nal && !nal->empty()) {
            const std::uint8_t type = static_cast<std::uint8_t>((*nal)[0]) & 0x1F;
            auto* target = type == kSps ? &stream.sps : type == kPps ? &stream.pps : nullptr;
            // The first set of each type wins; later ones, other NAL types and entries that do not
            // decode are skipped.
            if (target && target->empty()) target->assign(nal->begin(), nal->end());
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
}

// Reads one stream's SDP data from its caps. Missing fields become empty or 0, and caps without a
// structure give an empty encoding, which onSelectStream refuses to play.
RtspStream describeStream(GstCaps* caps) {
    RtspStream stream;
    const gst::Structure s(gst_caps_get_structure(caps, 0));
    if (!s) return stream;
    stream.media = s.GetString("media").value_or("");
    stream.encoding = upper(s.GetString("encoding-name").value_or(""));
    stream.payloadType = static_cast<std::uint8_t>(s.GetInt("payload").value_or(0));
    if (stream.encoding == "H264") readParameterSets(s.GetString("sprop-parameter-sets").value_or(""), stream);
    return stream;
}

// The payload of an RTP packet (RFC 3550): after the CSRCs and any header extension,
// before any padding; none for a packet too short for its own header.
std::optional<std::vector<std::uint8_t>> rtpPayload(const std::vector<std::uint8_t>& packet) {
    constexpr std::size_t kFixed = 12;
    if (packet.size() < kFixed) return std::nullopt;
    // The low four bits count the CSRCs, of 4 bytes each. With a first byte of 0x92 there are two,
    // so start is 12 + 8 = 20; the extension bit is set too, and an extension length of 1 moves
    // start on to 20 + 4 + 4 = 28.
    std::size_t start = kFixed + 4 * (packet[0] & 0x0F);
    if (packet[0] & 0x10) {
        if (packet.size() < start + 4) return std::nullopt;
        start += 4 + 4 * ((std::size_t(packet[start + 2]) << 8) | packet[start + 3]);
    }
    std::size_t end = packet.size();
    if ((packet[0] & 0x20) && end > 0) {
        // The last byte counts the padding, itself included: 176 bytes ending in 4 leave end at
        // 172, so a plain 12-byte header yields 160 bytes of payload.
        const std::size_t padding = packet.back();
        if (padding > end) return std::nullopt;
        end -= padding;
    }
    // CSRCs or an extension that claim more than the packet holds end up here; start equal to end
    // is allowed and gives an empty payload.
    if (start > end) return std::nullopt;
    return std::vector<std::uint8_t>(packet.begin() + std::ptrdiff_t(start), packet.begin() + std::ptrdiff_t(end));
}

// rtspsrc tells each step of its work: "connect" before it dials, and the step after
// once the camera took the connection.
struct Progress {
    GstProgressType type = GST_PROGRESS_TYPE_START;
    std::string code;
};

// Takes a progress message only. The parser hands over a newly allocated code string, hence the
// copy and the g_free; the null argument declines the readable text.
Progress progressOf(const gst::Message& message) {
    Progress progress;
    gchar* code = nullptr;
    gst_message_parse_progress(message.Native(), &progress.type, &code, nullptr);
    if (code) progress.code = code;
    g_free(code);
    return progress;
}

// Takes an end-of-stream or error message only, so callers sort out progress messages first. The
// parsed GError belongs to this function and is freed after its text is copied.
std::string errorText(const gst::Message& message) {
    if (message.GetType() == gst::MessageEos) return "the camera ended the stream";
    GError* error = nullptr;
    gst_message_parse_error(message.Native(), &error, nullptr);
    std::string text = error && error->message ? error->message : "rtsp error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

// Everything that outlives a single call. The pullers and the select-stream handler hold plain
// pointers to it, so the destructor has to stop the pipeline and join both threads before the
// members go.
struct RtspClient::State {
    gst::Pipeline pipeline;
    gst::Element src, depay, filter, videoSink, audioSink;
    gulong selectHandler = 0;

    // Held while rtspsrc's thread writes the stream list, the two indices and the two counts
    // below; padsLinked tells Play that linked has grown.
    std::mutex mu;
    std::condition_variable padsLinked;
    std::vector<RtspStream> streams;
    std::optional<std::size_t> videoIndex, audioIndex;
    std::size_t selected = 0, linked = 0;

    common::utils::Chan<RtspPacket> packets{kPacketQueue};
    RtspTimeouts timeouts{};
    std::jthread videoPuller, audioPuller;

    // The pad-added handler reaches the state through this gate, which the state closes
    // first as it goes: a handler still running finishes before the teardown, and the
    // state is never released on rtspsrc's own thread, which its teardown stops.
    struct PadGate {
        std::mutex mu;
        State* state = nullptr;
    };
    const std::shared_ptr<PadGate> padGate = std::make_shared<PadGate>();

    ~State() {
        {
            std::scoped_lock lk(padGate->mu);
            padGate->state = nullptr;
        }
        // Stopping the pipeline ends a pull that waits for a sample, and closing the queue ends
        // one that waits to post; without both steps the joins below could wait forever.
        if (pipeline) pipeline.SetState(gst::StateNull);
        packets.Close();
        if (videoPuller.joinable()) videoPuller.join();
        if (audioPuller.joinable()) audioPuller.join();
        if (selectHandler != 0) g_signal_handler_disconnect(src.Native(), selectHandler);
    }

    // On rtspsrc's thread, once per stream of the DESCRIBE answer, in order.
    using Data = gst::CallbackData<State*>;

    // The return value tells rtspsrc whether to set the stream up. With H264 as 0, PCMA as 1 and
    // another H264 as 2, the first two are played, the third is refused and selected ends at 2.
    static gboolean onSelectStream(GstElement*, guint num, GstCaps* caps, gpointer data) {
        const Data::Call call(data);
        State& s = **call;
        std::scoped_lock lk(s.mu);
        auto stream = describeStream(caps);
        bool play = false;
        if (stream.encoding == "H264" && !s.videoIndex) {
            s.videoIndex = num;
            play = true;
        } else if (isG711(stream.encoding) && !s.audioIndex) {
            s.audioIndex = num;
            play = true;
        }
        // Refused streams are stored too, so a position in the list stays the stream's index in
        // the presentation.
        if (num >= s.streams.size()) s.streams.resize(num + 1);
        s.streams[num] = std::move(stream);
        s.selected += play ? 1 : 0;
        return play;
    }

    // rtspsrc names its pads recv_rtp_src_<stream>_<ssrc>_<payload type>.
    void onPad(const gst::Pad& pad) {
        unsigned stream = 0;
        // "recv_rtp_src_1_305419896_8" gives stream 1; a pad with another name pattern is ignored.
        if (std::sscanf(pad.Name().c_str(), "recv_rtp_src_%u_", &stream) != 1) return;
        std::scoped_lock lk(mu);
        // An index not chosen yet is an empty optional, which equals no number, so a missing kind
        // never matches. Video goes through the depayloader, audio straight to its sink as whole
        // RTP packets.
        const gst::Element* target = stream == videoIndex ? &depay : stream == audioIndex ? &audioSink : nullptr;
        if (!target) return;
        // Only a link that worked is counted; after a failed one linked stays below selected and
        // Play cannot succeed.
        if (pad.Link(target->GetStaticPad("sink")) != gst::PadLinkOk) return;
        ++linked;
        padsLinked.notify_all();
    }

    // The stream's index, chosen on rtspsrc's thread before any of its samples.
    std::size_t indexOf(bool video) {
        std::scoped_lock lk(mu);
        return video ? *videoIndex : *audioIndex;
    }

    // Body of both puller threads. A video sample is already one whole frame, while an audio
    // sample is still an RTP packet and loses its header here.
    void pull(const gst::Element& sink, bool video) {
        for (;;) {
            auto sample = sink.PullSample();
            if (!sample) break;
            RtspPacket packet;
            packet.stream = indexOf(video);
            if (video) {
                packet.keyFrame = !sample->DeltaUnit;
                packet.data = std::move(sample->Data);
            } else {
                auto payload = rtpPayload(sample->Data);
                // A malformed audio packet is dropped and the stream goes on.
                if (!payload) continue;
                packet.data = std::move(*payload);
            }
            if (sample->Pts != kNoTime) packet.time = std::chrono::nanoseconds(sample->Pts);
            if (!packets.Post(std::move(packet))) break;
        }
        // The queue is shared, so the end of either sink ends the stream for both kinds.
        packets.Close();
    }

    // Call with mu held. Before any stream is selected both counts are 0 and equal, hence the
    // first test.
    bool allLinked() const { return selected > 0 && linked == selected; }

    // Looks without waiting. Messages of other types that lie ahead in the bus are discarded by
    // the filtered pop.
    std::optional<std::string> busFailure() const {
        auto message = pipeline.GetBus().TimedPopFiltered(0ns, gst::MessageType(gst::MessageError | gst::MessageEos));
        if (!message) return std::nullopt;
        return errorText(message);
    }

    // Waits for "connect" and then for a continued or completed step with another code. Steps
    // reported before "connect" prove nothing about the connection and are passed over. The
    // deadline is fixed once, so progress does not extend it.
    Status awaitDialled() const {
        const auto deadline = std::chrono::steady_clock::now() + timeouts.dial;
        bool dialling = false;
        while (auto message =
                   pipeline.GetBus().TimedPopFiltered(deadline - std::chrono::steady_clock::now(), kProgressOrEnd)) {
            if (message.GetType() != gst::MessageProgress) return Fail(errorText(message));
            const auto progress = progressOf(message);
            const bool stepped = progress.type == GST_PROGRESS_TYPE_CONTINUE || progress.type == GST_PROGRESS_TYPE_COMPLETE;
            if (progress.code == "connect")
                dialling = true;
            else if (dialling && stepped)
                return {};
        }
        return Fail("no connection to the camera within " + seconds(timeouts.dial));
    }
};

namespace {

// Adds the factory name to the error, which shows which GStreamer plugin the system lacks.
Result<gst::Element> make(std::string_view factory) {
    auto element = gst::ElementFactoryMake(factory, "");
    if (!element) return Fail("no GStreamer element " + std::string(factory) + ": " + element.error().msg);
    return element;
}

}  // namespace

RtspClient::RtspClient(std::shared_ptr<State> state) : s_(std::move(state)) {}
// Drops the reference that Dial moved in, the only one, so the pipeline is stopped and both
// pullers are joined before this returns.
RtspClient::~RtspClient() = default;

const std::vector<RtspStream>& RtspClient::Streams() const { return s_->streams; }

// Every early return drops the local state, whose destructor undoes whatever was set up by then.
Result<std::unique_ptr<RtspClient>> RtspClient::Dial(const CameraAddress& address, const RtspTimeouts& timeouts) {
    auto s = std::make_shared<State>();
    auto pipeline = gst::PipelineNew("");
    if (!pipeline) return Fail(pipeline.error().msg);
    s->pipeline = *pipeline;
    for (auto [slot, factory] : {std::pair{&s->src, "rtspsrc"}, {&s->depay, "rtph264depay"},
                                 {&s->filter, "capsfilter"}, {&s->videoSink, "appsink"}, {&s->audioSink, "appsink"}}) {
        auto element = make(factory);
        if (!element) return std::unexpected(element.error());
        *slot = *element;
    }
    // rtspsrc takes its timeouts in microseconds: 5000 ms becomes 5000000.
    const auto us = [](std::chrono::milliseconds t) { return std::int64_t(t.count()) * 1000; };
    s->src.SetObject("location", address.location);
    if (!address.user.empty()) {
        s->src.SetObject("user-id", address.user);
        s->src.SetObject("user-pw", address.password);
    }
    s->src.SetObject("latency", kLatencyMs);
    // Times from the RTP timestamps alone: a frame lasts what the camera says, not what
    // the network made of it.
    s->src.SetObject("buffer-mode", kBufferModeNone);
    // rtspsrc's one TCP timeout bounds its dial as well as each answer; the dial's
    // shorter bound is ours.
    s->src.SetObject("tcp-timeout", us(timeouts.request));
    s->src.SetObject("timeout", us(timeouts.rtp));
    s->timeouts = timeouts;
    s->src.SetObject("do-rtsp-keep-alive", true);
    // "avc" puts a length before each NAL unit and "au" makes each sample one whole frame; pull
    // passes the data on unchanged and relies on both.
    s->filter.SetObject("caps", std::string("video/x-h264,stream-format=avc,alignment=au"));
    // A sink whose stream the camera lacks never prerolls; it must not hold the others back.
    for (const auto& sink : {s->videoSink, s->audioSink}) {
        // Samples are handed out as they arrive instead of being held back for the pipeline clock.
        sink.SetObject("sync", false);
        sink.SetObject("async", false);
    }
    s->pipeline.AddMany(s->src, s->depay, s->filter, s->videoSink, s->audioSink);
    // Elements must be in the same pipeline before they can be linked. rtspsrc has no pads yet, so
    // onPad joins it to the rest later.
    if (!s->depay.Link(s->filter) || !s->filter.Link(s->videoSink)) return Fail("could not link the H.264 branch");

    // Both handlers must be in place before the pipeline starts, or streams could be offered and
    // pads added unseen.
    s->selectHandler = g_signal_connect_data(s->src.Native(), "select-stream", G_CALLBACK(State::onSelectStream),
                                             State::Data::New(s.get()), State::Data::FreeClosure, GConnectFlags(0));
    {
        std::scoped_lock lk(s->padGate->mu);
        s->padGate->state = s.get();
    }
    // The callback owns a share of the gate, not of the state, so it finds a null pointer once the
    // state is going.
    s->src.SetPadAddedCallback([gate = s->padGate](gst::Element, gst::Pad pad) {
        std::scoped_lock lk(gate->mu);
        if (gate->state) gate->state->onPad(pad);
    });
    if (s->pipeline.SetState(gst::StatePlaying) == gst::StateChangeFailure) {
        if (auto failure = s->busFailure()) return Fail(*failure);
        return Fail("could not start the RTSP client");
    }
    // Only now: a pull from a sink that has not started fails at once.
    s->videoPuller = std::jthread([s = s.get()] { s->pull(s->videoSink, true); });
    // Runs for a camera without audio too; its pull then just waits until the pipeline stops.
    s->audioPuller = std::jthread([s = s.get()] { s->pull(s->audioSink, false); });
    if (auto dialled = s->awaitDialled(); !dialled) return std::unexpected(dialled.error());
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<RtspClient>(new RtspClient(std::move(s)));
}

// rtspsrc times each answer itself; the deadline, renewed at each of its steps, only
// bounds the wait for the first packets after PLAY.
Status RtspClient::Play() {
    auto& s = *s_;
    // Covers one answer plus the wait for media: with 5 s and 10 s, Play gives up 15 s after the
    // last progress message.
    const auto bound = s.timeouts.request + s.timeouts.rtp;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        {
            std::unique_lock lk(s.mu);
            // The lock is released before the bus is read, so onPad can go on linking meanwhile.
            if (s.padsLinked.wait_for(lk, kBusPoll, [&] { return s.allLinked(); })) return {};
        }
        while (auto message = s.pipeline.GetBus().TimedPopFiltered(0ns, kProgressOrEnd)) {
            if (message.GetType() != gst::MessageProgress) return Fail(errorText(message));
            deadline = std::chrono::steady_clock::now() + bound;
        }
        if (std::chrono::steady_clock::now() > deadline) return Fail("the camera sent no media in time");
    }
}

// rtspsrc's own timeout only makes it try TCP, and a camera that froze with its
// connection open ends nothing: the wait for RTP is ours.
Result<RtspPacket> RtspClient::ReadPacket() {
    // The time runs anew for each call, and a packet of either stream satisfies it.
    const auto deadline = std::chrono::steady_clock::now() + s_->timeouts.rtp;
    for (;;) {
        if (auto packet = s_->packets.PopFor(kBusPoll)) return std::move(*packet);
        // Asked before the closed queue, so the bus's own error text wins over the general "ended"
        // message.
        if (auto failure = s_->busFailure()) return Fail(*failure);
        if (s_->packets.Closed()) return Fail("the RTSP stream ended");
        if (std::chrono::steady_clock::now() > deadline) return Fail("no RTP from the camera for " + seconds(s_->timeouts.rtp));
    }
}

}  // namespace nv::system::webrtc::stream
