#pragma once
// One sink endpoint shared by the clients that feed it a browser's media. Only the
// client that is its current audio (video) source gets its packets through; the sink
// closes when it has neither, or when it refuses a codec while it has no source of the
// other medium. A closed sink takes no new source.
#include "system/webrtc/stream/stream.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace nv::system::webrtc {

class Sink {
public:
    // Runs once, when the sink has closed its endpoint.
    using OnClosed = std::function<void(const Sink&)>;

    // Makes the endpoint and connects it; none when either fails.
    static std::shared_ptr<Sink> NewSink(const std::string& address, OnClosed onClosed);
    Sink(std::string url, std::shared_ptr<stream::ISink> session, OnClosed onClosed);

    bool SetAudioSrc(const stream::RemoteCodec& codec, const std::string& clientId);
    bool SetVideoSrc(const stream::RemoteCodec& codec, const std::string& clientId);
    void RemoveAudioSrc(const std::string& clientId);
    void RemoveVideoSrc(const std::string& clientId);
    // True when the client is the current source of that medium and the packet was given on.
    bool RcvAudio(const stream::RtpPacket& packet, const std::string& clientId);
    bool RcvVideo(const stream::RtpPacket& packet, const std::string& clientId);
    // Closes the endpoint once, however often it is called, on the caller's thread: the
    // caller holds no client's lock.
    void Close();
    // Takes no lock, so the service may ask it under its own.
    bool Closed() const { return closed_; }

    const std::string URL;
    const std::shared_ptr<stream::ISink> Session;

private:
    enum class Medium { Audio, Video };
    bool setSrc(Medium medium, const stream::RemoteCodec& codec, const std::string& clientId);
    void removeSrc(Medium medium, const std::string& clientId);
    bool isSource(Medium medium, const std::string& clientId);

    const OnClosed onClosed_;
    std::mutex mu_;
    std::string vSource_, aSource_;
    std::atomic<bool> closed_{false};
};

}  // namespace nv::system::webrtc
