#pragma once
// The camera sources by scheme: "rtsp" and "rtmp".
#include "system/webrtc/stream/stream_internal.hpp"

#include <functional>
#include <map>
#include <string>

namespace nv::system::webrtc::stream {

std::map<std::string, SrcMaker, std::less<>> CameraSrcMakers();

}  // namespace nv::system::webrtc::stream
