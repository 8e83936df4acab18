#pragma once
// Storage queries of the server's own routes: the user lookups by login alias, and
// the IoT device model catalogue (iotmodel.hpp).
#include "common/utils/error.hpp"
#include "nvserver/api/iotmodel.hpp"
#include "nvserver/model/model.hpp"

#include <memory>
#include <string>

namespace nv::nvserver::api {

// The first user whose "alias" is `alias`, or the storage error
// ("mongo: no documents in result" when there is none).
Result<model::User> GetUser(const std::string& alias);

// A new login user holding that user (no token, Expire and ExpireAt 0), or the storage error.
Result<std::shared_ptr<model::LoginUser>> GetLoginUser(const std::string& alias);

// Replaces the stored password hash of user `uid`, but only while it is still `oldPwd`,
// so a password changed in the meantime is kept.
Status ReplaceUserPwd(const std::string& uid, const std::string& oldPwd, const std::string& newPwd);

}  // namespace nv::nvserver::api
