/*
 * Guards a route by the caller's identity and permissions. Earlier steps must have stored the
 * token's "claims" and, for ordinary accounts, the "user" record. A request that passes goes on
 * through Next with "alias" set for later handlers; a refused one gets HTTP 200 with status 1 and
 * is aborted.
 */
#include "nvserver/midware/midware.hpp"

#include "common/websrv/token/token.hpp"
#include "nvserver/model/model.hpp"

#include <algorithm>

namespace nv::nvserver::midware {
namespace {

using common::websrv::Context;

void refuse(Context& c, const char* msg) {
    c.JSON(200, model::Response{1, msg, ""});
    c.Abort();
}

void check(Context& c, const std::vector<std::string>& permissions) {
    const auto* claims = c.GetAs<common::websrv::token::Claims>("claims");
    if (!claims) return refuse(c, "用户未登录");
    c.Set("alias", claims->Id);
    if (claims->Id == model::kAdminAlias || claims->Id == model::kDebuggerAlias) return c.Next();

    const std::any* value = c.Get("user");
    if (!value) return refuse(c, "获取用户信息失败");
    // The pointer form of any_cast gives null for another type instead of throwing, so the value
    // must be stored as exactly this shared_ptr.
    const auto* user = std::any_cast<std::shared_ptr<model::LoginUser>>(value);
    if (!user || !*user) return refuse(c, "用户信息获取失败");
    if (!permissions.empty()) {
        const auto held = (*user)->UserRecord().Permission.value_or(std::vector<std::string>{});
        for (const auto& p : permissions)
            if (std::find(held.begin(), held.end(), p) == held.end()) return refuse(c, "用户未授权");
    }
    c.Next();
}

}  // namespace

common::websrv::HandlerFunc Auth(std::vector<std::string> permissions) {
    return [permissions = std::move(permissions)](Context& c) { check(c, permissions); };
}

}  // namespace nv::nvserver::midware
