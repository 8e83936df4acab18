#pragma once
// Shared inside the token package only.
#include "nvserver/model/model.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nv::common::websrv::token {

// The signing key; empty until InitSignKey succeeds.
const std::string& signKey();

// Bus actions of the login cache (system service, sub-service "user").
inline constexpr const char* kActionLogin = "user/login";
inline constexpr const char* kActionLogout = "user/logout";
inline constexpr const char* kActionGetLoginUser = "user/getLoginUser";

// The debugging account exists only while the "debug-password" setting is set.
bool debugAccountEnabled();
bool isDebugPassword(std::string_view password);
std::shared_ptr<nvserver::model::LoginUser> debugLoginUser(std::int64_t expire = 0, std::int64_t expireAt = 0,
                                                           std::string token = {});

}  // namespace nv::common::websrv::token
