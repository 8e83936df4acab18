#pragma once
// Shared inside the user package only.
#include "common/utils/error.hpp"
#include "common/utils/logger.hpp"
#include "system/user/records.hpp"

#include <memory>
#include <string>
#include <vector>

namespace nv::system::user {

// The package logger "system/user".
common::utils::Logger& logger();

// Posts the cloud user-sync signal; a full queue drops it, so this never waits.
void postCloudSync();

// The user-level folder of a login alias in the media library.
Status createMediaRoot(const std::string& alias);

// The group worker, one thread for the life of the process. Neither call waits: the
// worker stores the filed lists, and group changes that come while one waits or runs
// are folded into one more pass.
void queueFiledGroups(std::vector<std::shared_ptr<mUser>> filed);
void queueGroupChange();

// The daily schedule of the user sync, on a thread of its own for the life of the process.
void startSyncUserRoutine();

}  // namespace nv::system::user
