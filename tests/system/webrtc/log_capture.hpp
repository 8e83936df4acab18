#pragma once
// The lines a WebRTC logger writes while a capture lives, as "level text". A test file
// prepares the logger it captures at namespace scope: LogCapture::Prepare(logger()).
#include "logcapture.hpp"

namespace nv::system::webrtc::testing {

using testsupport::LogCapture;

}  // namespace nv::system::webrtc::testing
