/*
 * Passes media from clients to one endpoint and decides which client may feed each medium. A
 * client becomes the source by having its codec accepted, its packets then pass the isSource
 * check, and removing the last source closes the sink. mu_ guards both source ids and the closing
 * step; endpoint closing and the callback run outside it.
 */
#include "system/webrtc/sink.hpp"

#include "system/webrtc/webrtc_internal.hpp"

namespace nv::system::webrtc {

std::shared_ptr<Sink> Sink::NewSink(const std::string& address, OnClosed onClosed) {
    auto session = stream::CreateSinkStream(address);
    if (!session || !session->Connect(address)) return nullptr;
    return std::make_shared<Sink>(address, std::move(session), std::move(onClosed));
}

Sink::Sink(std::string url, std::shared_ptr<stream::ISink> session, OnClosed onClosed)
    : URL(std::move(url)), Session(std::move(session)), onClosed_(std::move(onClosed)) {}

bool Sink::SetAudioSrc(const stream::RemoteCodec& codec, const std::string& clientId) {
    return setSrc(Medium::Audio, codec, clientId);
}

bool Sink::SetVideoSrc(const stream::RemoteCodec& codec, const std::string& clientId) {
    return setSrc(Medium::Video, codec, clientId);
}

void Sink::RemoveAudioSrc(const std::string& clientId) { removeSrc(Medium::Audio, clientId); }

void Sink::RemoveVideoSrc(const std::string& clientId) { removeSrc(Medium::Video, clientId); }

bool Sink::RcvAudio(const stream::RtpPacket& packet, const std::string& clientId) {
    // The lock is released before the packet is handed on, so an endpoint that waits there does
    // not hold up setSrc or Close.
    if (!isSource(Medium::Audio, clientId)) return false;
    Session->PutAPacket(packet);
    return true;
}

bool Sink::RcvVideo(const stream::RtpPacket& packet, const std::string& clientId) {
    if (!isSource(Medium::Video, clientId)) return false;
    Session->PutVPacket(packet);
    return true;
}

bool Sink::setSrc(Medium medium, const stream::RemoteCodec& codec, const std::string& clientId) {
    bool accepted = false, closeNow = false;
    {
        std::scoped_lock lk(mu_);
        if (closed_) return false;
        const bool audio = medium == Medium::Audio;
        accepted = audio ? Session->SetACodec(codec) : Session->SetVCodec(codec);
        // An accepted client replaces the earlier source without telling it; that one's packets
        // are then turned away. A refusal leaves the current source in place and closes the sink
        // only if the other medium has none.
        if (accepted)
            (audio ? aSource_ : vSource_) = clientId;
        else
            closeNow = (audio ? vSource_ : aSource_).empty();
    }
    // Close locks mu_ itself, so the decision is taken under the lock and carried out after it.
    if (closeNow) Close();
    return accepted;
}

void Sink::removeSrc(Medium medium, const std::string& clientId) {
    bool closeNow = false;
    {
        std::scoped_lock lk(mu_);
        auto& current = medium == Medium::Audio ? aSource_ : vSource_;
        // A client that was already replaced must not clear its successor.
        if (current.empty() || current != clientId) return;
        current.clear();
        closeNow = aSource_.empty() && vSource_.empty();
    }
    if (closeNow) Close();
}

bool Sink::isSource(Medium medium, const std::string& clientId) {
    std::scoped_lock lk(mu_);
    return !closed_ && (medium == Medium::Audio ? aSource_ : vSource_) == clientId;
}

void Sink::Close() {
    {
        // Waits for a codec being offered, so the endpoint is never offered one after its close.
        std::scoped_lock lk(mu_);
        if (closed_.exchange(true)) return;
    }
    logger()->debug("[rtc:sink] Close");
    Session->Close();
    // This may drop the service's reference to the sink, so the caller must hold one of its own.
    if (onClosed_) onClosed_(*this);
}

}  // namespace nv::system::webrtc
