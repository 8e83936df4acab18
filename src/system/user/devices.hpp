#pragma once
// What the device and group service says about a user's groups and devices. A failed
// call never fails an operation: it gives an empty or unchanged list, or no devices.
#include "common/utils/error.hpp"
#include "system/user/records.hpp"

#include <set>
#include <string>
#include <vector>

namespace nv::system::user {

// Those of the ids that still exist; empty without asking when `group` is null, and
// empty when the answer is not a list. A failed call is written to standard output
// and is the error.
Result<std::vector<std::string>> filterGroup(const IdList& group);

// As filterGroup, a failed call read as empty.
std::vector<std::string> getFilterGroup(const mUser& user);
// Replaces the user's groups by those that still exist; a failed call leaves them.
void setFilterGroup(mUser& user);
// The user's groups and every group below them.
std::vector<std::string> getAllGroupID(const mUser& user);
// The devices of the user's groups; a manager's groups become all groups first.
std::vector<std::string> getGroupDevice(mUser& user);
std::set<std::string> getDeviceMap(mUser& user);

}  // namespace nv::system::user
