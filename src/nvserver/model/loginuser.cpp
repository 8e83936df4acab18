/*
 * Permission questions are answered from the user record given at login plus id lists fetched from
 * the device service. Each fetch copies the ids to ask with under the mutex, calls the service
 * with the mutex free, then locks again to store the list in the record and, as a set, beside it.
 * Devices are asked for by the full group list, so GetDevice runs GetAllGroup first. HasGroupPri
 * and GetHandleU fetch nothing and see what the last refresh left.
 */
#include "nvserver/model/loginuser.hpp"

#include "srvmagn/devsrv.hpp"
#include "srvmagn/srvmagn.hpp"

namespace nv::nvserver::model {
namespace {

namespace devsrv = srvmagn::devsrv;

// A null list and an empty one both give no arguments.
srvmagn::Args idArgs(const IdList& ids) {
    srvmagn::Args args;
    if (ids)
        for (const auto& id : *ids) args.emplace_back(id);
    return args;
}

// The device service's list of ids, or nothing on an error or another kind of answer.
std::optional<std::vector<std::string>> askIds(const std::string& action, const srvmagn::Args& args) {
    auto answer = srvmagn::CallServiceApiArgs(srvmagn::DeviceSrv, action, args);
    if (!answer) return std::nullopt;
    // The pointer form of any_cast yields null for another type instead of throwing, so an
    // unexpected answer ends as nullopt.
    const auto* ids = std::any_cast<std::vector<std::string>>(&*answer);
    if (!ids) return std::nullopt;
    return *ids;
}

}  // namespace

LoginUser::LoginUser(User user, std::int64_t expire, std::int64_t expireAt, std::string token)
    : expire_(expire), expireAt_(expireAt), token_(std::move(token)) {
    // Cleared before the record is moved in, so no copy handed out by UserRecord can carry it.
    user.Pwd.clear();
    user_ = std::move(user);
}

bool LoginUser::HasUser() const {
    std::scoped_lock lk(mu_);
    return user_.has_value();
}

User LoginUser::UserRecord() const {
    std::scoped_lock lk(mu_);
    return user_.value_or(User{});
}

std::string LoginUser::Token() const {
    std::scoped_lock lk(mu_);
    return token_;
}

std::int64_t LoginUser::Expire() const {
    std::scoped_lock lk(mu_);
    return expire_;
}

std::int64_t LoginUser::ExpireAt() const {
    std::scoped_lock lk(mu_);
    return expireAt_;
}

void LoginUser::SetToken(std::string token, std::int64_t expireAt) {
    std::scoped_lock lk(mu_);
    token_ = std::move(token);
    expireAt_ = expireAt;
}

IdSet LoginUser::DeviceMap() const {
    std::scoped_lock lk(mu_);
    return deviceMap_;
}

// Goes by Tid, while IsAdmin and IsDebugger go by the login alias, so one user can be both manager
// and admin.
bool LoginUser::IsManager() const {
    std::scoped_lock lk(mu_);
    return user_ && user_->Tid == kManagerTid;
}

bool LoginUser::IsAdmin() const {
    std::scoped_lock lk(mu_);
    return user_ && user_->Alias == kAdminAlias;
}

bool LoginUser::IsDebugger() const {
    std::scoped_lock lk(mu_);
    return user_ && user_->Alias == kDebuggerAlias;
}

// A user whose Group is null keeps the lists as they are, even a manager.
void LoginUser::GetAllGroup() {
    bool manager = false;
    IdList group;
    {
        std::scoped_lock lk(mu_);
        if (!user_ || !user_->Group) return;
        manager = user_->Tid == kManagerTid;
        group = user_->Group;
    }
    // A manager's call names no groups and asks for all ids; for others the service is asked with
    // the user's own groups.
    auto ids = manager ? askIds(devsrv::kAllGroupIdGet, {}) : askIds(devsrv::kGroupIdGet, idArgs(group));
    if (!ids) return;
    // user_ is set only in the constructor, so it still holds a record after the mutex was let go.
    std::scoped_lock lk(mu_);
    // The set copies the strings first, because the next line moves them out of ids.
    allGroupMap_ = IdSet(ids->begin(), ids->end());
    user_->AllGroup = std::move(*ids);
}

void LoginUser::GetDevice() {
    if (!HasUser()) return;
    GetAllGroup();
    IdList allGroup;
    {
        std::scoped_lock lk(mu_);
        // If the group refresh failed, this is the list of an earlier one, or null, which asks
        // with no arguments.
        allGroup = user_->AllGroup;
    }
    auto ids = askIds(devsrv::kDeviceIdGetNoRecursive, idArgs(allGroup));
    if (!ids) return;
    std::scoped_lock lk(mu_);
    deviceMap_ = IdSet(ids->begin(), ids->end());
    user_->Device = std::move(*ids);
}

// Asks by the user's own Group rather than AllGroup, so no group refresh has to come first.
void LoginUser::GetAsset() {
    IdList group;
    {
        std::scoped_lock lk(mu_);
        if (!user_ || !user_->Group) return;
        group = user_->Group;
    }
    auto ids = askIds(devsrv::kAssetIdGet, idArgs(group));
    if (!ids) return;
    std::scoped_lock lk(mu_);
    assetMap_ = IdSet(ids->begin(), ids->end());
    user_->Asset = std::move(*ids);
}

std::vector<std::string> LoginUser::KeepOwnDevices(const std::vector<std::string>& ids) {
    GetDevice();
    // One copy serves the whole loop, so all ids are judged by the same set even if another
    // request refreshes meanwhile.
    const IdSet own = DeviceMap();
    std::vector<std::string> kept;
    for (const auto& id : ids)
        if (own.contains(id)) kept.push_back(id);
    return kept;
}

// After a failed refresh this still gives the previous list; it is empty only when there is no
// record or no list, or the list itself is empty.
IdSet LoginUser::GetAllGroupMap() {
    GetAllGroup();
    std::scoped_lock lk(mu_);
    if (!user_ || !user_->AllGroup) return {};
    return IdSet(user_->AllGroup->begin(), user_->AllGroup->end());
}

IdSet LoginUser::GetAllAssetMap() {
    GetAsset();
    std::scoped_lock lk(mu_);
    if (!user_ || !user_->Asset) return {};
    return IdSet(user_->Asset->begin(), user_->Asset->end());
}

// Sync is reported as false whatever the record holds, and AllGroup is null until a group refresh
// has succeeded.
HandleUser LoginUser::GetHandleU() const {
    std::scoped_lock lk(mu_);
    if (!user_) return {};
    const User& u = *user_;
    // The zero id still reads as 24 hex digits.
    return HandleUser{.Uid = u.Uid.empty() ? std::string(24, '0') : u.Uid,
                      .Uname = u.Uname,
                      .Alias = u.Alias,
                      .Tid = u.Tid,
                      .Phone = u.Phone,
                      .Dep = u.Dep,
                      .Sync = false,
                      .Permission = u.Permission,
                      .Group = u.Group,
                      .AllGroup = u.AllGroup};
}

// A manager passes for any id, known or not. Others need a successful GetAllGroup beforehand, or
// every id is refused.
bool LoginUser::HasGroupPri(const std::string& groupId) const {
    std::scoped_lock lk(mu_);
    if (!user_) return false;
    if (user_->Tid == kManagerTid) return true;
    if (!user_->AllGroup) return false;
    return allGroupMap_.contains(groupId);
}

// The parent comes first if permitted, then the permitted ids in the service's order; if the
// service fails, the parent alone may remain. HasGroupPri locks mu_ itself, so this method must
// not hold it.
std::vector<std::string> LoginUser::GetPriGrpListByParent(const std::string& parent, bool recursive) {
    std::vector<std::string> out;
    if (HasGroupPri(parent)) out.push_back(parent);
    auto ids = askIds(recursive ? devsrv::kGroupIdGet : devsrv::kGroupIdGetNoRecursive, {std::any(parent)});
    if (!ids) return out;
    for (auto& id : *ids)
        if (HasGroupPri(id)) out.push_back(std::move(id));
    return out;
}

}  // namespace nv::nvserver::model
