#pragma once
// One source endpoint shared by every client that shows its media: a reader connects it,
// writes each sample to the tracks of all clients of that medium, reconnects a broken
// stream and tells the clients when it reconnects (command 2) or ends (command 1).
#include "system/webrtc/channel.hpp"
#include "system/webrtc/stream/stream.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nv::system::webrtc {

struct SourceTiming {
    std::chrono::seconds startTimeout{5};  // connected, and still no client
    std::chrono::milliseconds retryWait{500};
};

class Source {
public:
    // None when the address has no source endpoint; the endpoint is not connected yet.
    static std::shared_ptr<Source> NewSource(const std::string& address);
    Source(std::string url, std::shared_ptr<stream::ISource> session, SourceTiming timing = {});

    // The reader; returns when the source has ended.
    void Run();

    void AddVideoClient(std::shared_ptr<ClientChannel> channel, const std::string& clientId);
    void AddAudioClient(std::shared_ptr<ClientChannel> channel, const std::string& clientId);
    void DelVideoClient(const std::string& clientId);
    void DelAudioClient(const std::string& clientId);

    const std::string URL;
    const std::shared_ptr<stream::ISource> Session;

private:
    using Clients = std::map<std::string, std::shared_ptr<ClientChannel>>;

    bool connect();
    void sendCmd(CtrlStreamCmd cmd);
    void sendSample(const stream::Package& package);
    bool startTimedOut(std::chrono::steady_clock::time_point since);

    const SourceTiming timing_;
    std::mutex mu_;
    bool started_ = false;
    Clients VClient_, AClient_;
};

}  // namespace nv::system::webrtc
