#pragma once
// The cloud agent's calls: the broker grant from the cloud server, the cloud login by
// phone number, and the user list the cloud keeps.
#include "common/utils/error.hpp"
#include "nvserver/api/fetch.hpp"
#include "nvserver/model/cloud.hpp"
#include "nvserver/model/user.hpp"

#include <optional>
#include <string>
#include <vector>

namespace nv::nvserver::api {

inline constexpr const char* kErrNoManagerRight = "用户不具备管理权限。";
inline constexpr std::size_t kMaxGrantReply = 1 << 20;

// POSTs {"uuid"} to https://<cloudServer>/broker (the certificate checked against the
// system's authorities, with its host name) and returns what was granted; an empty or
// unreadable reply, a status other than 0, or a missing broker, user or password is an
// error. The error never holds the password.
Result<model::BrokerInfo> GetBroker(const std::string& cloudServer, const std::string& uuid);

struct CloudLoginResult {
    std::string Token;
    std::optional<model::User> User;  // without its password hash
};

// Logs in the first user whose "phone" is `phone`: it needs an alias and a password hash.
// An empty phone number gives neither token nor user, and no error.
Result<CloudLoginResult> CloudLogin(const std::string& phone);

// Every user that has a "phone" key, in the store's order.
Result<std::vector<model::CloudUser>> GetCloudUsers();

}  // namespace nv::nvserver::api
