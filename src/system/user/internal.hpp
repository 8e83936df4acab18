#pragma once
// Shared inside the user package only.
#include "common/utils/error.hpp"
#include "common/utils/logger.hpp"

#include <functional>
#include <string>

namespace nv::system::user {

// The package logger "system/user".
common::utils::Logger& logger();

// Posts the cloud user-sync signal; a full queue drops it, so this never waits.
void postCloudSync();

// The user-level folder of a login alias in the media library.
Status createMediaRoot(const std::string& alias);

// Runs `fn` on a thread of its own that nobody waits for.
void goRoutine(std::function<void()> fn);

// The daily schedule of the user sync, on a thread of its own for the life of the process.
void startSyncUserRoutine();

}  // namespace nv::system::user
