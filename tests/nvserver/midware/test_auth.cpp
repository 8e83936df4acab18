/*
 * Runs the Auth check in front of a small handler, on a Context with no server and no real token.
 * The "claims" and "user" keys, which the check reads, are set by hand, and the reply body tells
 * whether the handler behind it was reached. A refusal is an HTTP 200 with status 1 in the JSON,
 * so the HTTP status alone does not show it.
 */
#include "common/websrv/token/token.hpp"
#include "nvserver/midware/midware.hpp"
#include "nvserver/model/model.hpp"

#include <gtest/gtest.h>

namespace nv::nvserver::midware {
namespace {

using common::websrv::Context;
using Ids = std::vector<std::string>;

constexpr const char* kPassed = "handler ran";

// A permission of nullopt is a user with no list at all, and an empty list is a user with a list
// that holds nothing. Neither grants anything.
std::shared_ptr<model::LoginUser> loginUser(const std::string& alias, model::IdList permission) {
    model::User u;
    u.Alias = alias;
    u.Tid = 2;
    u.Permission = std::move(permission);
    return std::make_shared<model::LoginUser>(std::move(u));
}

// Runs Auth(need) then a handler, with the request keys the token check would set.
std::string run(const std::string& alias, const std::any& user, Ids need, std::string* aliasKey = nullptr) {
    Context c(common::websrv::Request{});
    // An empty alias stands for a request without claims, not for claims with an empty id.
    if (!alias.empty()) {
        common::websrv::token::Claims claims;
        claims.Id = alias;
        c.Set("claims", claims);
    }
    // An empty any leaves the key unset. This is a different case from a key that is set but holds
    // the wrong type or a null pointer, and it gets a different message.
    if (user.has_value()) c.Set("user", user);
    // The second handler runs only if Auth lets the chain go on; otherwise the body is Auth's own
    // refusal.
    c.SetChain({Auth(std::move(need)), [](Context& c) { c.String(200, kPassed); }}, "/api/x");
    c.Next();
    EXPECT_EQ(c.Rep().Status, 200);
    if (aliasKey) *aliasKey = c.GetString("alias");
    return c.Rep().Body;
}

TEST(Auth, Answers) {
    const std::string denied = R"({"status":1,"msg":"用户未授权","data":""})";
    const std::string badUser = R"({"status":1,"msg":"用户信息获取失败","data":""})";
    struct Case {
        const char* name;
        std::string alias;
        std::any user;
        Ids need;
        std::string want;
    };
    // The rows follow the order of the checks. Claims come first, then the aliases admin and
    // debugger pass without a user or permissions. For others the user must be present and usable
    // even when nothing is needed, as the "bob" rows with an empty need show. Last, every needed
    // permission must be held: {"media"} does not satisfy {"media", "user"}.
    const Case kCases[] = {
        {"no claims", "", std::any(), {}, R"({"status":1,"msg":"用户未登录","data":""})"},
        {"admin without permissions", "admin", std::any(loginUser("admin", Ids{})), {"media"}, kPassed},
        {"admin with no login user", "admin", std::any(), {"media"}, kPassed},
        {"debugger", "debugger", std::any(), {"user", "firmware"}, kPassed},
        {"no login user", "bob", std::any(), {}, R"({"status":1,"msg":"获取用户信息失败","data":""})"},
        {"not a login user", "bob", std::any(std::string("bob")), {}, badUser},
        {"null login user", "bob", std::any(std::shared_ptr<model::LoginUser>()), {}, badUser},
        {"no permission needed", "bob", std::any(loginUser("bob", std::nullopt)), {}, kPassed},
        {"missing permission", "bob", std::any(loginUser("bob", Ids{"media", "user"})), {"scenario"}, denied},
        {"held permission", "bob", std::any(loginUser("bob", Ids{"media", "user"})), {"media"}, kPassed},
        {"one of two missing", "bob", std::any(loginUser("bob", Ids{"media"})), {"media", "user"}, denied},
        {"no permission list", "bob", std::any(loginUser("bob", std::nullopt)), {"media"}, denied},
    };
    for (const auto& c : kCases) EXPECT_EQ(run(c.alias, c.user, c.need), c.want) << c.name;
}

TEST(Auth, SetsTheAliasFromTheClaims) {
    std::string alias;
    // The alias key is read after the chain has run, so handlers behind Auth can rely on it.
    run("carol", std::any(loginUser("carol", Ids{})), {}, &alias);
    EXPECT_EQ(alias, "carol");
}

}  // namespace
}  // namespace nv::nvserver::midware
