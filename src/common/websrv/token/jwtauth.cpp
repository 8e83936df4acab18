// The token check in front of every /api route.
#include "common/httputils/httputils.hpp"
#include "common/websrv/token/internal.hpp"
#include "common/websrv/token/token.hpp"
#include "nvserver/api/api.hpp"
#include "srvmagn/srvmagn.hpp"

#include <optional>

namespace nv::common::websrv::token {
namespace {

using nvserver::model::LoginUser;

constexpr const char* kMsgNoToken = "请求未携带token，无权限访问";
constexpr const char* kMsgExpired = "授权已过期";
constexpr const char* kMsgBadUser = "用户信息获取失败";

void refuse(Context& c, const std::string& msg) {
    c.JSON(200, boost::json::object{{"status", 1}, {"msg", msg}});
    c.Abort();
}

void respondFail(Context& c, const std::string& msg) {
    httputils::Response(c, 1, json::Value(msg));
    c.Abort();
}

// The cached login user of the token; when the cache has none, the debugging account
// or the stored user of the alias.
Result<std::shared_ptr<LoginUser>> findLoginUser(const std::string& token, const std::string& alias) {
    auto cached = srvmagn::CallServiceApi(srvmagn::SystemSrv, kActionGetLoginUser, token);
    if (!cached || !cached->has_value()) {
        if (alias == nvserver::model::kDebuggerAlias) return debugLoginUser();
        return nvserver::api::GetLoginUser(alias);
    }
    const auto* user = std::any_cast<std::shared_ptr<LoginUser>>(&*cached);
    if (!user || !*user) return Fail(kMsgBadUser);
    return *user;
}

// The claims of the header "token"; when it is missing, invalid or expired, nothing,
// and the request is refused.
std::optional<Claims> claimsOf(Context& c, const std::string& token) {
    if (token.empty()) {
        refuse(c, kMsgNoToken);
        return std::nullopt;
    }
    auto claims = ParseToken(token);
    if (!claims) {
        (void)srvmagn::CallServiceApi(srvmagn::SystemSrv, kActionLogout, token);
        refuse(c, claims.error().msg == kErrTokenExpired ? kMsgExpired : claims.error().msg);
        return std::nullopt;
    }
    return std::move(*claims);
}

// The caller of the header "token": its claims and login user, filed under the
// request keys "claims", "alias" and "user"; nothing when the request was refused.
std::shared_ptr<LoginUser> caller(Context& c, const std::string& token) {
    auto claims = claimsOf(c, token);
    if (!claims) return nullptr;
    c.Set("claims", *claims);
    c.Set("alias", claims->Id);
    // While the debugging account is off, its alias names nobody.
    if (claims->Id == nvserver::model::kDebuggerAlias && !debugAccountEnabled()) {
        respondFail(c, kMsgBadUser);
        return nullptr;
    }
    auto user = findLoginUser(token, claims->Id);
    if (!user) {
        respondFail(c, user.error().msg);
        return nullptr;
    }
    c.Set("user", *user);
    return *user;
}

// On the header, so that the route's permission can be checked before the body is read.
void admitToken(Context& c) { (void)caller(c, c.GetHeader("token")); }

void checkToken(Context& c) {
    const std::string token = c.GetHeader("token");
    const auto user = caller(c, token);
    if (!user) return;
    user->SetToken(token, c.GetAs<Claims>("claims")->ExpiresAt);
    user->GetDevice();  // refreshes the groups, then the devices
    c.Next();
}

}  // namespace

HandlerFunc JWTAuth() { return checkToken; }
HandlerFunc TokenAdmission() { return admitToken; }

}  // namespace nv::common::websrv::token
