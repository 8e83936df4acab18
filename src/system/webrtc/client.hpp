#pragma once
// One browser's peer connection: local tracks that carry the media of its sources to the
// browser, the browser's tracks handed to its sinks, and its own end when the
// connection is lost, the browser falls silent for the ICE timeout, the DTLS peer is not
// the one the offer named, or a source ends. Nothing is sent or delivered until the DTLS
// peer proved to be the offer's.
#include "srvmagn/records.hpp"
#include "system/webrtc/channel.hpp"
#include "system/webrtc/peer.hpp"
#include "system/webrtc/sdp.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace nv::system::webrtc {

class Service;
class Sink;
class Source;

class Client : public std::enable_shared_from_this<Client> {
public:
    // None (logged) when the offer, the peer connection or a local track cannot be had.
    static std::shared_ptr<Client> newRTCClient(const srvmagn::RTCStream& streams, std::chrono::milliseconds iceTimeout,
                                                const std::string& offer, std::shared_ptr<Service> service,
                                                std::string taskId);

    // The SDP answer with the server's candidates; empty when none can be made.
    std::string answer();
    // Effective once; stops the peer connection, which ends the track readers.
    void close();
    bool Closed();

    const std::string& Id() const { return uuid_; }
    const std::string& TaskID() const { return TaskID_; }

    // The peer's events, on the client's own threads.
    void OnStateChange(IceState state);
    void checkDtlsPeer(const std::string& certificate);
    void receive(RemoteTrack track);
    // Offers the track's codec to the sink of AudioRemote (VideoRemote) and feeds it once accepted.
    void setAudioSink(const stream::RemoteCodec& codec);
    void setVideoSink(const stream::RemoteCodec& codec);

    Client(const srvmagn::RTCStream& streams, std::chrono::milliseconds iceTimeout, OfferInfo offer,
           std::shared_ptr<Service> service, std::string taskId);

private:
    using Sinks = std::map<std::string, std::shared_ptr<Sink>>;
    // Wakes the watcher for the certificate in dtlsPeer_.
    struct DtlsConnected {};
    using PeerEvent = std::variant<IceState, DtlsConnected>;

    bool setLocalAStream();
    bool setLocalVStream();
    void startWaiter(std::shared_ptr<ClientChannel> channel, bool audio);
    void setRemoteSink(MediaKind kind, const stream::RemoteCodec& codec);
    void joinSources();
    bool awaitVerified();
    void teardown();
    void watch();
    std::optional<std::string> takeDtlsPeer();
    Sinks sinksOf(MediaKind kind);

    const std::string uuid_;
    bool closed_ = false;
    const srvmagn::RTCStream streams_;
    std::unique_ptr<Peer> peer_;
    std::shared_ptr<ClientChannel> localAudio_, localVideo_;
    std::shared_ptr<Source> aSource_;
    Sinks VSink_, ASink_;
    const std::shared_ptr<Service> Pthis_;
    const std::string TaskID_;
    bool verified_ = false;  // the DTLS peer is the offer's
    std::mutex mu_;
    std::condition_variable verifiedOrClosed_;

    const OfferInfo offer_;
    const std::chrono::milliseconds iceTimeout_;
    // What the peer reports, read by the client's watcher.
    const std::shared_ptr<common::utils::Chan<PeerEvent>> events_;
    // The certificate of the DTLS peer once it connected, kept apart from events_: a full
    // queue drops a wake, never this, and the watcher looks here at every tick.
    std::mutex dtlsMu_;
    std::optional<std::string> dtlsPeer_;
};

}  // namespace nv::system::webrtc
