#pragma once
#include "nvserver/model/user.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nv::nvserver::model {

using IdSet = std::set<std::string>;

// The logged-in caller. One object is shared by every request that carries its
// token (std::shared_ptr<LoginUser> under the request key "user" and on the bus),
// so all state sits behind one mutex: readers get copies, and the refresh
// operations ask the device and group service outside the mutex and then swap
// the new lists in under it.
class LoginUser {
public:
    LoginUser() = default;  // no user record
    // The record's password hash is dropped: a login user never needs it.
    explicit LoginUser(User user, std::int64_t expire = 0, std::int64_t expireAt = 0, std::string token = {});
    LoginUser(const LoginUser&) = delete;
    LoginUser& operator=(const LoginUser&) = delete;

    bool HasUser() const;
    User UserRecord() const;  // empty when there is none
    std::string Token() const;
    std::int64_t Expire() const;    // token lifetime in seconds
    std::int64_t ExpireAt() const;  // token expiry, Unix seconds
    void SetToken(std::string token, std::int64_t expireAt);
    IdSet DeviceMap() const;

    bool IsManager() const;
    bool IsAdmin() const;
    bool IsDebugger() const;

    // Each refresh replaces the lists and their sets, so a right taken away is
    // gone at the next refresh; an error or a non-list answer changes nothing.
    void GetAllGroup();
    void GetDevice();  // refreshes the groups first
    void GetAsset();
    // Refreshes the device map (GetDevice), then keeps the ids it marks as the caller's,
    // in the order given; with an empty map none passes.
    std::vector<std::string> KeepOwnDevices(const std::vector<std::string>& ids);
    IdSet GetAllGroupMap();
    IdSet GetAllAssetMap();

    HandleUser GetHandleU() const;
    bool HasGroupPri(const std::string& groupId) const;
    std::vector<std::string> GetPriGrpListByParent(const std::string& parent, bool recursive);

private:
    mutable std::mutex mu_;
    std::optional<User> user_;
    std::int64_t expire_ = 0;
    std::int64_t expireAt_ = 0;
    std::string token_;
    IdSet allGroupMap_;
    IdSet deviceMap_;
    IdSet assetMap_;
};

}  // namespace nv::nvserver::model
