#pragma once
// Storage of the device statistics: the power and offline events and the daily sum of
// powered time.
#include "common/utils/error.hpp"
#include "nvserver/model/statistic.hpp"

#include <cstdint>

namespace nv::nvserver::api {

inline constexpr const char* kPowerCollection = "power";
inline constexpr const char* kOfflineCollection = "offline";
inline constexpr const char* kRuntimeCollection = "runtime";

// Inserts the record under a fresh object id.
Status NewPowerRecord(const model::Power& record);
Status NewOfflineRecord(const model::Offline& record);

// Sums the powered seconds of every device between `start` and `end` (a day's first and
// last second, both included) and stores them as that day's "runtime" document, replacing
// an earlier sum. A device still on at `end` counts up to `end`. Nothing happens when
// start is negative or not before end.
Status StatisticPowerTime(std::int64_t start, std::int64_t end);

}  // namespace nv::nvserver::api
