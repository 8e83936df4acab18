/*
 * Runs one browser connection from the SDP offer to its end, on several threads. newRTCClient adds
 * the local tracks and applies the offer; answer() starts a watcher that acts on ICE states, the
 * DTLS certificate and silence. Only a matching certificate lets the client join its sources and
 * lets waiting track readers deliver. mu_ guards the state these threads share and is let go
 * before the client joins or leaves sources and sinks. Every ending leads to close(), whose
 * closed_ flag tells the other threads to stop.
 */
#include "system/webrtc/client.hpp"

#include "common/utils/utils.hpp"
#include "system/webrtc/service.hpp"
#include "system/webrtc/sink.hpp"
#include "system/webrtc/source.hpp"
#include "system/webrtc/webrtc_internal.hpp"

#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

namespace nv::system::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr auto kGatherTimeout = 5s;
constexpr auto kWatchTick = 250ms;
constexpr std::size_t kEventCapacity = 32;

std::uint32_t randomSsrc() {
    static std::mutex mu;
    static std::mt19937_64 random{std::random_device{}()};
    std::scoped_lock lk(mu);
    // The two shifts drop 32 of the 64 random bits and keep the upper 32, which fill an SSRC
    // exactly.
    return static_cast<std::uint32_t>((random() >> 1) >> 31);
}

std::string localTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

// No peer is made here: its callbacks need weak_from_this(), which works only once a shared_ptr
// owns the client, so newRTCClient does that afterwards.
Client::Client(const srvmagn::RTCStream& streams, std::chrono::milliseconds iceTimeout, OfferInfo offer,
               std::shared_ptr<Service> service, std::string taskId)
    : uuid_(common::utils::NewConfigTag()),
      streams_(streams),
      Pthis_(std::move(service)),
      TaskID_(std::move(taskId)),
      offer_(std::move(offer)),
      iceTimeout_(iceTimeout),
      events_(std::make_shared<common::utils::Chan<PeerEvent>>(kEventCapacity)) {}

std::shared_ptr<Client> Client::newRTCClient(const srvmagn::RTCStream& streams, std::chrono::milliseconds iceTimeout,
                                             const std::string& offer, std::shared_ptr<Service> service,
                                             std::string taskId) {
    logger()->debug("[RTC]: Create Media MediaEngine");
    auto info = ReadOffer(offer);
    if (!info) {
        logger()->error("[RTC]:PopulateFromSDP error {}", info.error().msg);
        return nullptr;
    }
    auto client =
        std::make_shared<Client>(streams, iceTimeout, std::move(*info), std::move(service), std::move(taskId));

    // The callbacks hold the client weakly or just its queue; a strong pointer inside the peer
    // that the client owns would keep both alive for good.
    PeerEvents events;
    events.onState = [queue = client->events_](IceState s) { queue->TryPost(s); };
    events.onDtlsConnected = [weak = client->weak_from_this()](std::string certificate) {
        auto self = weak.lock();
        if (!self) return;
        {
            // The certificate is stored before the wake is posted, so a woken watcher finds it.
            std::scoped_lock lk(self->dtlsMu_);
            self->dtlsPeer_ = std::move(certificate);
        }
        self->events_->TryPost(DtlsConnected{});
    };
    events.onTrack = [weak = client->weak_from_this()](RemoteTrack track) {
        auto self = weak.lock();
        if (!self) return;
        // receive() blocks until the DTLS check and then for the track's life, so it gets a thread
        // of its own instead of holding up the peer's callback; its shared pointer keeps the
        // client alive meanwhile.
        std::thread([self = std::move(self), track = std::move(track)]() mutable {
            self->receive(std::move(track));
        }).detach();
    };
    auto peer = Peer::New(std::move(events));
    if (!peer) {
        logger()->error("[RTC]:NewPeerConnection error {}", peer.error().msg);
        return nullptr;
    }
    bool tracks = false;
    {
        std::scoped_lock lk(client->mu_);
        client->peer_ = std::move(*peer);
        tracks = client->setLocalAStream() && client->setLocalVStream();
    }
    // close() locks mu_ itself, and std::mutex is not recursive, so the block above ends first and
    // the branch below unlocks by hand.
    if (!tracks) {
        client->close();
        return nullptr;
    }
    std::unique_lock lk(client->mu_);
    if (auto st = client->peer_->SetRemoteDescription(offer); !st) {
        logger()->warn("SetRemoteDescription error {} {}", st.error().msg, RedactSdp(offer));
        lk.unlock();
        client->close();
        return nullptr;
    }
    return client;
}

bool Client::setLocalAStream() {
    if (streams_.AudioLocal.empty()) return true;
    auto source = Pthis_->getSource(streams_.AudioLocal);
    if (!source) {
        logger()->error("get source failed, audio url:{}", stream::ShownAddress(streams_.AudioLocal));
        return false;
    }
    const std::uint8_t pt = source->Session->AudioPayloadType();
    // A source without audio is tolerated and the client goes on without an audio track, whereas
    // setLocalVStream fails on a source without video.
    if (pt == stream::kNoAudio) {
        logger()->warn("AudioPayloadType, url:{}, type:{}, can not support audio",
                       stream::ShownAddress(streams_.AudioLocal), pt);
        return true;
    }
    logger()->debug("[RTC:Client]ADD Audio Track");
    // The source's payload number is taken as it stands: one reporting 8 needs an entry 8 in the
    // offer, or the client fails.
    const auto codec = offer_.codecs.find(pt);
    if (codec == offer_.codecs.end()) {
        logger()->error("NewTrack: payload type {} is not in the offer", pt);
        return false;
    }
    auto track = peer_->AddLocalTrack(MediaKind::Audio, pt, codec->second, randomSsrc(), "audio",
                                      stream::ShownAddress(streams_.AudioLocal));
    if (!track) {
        logger()->error("AddTransceiverFromTrack error {}", track.error().msg);
        return false;
    }
    localAudio_ = std::make_shared<ClientChannel>(
        ClientChannel{*track, std::make_shared<common::utils::Chan<CtrlStreamCmd>>(0)});
    if (auto st = peer_->AddTransceiver(MediaKind::Audio); !st)
        logger()->warn("AddTransceiver error {}", st.error().msg);
    startWaiter(localAudio_, true);
    // Kept so that setRemoteSink can hand this source's session to an audio sink that is accepted
    // later.
    aSource_ = source;
    for (const auto& [address, sink] : ASink_) sink->Session->SetSource(source->Session);
    return true;
}

bool Client::setLocalVStream() {
    if (streams_.VideoLocal.empty()) return true;
    auto source = Pthis_->getSource(streams_.VideoLocal);
    if (!source) {
        logger()->error("get source failed, video url:{}", stream::ShownAddress(streams_.VideoLocal));
        return false;
    }
    if (source->Session->VideoPayloadType() == stream::kNoVideo) {
        logger()->error("VideoPayloadType, url:{}, type:{}", stream::ShownAddress(streams_.VideoLocal),
                        stream::kNoVideo);
        return false;
    }
    logger()->debug("[RTC:Client] ADD Video Track");
    // Browsers number H.264 as they like (Chromium offers no 127 at all).
    const auto pt = H264PayloadType(offer_);
    if (!pt) {
        logger()->error("NewTrack: the offer has no H.264 with packetization mode 1");
        return false;
    }
    auto track = peer_->AddLocalTrack(MediaKind::Video, *pt, offer_.codecs.at(*pt), randomSsrc(), "video",
                                      stream::ShownAddress(streams_.VideoLocal));
    if (!track) {
        logger()->error("AddTrack error {}", track.error().msg);
        return false;
    }
    localVideo_ = std::make_shared<ClientChannel>(
        ClientChannel{*track, std::make_shared<common::utils::Chan<CtrlStreamCmd>>(0)});
    if (auto st = peer_->AddTransceiver(MediaKind::Video); !st)
        logger()->warn("AddTransceiver error {}", st.error().msg);
    startWaiter(localVideo_, false);
    return true;
}

// Command 1 ends the client; closing the hand-over wakes the waiter after the close.
void Client::startWaiter(std::shared_ptr<ClientChannel> channel, bool audio) {
    // The thread starts while newRTCClient still holds mu_, so its first Closed() waits for that.
    // The captured pointer keeps the client alive until a source ends or close() closes
    // ctrlStream; any other command just goes round the loop.
    std::thread([self = shared_from_this(), channel = std::move(channel), audio] {
        while (!self->Closed()) {
            auto cmd = channel->ctrlStream->Pop();
            if (cmd == CmdSourceEnded) {
                std::thread([self] { self->close(); }).detach();
                break;
            }
        }
        if (audio) logger()->warn("return now");
    }).detach();
}

std::string Client::answer() {
    std::string sdp;
    {
        // Held while candidates are gathered, so close() and Closed() on other threads wait for as
        // long as that takes.
        std::scoped_lock lk(mu_);
        if (closed_ || !peer_) return {};
        auto answer = peer_->Answer(kGatherTimeout);
        if (!answer) {
            logger()->error("{}", answer.error().msg);
            return {};
        }
        sdp = std::move(*answer);
    }
    logger()->debug("[RTC] answer {}", RedactSdp(sdp));
    std::thread([self = shared_from_this()] { self->watch(); }).detach();
    return sdp;
}

// The peer's events, and the ICE timeout: a browser that sent nothing for that long has
// gone, whether or not ICE noticed, and one whose DTLS peer was not checked within it
// never gets anything.
void Client::watch() {
    const auto answeredAt = std::chrono::steady_clock::now();
    for (;;) {
        // Comes back empty after a quiet tick, and the checks below run all the same; an event
        // only shortens the wait.
        auto event = events_->PopFor(kWatchTick);
        if (Closed()) return;
        if (auto* state = event ? std::get_if<IceState>(&*event) : nullptr) OnStateChange(*state);
        if (auto certificate = takeDtlsPeer()) checkDtlsPeer(*certificate);
        std::chrono::steady_clock::time_point last;
        bool verified = false;
        {
            // close() moves peer_ away under this mutex, so the pointer is tested and used under
            // it.
            std::scoped_lock lk(mu_);
            if (closed_ || !peer_) return;
            last = peer_->LastReceived();
            verified = verified_;
        }
        const auto now = std::chrono::steady_clock::now();
        // With a 10000 ms timeout, a browser last heard 10001 ms ago is gone, and so is one that
        // keeps sending but is still unverified 10001 ms after the answer; at exactly 10000 ms
        // both stay.
        const char* gone = now - last > iceTimeout_                       ? "nothing from the browser"
                           : !verified && now - answeredAt > iceTimeout_ ? "no checked DTLS peer"
                                                                          : nullptr;
        if (gone) {
            logger()->info("[RTC:Client] {} for {} ms, uuid:{}", gone, iceTimeout_.count(), uuid_);
            teardown();
            return;
        }
    }
}

std::optional<std::string> Client::takeDtlsPeer() {
    // A separate mutex keeps the peer's callback from waiting while answer() holds mu_ to gather.
    // Emptying the slot means a stored certificate is checked once.
    std::scoped_lock lk(dtlsMu_);
    return std::exchange(dtlsPeer_, std::nullopt);
}

// A connected ICE is not yet the browser of the offer: the client joins its sources once
// the DTLS peer is checked (checkDtlsPeer).
void Client::OnStateChange(IceState state) {
    switch (state) {
        case IceState::New:
        case IceState::Checking:
        case IceState::Connected:
        case IceState::Completed: return;
        // Disconnected is final here, like Failed: no recovery of the ICE connection is awaited.
        case IceState::Disconnected:
        case IceState::Failed:
        case IceState::Closed: teardown(); return;
    }
}

// webrtcbin completes DTLS with any certificate: the one the peer showed must be the
// one its offer named, before anything goes out or comes in.
void Client::checkDtlsPeer(const std::string& certificate) {
    if (!CertificateMatches(certificate, offer_.fingerprint)) {
        logger()->warn("[RTC:Client] the DTLS peer is not the offer's, uuid:{}", uuid_);
        teardown();
        return;
    }
    {
        std::scoped_lock lk(mu_);
        // A second matching certificate stops here, so the sources are joined once.
        if (closed_ || verified_) return;
        verified_ = true;
    }
    verifiedOrClosed_.notify_all();
    joinSources();
}

void Client::joinSources() {
    std::shared_ptr<ClientChannel> audio, video;
    {
        std::scoped_lock lk(mu_);
        if (closed_) return;
        audio = localAudio_;
        video = localVideo_;
    }
    // Joining a source takes its mutex, which the client never takes under its own.
    if (audio)
        if (auto source = Pthis_->getSource(streams_.AudioLocal)) source->AddAudioClient(audio, uuid_);
    if (video)
        if (auto source = Pthis_->getSource(streams_.VideoLocal)) source->AddVideoClient(video, uuid_);
    // A close in the meantime may have left the sources before they had the client.
    if (!Closed()) return;
    // close() sets closed_ before it leaves the sources. A close that came before the check above
    // may have found nothing to remove, so removal is repeated; one that comes after it finds the
    // client already added.
    if (audio)
        if (auto source = Pthis_->getExistSource(streams_.AudioLocal)) source->DelAudioClient(uuid_);
    if (video)
        if (auto source = Pthis_->getExistSource(streams_.VideoLocal)) source->DelVideoClient(uuid_);
}

// The track's reader waits no longer than the watcher takes to end an unchecked client.
bool Client::awaitVerified() {
    std::unique_lock lk(mu_);
    // True only when verified and still open: a timeout gives false, and so does a close that
    // follows verification, as closed_ is read again under the lock.
    return verifiedOrClosed_.wait_for(lk, iceTimeout_, [&] { return verified_ || closed_; }) && !closed_;
}

void Client::teardown() {
    Pthis_->DelCallerTaskRecord(TaskID_, uuid_);
    std::printf("webrtc.ICEConnection 断开 %s\n", localTime().c_str());
    // stdout is block-buffered when it goes to a file or pipe, so the line would otherwise sit in
    // the buffer.
    std::fflush(stdout);
    close();
}

void Client::close() {
    std::shared_ptr<ClientChannel> audio, video;
    std::unique_ptr<Peer> peer;
    {
        std::scoped_lock lk(mu_);
        // The first caller sets the flag and takes the members out; later or concurrent callers
        // return here, perhaps before that first one has finished.
        if (closed_) return;
        closed_ = true;
        audio = std::move(localAudio_);
        video = std::move(localVideo_);
        aSource_.reset();
        peer = std::move(peer_);
    }
    if (audio) {
        if (auto source = Pthis_->getExistSource(streams_.AudioLocal)) source->DelAudioClient(uuid_);
        if (auto sink = Pthis_->getExistSink(streams_.AudioLocal)) sink->RemoveAudioSrc(uuid_);
        audio->ctrlStream->Close();
    }
    if (video) {
        if (auto source = Pthis_->getExistSource(streams_.VideoLocal)) source->DelVideoClient(uuid_);
        if (auto sink = Pthis_->getExistSink(streams_.VideoLocal)) sink->RemoveVideoSrc(uuid_);
        video->ctrlStream->Close();
    }
    Pthis_->RemoveClient(uuid_);
    logger()->debug("[RTC:Client] close {}, uuid:{}", Pthis_->ClientCount(), uuid_);
    verifiedOrClosed_.notify_all();
    events_->Close();
    // Closed last and without mu_: this ends the track readers, which take mu_ themselves on the
    // way out.
    if (peer) peer->Close();
}

bool Client::Closed() {
    std::scoped_lock lk(mu_);
    return closed_;
}

void Client::setAudioSink(const stream::RemoteCodec& codec) { setRemoteSink(MediaKind::Audio, codec); }

void Client::setVideoSink(const stream::RemoteCodec& codec) { setRemoteSink(MediaKind::Video, codec); }

// The sink is made and offered the codec without the client's mutex: both may wait for
// the task service.
void Client::setRemoteSink(MediaKind kind, const stream::RemoteCodec& codec) {
    const bool audio = kind == MediaKind::Audio;
    const std::string& address = audio ? streams_.AudioRemote : streams_.VideoRemote;
    if (address.empty() || Closed()) return;
    auto sink = Pthis_->getSink(address);
    if (!sink) return;
    if (!(audio ? sink->SetAudioSrc(codec, uuid_) : sink->SetVideoSrc(codec, uuid_))) return;
    std::shared_ptr<stream::ISource> farEnd;
    bool closed = false;
    {
        std::scoped_lock lk(mu_);
        // close() may have run while the sink was asked; then the sink is not listed, and the
        // acceptance is taken back below.
        closed = closed_;
        if (!closed) {
            (audio ? ASink_ : VSink_)[address] = sink;
            if (audio && aSource_) farEnd = aSource_->Session;
        }
    }
    if (closed) {
        audio ? sink->RemoveAudioSrc(uuid_) : sink->RemoveVideoSrc(uuid_);
        return;
    }
    if (farEnd) sink->Session->SetSource(farEnd);
}

Client::Sinks Client::sinksOf(MediaKind kind) {
    // Returns a copy, so receive() delivers packets without holding mu_ while other threads change
    // the list.
    std::scoped_lock lk(mu_);
    return kind == MediaKind::Audio ? ASink_ : VSink_;
}

void Client::receive(RemoteTrack track) {
    const bool audio = track.kind == MediaKind::Audio;
    if (!awaitVerified()) return;
    if (!audio) logger()->debug("[RTC:Client] start remote video stream receiving");
    setRemoteSink(track.kind, track.codec);
    // Ends when the track has no more samples, as after close() stops the peer. With no sink
    // listed, samples are still pulled and dropped.
    while (auto sample = track.sink.PullSample()) {
        const stream::RtpPacket packet{std::string(sample->Data.begin(), sample->Data.end())};
        for (const auto& [address, sink] : sinksOf(track.kind)) {
            if (audio ? sink->RcvAudio(packet, uuid_) : sink->RcvVideo(packet, uuid_)) continue;
            // The sink refused the packet. setRemoteSink may have put another one at this address
            // since the copy was taken, so the entry goes only if it is still the same sink.
            std::scoped_lock lk(mu_);
            auto& list = audio ? ASink_ : VSink_;
            if (auto it = list.find(address); it != list.end() && it->second == sink) list.erase(it);
        }
    }
    Sinks left;
    {
        std::scoped_lock lk(mu_);
        // Swapping empties the shared list under the lock and lets the sinks be told without it;
        // those dropped in the loop are no longer among them.
        left.swap(audio ? ASink_ : VSink_);
    }
    for (const auto& [address, sink] : left) audio ? sink->RemoveAudioSrc(uuid_) : sink->RemoveVideoSrc(uuid_);
    logger()->debug(audio ? "[RTC:Client] stop remote audio stream receiving"
                          : "[RTC:Client] stop remote video stream receiving");
}

}  // namespace nv::system::webrtc
