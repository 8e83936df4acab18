#pragma once
// Every read and write of the user sub-service on the collections "user" and "sync".
// Each runs under the storage deadline and passes the database's errors on as they are.
// The writes that change a user post the cloud user-sync signal; none of them locks:
// the user service calls them under its own lock.
#include "common/db/deadline.hpp"
#include "common/utils/error.hpp"
#include "system/user/records.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nv::system::user {

inline constexpr const char* kErrUserExist = "user exist";
inline constexpr const char* kErrDeleteAdmin = "不能删除admin用户";

// Creates the administrator account when no user has the alias "admin".
Status dbInitUser();

// Distinct departments over the whole collection, in the store's order.
Result<std::vector<std::string>> dbGetDepartments();

// The user-list tag of the document "_id" 0; the not-found error when it is missing.
Result<std::string> dbGetUserTag();
Status dbUpdateUserTag(const std::string& tag);

Result<std::vector<mUser>> dbGetIcUsers();        // users with the key "ic"
// Users with the key "alias".
Result<std::vector<mUser>> dbGetAllAdminUsers(common::db::Deadline deadline = common::db::CallDeadline());
Result<std::vector<mUser>> dbGeAllUser();         // every user, the tag document left out

// The user with that alias; the not-found error when none.
Result<mUser> dbGetUser(const std::string& alias, common::db::Deadline deadline = common::db::CallDeadline());
// The user with that id; an empty record and no error when none.
Result<mUser> dbGetUserById(const std::string& uid, common::db::Deadline deadline = common::db::CallDeadline());

// Inserts a new user and gives back the record as stored: its id, the password hash
// and the known permission names only. "user exist" when the alias is taken; a lookup
// of the alias that fails fails the create.
Result<mUser> dbCreateOneUser(mUser user, common::db::Deadline deadline = common::db::CallDeadline());
// Rewrites an existing user from the record and gives back the record as stored.
Result<mUser> dbModifyUserInfo(const mUser& user);
// Stores only the record's group list.
Status dbModifyUserGroup(const mUser& user);
// Deletes users by id; refuses a list that holds the administrator's id.
Status dbDeleteUsers(const std::vector<std::string>& uids);
// Inserts imported card users as type 2, one at a time; the number inserted. An error
// only when there is no database client.
Result<int> dbCreateIcUsers(const std::vector<mUser>& users,
                            common::db::Deadline deadline = common::db::CallDeadline());
// Stores the hash of a new password for the alias.
Status dbChangePwd(const std::string& alias, const std::string& password);

struct userPage {
    std::vector<mUser> users;
    std::int64_t total = 0;
};
// One page of the users that match the search record's non-empty fields (texts are
// matched literally as case-insensitive substrings; "dep" and "tid" exactly), without
// the administrator.
Result<userPage> dbQueryUsers(std::int64_t page, std::int64_t limit, const mUser& search,
                              common::db::Deadline deadline = common::db::CallDeadline());

// The sync settings (empty ones when none are stored), without the job numbers.
Result<mSyncInfo> dbGetSyncInfo();
// The sync settings as stored, job numbers included; the not-found error when there are none.
Result<mSyncInfo> dbGetSyncDoc(common::db::Deadline deadline = common::db::CallDeadline());
// Stores "database", "time", "encrypt" and "filter"; an empty password keeps the stored one.
Status dbUpdateSyncInfo(const mSyncInfo& info, common::db::Deadline deadline = common::db::CallDeadline());
// Stores the job numbers of the sync filter.
Status dbUpdateFilterIc(const std::vector<std::string>& numbers,
                        common::db::Deadline deadline = common::db::CallDeadline());

// Replaces every synced user by `users`: a delete of many, then one unordered insert of
// them all, both by `deadline`. A failed delete inserts nothing.
Status dbReplaceSyncUsers(const std::vector<mUser>& users, std::chrono::steady_clock::time_point deadline);

}  // namespace nv::system::user
