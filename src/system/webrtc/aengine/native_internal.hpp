#pragma once
// The native engine's creation with the gain control of the library's choosing, for its
// tests: the library's own level tracking, its default and the engine's, takes the gain
// mode and the analog limits without using them; its classic gain control works by them.
#include "system/webrtc/aengine/native.hpp"

namespace nv::system::webrtc::aengine::native {

enum class GainControlKind { LevelTracking, Classic };

AudioEngine* CreateAudioEngine(std::int32_t streamDelayMs, std::int32_t driftSamples, GainControlKind gainControl);

}  // namespace nv::system::webrtc::aengine::native
