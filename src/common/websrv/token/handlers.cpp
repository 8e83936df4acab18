// POST /login, GET /api/refresh and GET /api/view/loginUser.
#include "common/httputils/httputils.hpp"
#include "common/utils/logger.hpp"
#include "common/websrv/token/internal.hpp"
#include "common/websrv/token/token.hpp"
#include "nvserver/api/api.hpp"
#include "srvmagn/srvmagn.hpp"

#include <chrono>

namespace nv::common::websrv::token {
namespace {

namespace model = nvserver::model;

constexpr const char* kMsgLoginOk = "登录成功";
constexpr const char* kMsgBadPassword = "用户名或密码错误";
constexpr const char* kMsgNotLoggedIn = "用户未登录";
constexpr const char* kMsgNoUserInfo = "获取用户信息失败";

struct loginReq {
    std::string Username;
    std::string Password;
};
constexpr auto NvFields(std::type_identity<loginReq>) {
    using json::Field;
    return std::tuple{Field("username", &loginReq::Username), Field("password", &loginReq::Password)};
}

// The data of a login, a renewal and the caller's view.
struct tokenData {
    std::string Token;
    // In seconds: login adds it to the Unix time to get the moment of expiry.
    std::int64_t Expire = kTokenExpire;
    // When the reply was made, not when the token expires.
    std::string Datetime;
    json::Value User;  // left out when empty
};
constexpr auto NvFields(std::type_identity<tokenData>) {
    using json::Field;
    return std::tuple{Field("token", &tokenData::Token), Field("expire", &tokenData::Expire),
                      Field("datetime", &tokenData::Datetime), Field("user", &tokenData::User).OmitEmpty()};
}

using Clock = std::chrono::system_clock;

std::int64_t unixSeconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The HTTP status is 200 whatever the outcome; a client tells success from failure by `status` in
// the body, 0 or 1.
void reply(Context& c, int status, std::string msg, json::Value data = nullptr) {
    c.JSON(200, model::Response{status, std::move(msg), std::move(data)});
}

// The debugging account's record as the login reply shows it.
json::Value debugUserJson() {
    // Its alias, tid, uname and permission repeat what debugLoginUser sets, so a change to one
    // belongs in the other too.
    return boost::json::object{{"alias", model::kDebuggerAlias},
                               {"dep", ""},
                               {"ic", ""},
                               {"num", ""},
                               {"tid", 1},
                               {"uid", "0"},
                               {"uname", "调试账号"},
                               {"phone", ""},
                               {"permission", boost::json::array{"model", "rawconfig"}}};
}

// Hands the login to the system service, which the token check asks for the user of a token. A
// failure is only logged: the login stands, because the token check falls back to the alias when
// the cache has no entry.
void cacheLogin(const std::shared_ptr<model::LoginUser>& user) {
    if (auto st = srvmagn::CallServiceApi(srvmagn::SystemSrv, kActionLogin, user); !st)
        utils::NewLogger("common/websrv")->error("add login user cache failed {}", st.error().msg);
}

// A stored legacy hash is replaced by the strong form once its password has been shown.
void upgradePassword(const model::User& user, const std::string& password) {
    auto hash = model::HashPassword(password);
    // A hash that could not be made becomes a failed Status, so both failures end in the one
    // warning below. The caller's login goes on either way, with the old hash still accepted next
    // time.
    const Status st =
        hash ? nvserver::api::ReplaceUserPwd(user.Uid, user.Pwd, *hash) : Status(std::unexpected(hash.error()));
    if (!st) utils::NewLogger("common/websrv")->warn("upgrade password hash of {} failed {}", user.Alias, st.error().msg);
}

void loginDebugger(Context& c) {
    const auto now = Clock::now();
    auto token = GenerateToken(model::kDebuggerAlias);
    if (!token) return reply(c, 1, token.error().msg);
    // The expiry is counted from the same `now` that the reply shows as its datetime.
    const auto user = debugLoginUser(kTokenExpire, unixSeconds(now) + kTokenExpire, *token);
    const tokenData data{*token, kTokenExpire, json::FormatTime(now), debugUserJson()};
    reply(c, 0, kMsgLoginOk, json::ToValue(data));
    cacheLogin(user);
}

}  // namespace

void login(Context& c) {
    loginReq req;
    if (auto st = c.BindJSON(req); !st) return reply(c, 1, st.error().msg);
    // Only the alias together with the right password takes this branch. With a wrong password, or
    // with the account off, the name is looked up below like any other.
    if (req.Username == model::kDebuggerAlias && isDebugPassword(req.Password)) return loginDebugger(c);

    auto user = nvserver::api::GetUser(req.Username);
    if (!user) return reply(c, 1, user.error().msg);
    const auto match = model::CheckPassword(user->Pwd, user->Alias, req.Password);
    if (match == model::PasswordMatch::kNo) return reply(c, 1, kMsgBadPassword);
    // A legacy match logs the caller in just as a strong one does. The upgrade has to run before
    // `user` is moved from further down, as it reads the record's Uid, Pwd and Alias.
    if (match == model::PasswordMatch::kLegacy) upgradePassword(*user, req.Password);

    const auto now = Clock::now();
    auto token = GenerateToken(user->Alias);
    if (!token) return reply(c, 1, token.error().msg);
    // The stored record moves into the login user, so *user must not be read after this; the alias
    // was taken for the token above. The token is copied, because the reply still needs it.
    const auto loginUser =
        std::make_shared<model::LoginUser>(std::move(*user), kTokenExpire, unixSeconds(now) + kTokenExpire, *token);
    loginUser->GetAllGroup();
    const tokenData data{*token, kTokenExpire, json::FormatTime(now), json::ToValue(loginUser->UserRecord())};
    reply(c, 0, kMsgLoginOk, json::ToValue(data));
    cacheLogin(loginUser);
}

void refresh(Context& c) {
    // Failures here carry HTTP status 406 and an empty string as data, unlike those of login,
    // which come with 200.
    auto fail = [&](const Error& e) { c.JSON(406, model::Response{1, e.msg, ""}); };
    // Filed by the token check in front of the route; null when nothing is stored under the key or
    // it has another type.
    const auto* claims = c.GetAs<Claims>("claims");
    if (!claims) return fail(Error(kMsgNotLoggedIn));
    // The user is read again from the alias in the claims, so an alias that can no longer be
    // looked up gets no new token.
    auto user = nvserver::api::GetUser(claims->Id);
    if (!user) return fail(user.error());
    auto token = GenerateToken(user->Alias);
    if (!token) return fail(token.error());
    // The null user is dropped by OmitEmpty, so a renewal holds just token, expire and datetime.
    // The new token is not put in the login cache here; the token check loads the user by alias
    // when the cache has none.
    const tokenData data{*token, kTokenExpire, json::FormatTime(Clock::now()), nullptr};
    c.JSON(200, model::Response{0, "登录成功!", json::ToValue(data)});
}

void viewLoginUser(Context& c) {
    const std::any* value = c.Get("user");
    if (!value) return httputils::Response(c, 1, kMsgNotLoggedIn);
    // The pointer form of any_cast gives null for another type where the reference form would
    // throw, so a wrong type and an empty pointer end in the same message.
    const auto* user = std::any_cast<std::shared_ptr<model::LoginUser>>(value);
    if (!user || !*user) return httputils::Response(c, 1, kMsgNoUserInfo);
    // A copy of its own: clearing the password hash for the reply leaves the login user, which
    // other requests may share through the cache, as it was.
    model::User record = (*user)->UserRecord();
    record.Pwd.clear();
    // The token is the one checkToken set on the user for this request. `expire` is the full
    // lifetime, not what is left of it.
    httputils::Response(c, 0,
                        json::ToValue(tokenData{(*user)->Token(), kTokenExpire, json::FormatTime(Clock::now()),
                                                json::ToValue(record)}));
}

}  // namespace nv::common::websrv::token
