#pragma once
// The WebRTC service gRTC, the system sub-service "webrtc": "webrtc/request" answers a
// browser's SDP offer (Base64) with a peer connection that sends the named sources to the
// browser and delivers its tracks to the named sinks; "webrtc/close" ends the connection
// that a request key (the second "//" piece of AudioRemote) opened last.
#include <memory>
#include <string>

namespace nv::system::webrtc {

class Client;

// Makes gRTC, files it as the sub-service "webrtc" and readies webrtcbin, so the first
// browser is answered as fast as the later ones. GStreamer must be started.
void Init();

// The client that the last request under the task id opened, while it lives.
std::shared_ptr<Client> GetClient(const std::string& taskId);

}  // namespace nv::system::webrtc
