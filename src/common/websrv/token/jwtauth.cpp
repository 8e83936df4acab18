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

void admitToken(Context& c) { (void)claimsOf(c, c.GetHeader("token")); }

void checkToken(Context& c) {
    const std::string token = c.GetHeader("token");
    auto claims = claimsOf(c, token);
    if (!claims) return;
    c.Set("claims", *claims);
    c.Set("alias", claims->Id);
    // While the debugging account is off, its alias names nobody.
    if (claims->Id == nvserver::model::kDebuggerAlias && !debugAccountEnabled()) return respondFail(c, kMsgBadUser);

    auto user = findLoginUser(token, claims->Id);
    if (!user) return respondFail(c, user.error().msg);
    (*user)->SetToken(token, claims->ExpiresAt);
    (*user)->GetDevice();  // refreshes the groups, then the devices
    c.Set("user", *user);
    c.Next();
}

}  // namespace

HandlerFunc JWTAuth() { return checkToken; }
HandlerFunc TokenAdmission() { return admitToken; }

}  // namespace nv::common::websrv::token
