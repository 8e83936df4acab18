/*
 * Holds the shared queues as function-local statics: each is built once, on first use, even when
 * threads race, so their users need no start-up order.
 */
#include "common/queues.hpp"

#include "common/utils/logger.hpp"

#include <spdlog/spdlog.h>

namespace nv::common {

utils::Chan<StatisticEvent>& StatisticChan() {
    static utils::Chan<StatisticEvent> chan(kProcessQueueCapacity);
    return chan;
}

utils::Chan<int>& CloudSyncUserChan() {
    static utils::Chan<int> chan(kProcessQueueCapacity);
    return chan;
}

void InitQueues() {
    StatisticChan();
    CloudSyncUserChan();
}

void LogSet() {
    for (const char* name : {"webrtc", "webrtc/stream"}) utils::NewLogger(name)->set_level(spdlog::level::err);
}

}  // namespace nv::common
