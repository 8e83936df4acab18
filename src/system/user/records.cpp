/*
 * Recognises managers by Tid and strips sync settings before a client sees them.
 */
#include "system/user/records.hpp"

namespace nv::system::user {

bool mUser::IsManager() const { return Tid == kManagerTid; }

mSyncInfo ClientSyncInfo(mSyncInfo info) {
    info.DatabaseInfo.Password.clear();
    info.Numbers.reset();
    return info;
}

}  // namespace nv::system::user
