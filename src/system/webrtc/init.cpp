#include "system/system.hpp"
#include "system/webrtc/peer.hpp"
#include "system/webrtc/service.hpp"
#include "system/webrtc/webrtc.hpp"
#include "system/webrtc/webrtc_internal.hpp"

namespace nv::system::webrtc {
namespace {

// An offer that no browser will answer, for the warm-up.
constexpr const char* kWarmUpOffer =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:warm\r\n"
    "a=ice-pwd:warmupwarmupwarmupwarmup\r\na=fingerprint:sha-256 "
    "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00\r\n"
    "a=setup:actpass\r\na=rtcp-mux\r\na=sendonly\r\na=rtpmap:111 opus/48000/2\r\n";

// The first peer connection of a process pays for what GStreamer sets up once (its DTLS
// certificate among it): answering one offer at start spares the first browser the wait.
void warmUp() {
    auto peer = Peer::New({});
    if (!peer) return;
    if ((*peer)->SetRemoteDescription(kWarmUpOffer)) (void)(*peer)->Answer(std::chrono::seconds(1));
    (*peer)->Close();
}

}  // namespace

common::utils::Logger& logger() {
    static common::utils::Logger log = common::utils::NewLogger("webrtc");
    return log;
}

const std::shared_ptr<Service>& gRTC() {
    static const auto service = std::make_shared<Service>();
    return service;
}

void Init() {
    logger();
    RegisterSubSrv("webrtc", gRTC());
    warmUp();
}

std::shared_ptr<Client> GetClient(const std::string& taskId) { return gRTC()->GetClient(taskId); }

}  // namespace nv::system::webrtc
