#pragma once
// What the caller of a user route may hand on. Only the administrator and the debugging
// account may change the administrator's record; nobody else may give a permission or
// device group that they lack, nor make a manager unless they are one. What the user
// holds already may stay or go. Setting another login user's password, or its phone
// number (the key of the cloud login), lets the caller log in as that user, so it needs
// everything that user holds: every permission, every device group (a manager holds
// all), and being a manager for a manager.
#include "common/utils/error.hpp"
#include "system/user/records.hpp"

#include <set>
#include <string>

namespace nv::nvserver::model {
class LoginUser;
}

namespace nv::system::user {

inline constexpr const char* kErrModifyAdmin = "不能修改admin用户";
inline constexpr const char* kErrGrantUnheld = "不能授予自己没有的权限";

struct grantor {
    std::string Alias{};
    bool Privileged = false;  // the administrator or the debugging account
    bool Manager = false;     // type 1: holds every device group
    std::set<std::string> Permissions{};
    std::set<std::string> Groups{};  // its groups and those below them

    // The caller of a request: its login alias and login user (which may be missing).
    // The groups come from the device and group service.
    static grantor Of(const std::string& alias, nvserver::model::LoginUser* caller);
};

// Whether `by` may store `wanted`, a new user when `stored` is null, else a change of it.
Status checkGrant(const grantor& by, const mUser& wanted, const mUser* stored);

}  // namespace nv::system::user
