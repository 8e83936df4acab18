#pragma once
// One browser's peer connection on webrtcbin, in a pipeline of its own: max-bundle, host
// candidates only (every local address, loopback too; no STUN, TURN or ICE-TCP), the
// offer's codecs and payload numbers. Received tracks end in bounded appsinks that drop
// the oldest packets when their reader falls behind.
#include "common/gst/gst.hpp"
#include "common/utils/error.hpp"
#include "system/webrtc/channel.hpp"
#include "system/webrtc/sdp.hpp"
#include "system/webrtc/stream/stream.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace nv::system::webrtc {

// The W3C RTCIceConnectionState in the numbering the service uses.
enum class IceState : int { New = 1, Checking, Connected, Completed, Disconnected, Failed, Closed };

enum class MediaKind { Audio, Video };

struct RemoteTrack {
    common::gst::Element sink;  // the appsink that receives the track's RTP packets
    stream::RemoteCodec codec;
    MediaKind kind = MediaKind::Audio;
};

// All run on GStreamer's threads: they must only hand work over.
struct PeerEvents {
    std::function<void(IceState)> onState;
    // The DTLS handshake is done; the peer's certificate (PEM, empty when it showed none)
    // is not checked: webrtcbin takes any.
    std::function<void(std::string)> onDtlsConnected;
    std::function<void(RemoteTrack)> onTrack;
};

class Peer {
public:
    static Result<std::unique_ptr<Peer>> New(PeerEvents events);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // A track of the offer's codec under that payload type, named by its id and the label
    // of the stream it belongs to; its media line is answered as the offer allows, so it
    // may receive as well as send.
    Result<std::shared_ptr<LocalTrack>> AddLocalTrack(MediaKind kind, std::uint8_t payloadType,
                                                      const OfferCodec& codec, std::uint32_t ssrc,
                                                      const std::string& id, const std::string& label);
    Status AddTransceiver(MediaKind kind);
    Status SetRemoteDescription(const std::string& offer);
    // Creates the answer, applies it, watches its DTLS transport and waits up to
    // `gatherTimeout` for the candidates; the local description with them.
    Result<std::string> Answer(std::chrono::milliseconds gatherTimeout);
    // When the browser last sent anything on the connection (or the peer was made).
    std::chrono::steady_clock::time_point LastReceived() const;
    // Stops the pipeline, which ends every appsink read. Not on a GStreamer thread.
    void Close();

    // Pipelines of peers that GStreamer has not yet freed.
    static int LivePipelines();

    // What GStreamer's callbacks share with the peer; each holds it while connected.
    struct Shared;

private:
    Peer(std::shared_ptr<Shared> shared, common::gst::Pipeline pipeline, common::gst::Element webrtc);

    std::shared_ptr<Shared> shared_;
    common::gst::Pipeline pipeline_;
    common::gst::Element webrtc_;
    std::map<std::uint32_t, std::string> trackIds_;  // by SSRC
};

}  // namespace nv::system::webrtc
