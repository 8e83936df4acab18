#pragma once
// The statistics workers: readers of StatisticChan that store "device/power" and
// "device/offline" events and, for a "device/time" event, sum the devices' powered time
// of that day into "runtime". Malformed events are dropped.
#include "common/queues.hpp"

namespace nv::nvserver::statistic {

struct Statistic {
    int Worker = 0;  // reader threads

    // Starts the readers of StatisticChan, for the life of the process.
    void start() const;
};

// Handles events from `events` until it is closed and empty.
void RunWorker(common::utils::Chan<common::StatisticEvent>& events);

// The handlers of the three event types.
void NewPowerRecord(const common::StatisticEvent& event);
void NewOfflineRecord(const common::StatisticEvent& event);
// Starts the sum of the day named by "date" (YYYY/MM/DD, local time) in a thread of its own.
void StatisticPowerTime(const common::StatisticEvent& event);

}  // namespace nv::nvserver::statistic
