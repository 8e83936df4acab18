#include "system/user/rights.hpp"

#include "nvserver/model/loginuser.hpp"

#include <algorithm>

namespace nv::system::user {
namespace {

bool holds(const IdList& list, const std::string& item) {
    return list && std::ranges::find(*list, item) != list->end();
}

bool isPermission(const std::string& name) { return std::ranges::find(mPermissions, name) != mPermissions.end(); }

// Whether `by` holds every right of `user`: its known permissions, its device groups and
// its being a manager.
Status holdsAllOf(const grantor& by, const mUser& user) {
    if (user.Tid == kManagerTid && !by.Manager) return Fail(kErrGrantUnheld);
    if (user.Permission)
        for (const auto& p : *user.Permission)
            if (isPermission(p) && !by.Permissions.contains(p)) return Fail(kErrGrantUnheld);
    if (!by.Manager && user.Group)
        for (const auto& g : *user.Group)
            if (!by.Groups.contains(g)) return Fail(kErrGrantUnheld);
    return {};
}

}  // namespace

grantor grantor::Of(const std::string& alias, nvserver::model::LoginUser* caller) {
    grantor by;
    by.Alias = alias;
    by.Privileged = alias == kAdminAlias || alias == kDebuggerAlias;
    if (by.Privileged || !caller) return by;
    const nvserver::model::User user = caller->UserRecord();
    by.Manager = user.Tid == kManagerTid;
    if (user.Permission) by.Permissions.insert(user.Permission->begin(), user.Permission->end());
    if (!by.Manager) by.Groups = caller->GetAllGroupMap();
    return by;
}

Status checkGrant(const grantor& by, const mUser& wanted, const mUser* stored) {
    if (by.Privileged) return {};
    if (stored && (stored->Alias == kAdminAlias || stored->Uid == kAdminUid)) return Fail(kErrModifyAdmin);
    // The phone number is the key of the cloud login, so moving it is as good as a password.
    const bool takesLogin = stored && (!wanted.Pwd.empty() || wanted.Phone != stored->Phone);
    if (takesLogin && !stored->Alias.empty() && stored->Alias != by.Alias)
        if (auto st = holdsAllOf(by, *stored); !st) return st;
    const IdList none;
    const IdList& heldPermissions = stored ? stored->Permission : none;
    const IdList& heldGroups = stored ? stored->Group : none;
    // Only a login user keeps permissions, and only the known names.
    if (!wanted.Alias.empty() && wanted.Permission)
        for (const auto& p : *wanted.Permission)
            if (isPermission(p) && !by.Permissions.contains(p) && !holds(heldPermissions, p)) return Fail(kErrGrantUnheld);
    if (!by.Manager && wanted.Group)
        for (const auto& g : *wanted.Group)
            if (!by.Groups.contains(g) && !holds(heldGroups, g)) return Fail(kErrGrantUnheld);
    if (wanted.Tid == kManagerTid && !by.Manager && !(stored && stored->Tid == kManagerTid)) return Fail(kErrGrantUnheld);
    return {};
}

}  // namespace nv::system::user
