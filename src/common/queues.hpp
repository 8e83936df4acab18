#pragma once
// Process-wide queues that join subsystems. Posts never wait: a full queue drops.
#include "common/utils/chan.hpp"

#include <any>
#include <map>
#include <string>

namespace nv::common {

inline constexpr std::size_t kProcessQueueCapacity = 10;

// Statistics events: a map whose "type" names the event, with its fields.
using StatisticEvent = std::map<std::string, std::any>;

utils::Chan<StatisticEvent>& StatisticChan();
// The integer 1: a request to resend the user list to the cloud.
utils::Chan<int>& CloudSyncUserChan();

// Makes both queues; the first call of either accessor does the same.
void InitQueues();

// Lowers the loggers "webrtc" and "webrtc/stream" to level Error.
void LogSet();

}  // namespace nv::common
