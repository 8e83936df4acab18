/*
 * Pairs each camera scheme with a function that makes an unconnected endpoint; the rtmp one can
 * yield null, because NewRtmpSource checks the address first.
 */
#include "system/webrtc/stream/cameras.hpp"

#include "system/webrtc/stream/rtmp.hpp"
#include "system/webrtc/stream/rtsp.hpp"

namespace nv::system::webrtc::stream {

std::map<std::string, SrcMaker, std::less<>> CameraSrcMakers() {
    return {
        {"rtsp", [](const Address&) -> std::shared_ptr<ISource> { return std::make_shared<sRtsp>(); }},
        {"rtmp", [](const Address& address) { return NewRtmpSource(address.rest); }},
    };
}

}  // namespace nv::system::webrtc::stream
