#pragma once
// Storage queries of the server's own routes: the user lookups by login alias, and
// the server information of the administration routes (cloud identity, school name),
// the IoT device model catalogue (iotmodel.hpp).
#include "common/utils/error.hpp"
#include "nvserver/api/iotmodel.hpp"
#include "nvserver/model/model.hpp"

#include <map>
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

// The cloud identity {"uuid", "cloud-server", "fullname"}, read from the settings anew.
Result<std::map<std::string, std::string>> GetSystemInfo();

// Sets "school" of the "app" document 0, creating the document when it is missing.
Status SetSchoolName(const std::string& name);

// {"school": the stored name}, "" while the "app" document is missing.
Result<std::map<std::string, std::string>> GetServerInfo();

}  // namespace nv::nvserver::api
