// Login, the token check and the two /api routes, against the test database.
#include "common/config.hpp"
#include "common/utils/utils.hpp"
#include "devsrv_fake.hpp"
#include "fixture.hpp"
#include "nvserver/midware/midware.hpp"

#include <chrono>

namespace nv::common::websrv::token {
namespace {

namespace model = nvserver::model;
using testsupport::DevSrvFake;

constexpr const char* kBobDoc =
    R"({"_id":{"$oid":"626a06ddb7ba45336327e380"},"uname":"鲍勃","alias":"bob","pwd":"%PWD%","tid":2,"phone":"1",)"
    R"("ic":"77","dep":"数学","num":"n1","sync":false,"permission":["media"],"group":["g1"]})";
constexpr const char* kHandlerRan = "handler ran";

// Fills the five-character %PWD% marker with a stored hash, or with whatever else a test wants in
// the record.
std::string bobDoc(const std::string& pwd) {
    std::string doc = kBobDoc;
    doc.replace(doc.find("%PWD%"), 5, pwd);
    return doc;
}

// Bad JSON is recorded as a test failure and gives a null value, so the caller still has something
// to look at.
json::Value parse(const std::string& body) {
    auto v = json::Parse(body);
    EXPECT_TRUE(v) << body;
    return v ? *v : json::Value();
}

// What is left of a request once its Context is gone. user stays null unless a check in the chain
// stored a login user.
struct Outcome {
    int status = 0;
    std::string body;
    std::shared_ptr<model::LoginUser> user;
    std::string alias;
};

void handlerRan(Context& c) { c.String(200, kHandlerRan); }

// Runs the /api chain for a request carrying `token` (no header when empty); with
// `check`, that check in place of the token check.
Outcome api(const std::string& token, std::vector<std::string> permissions = {}, HandlerFunc handler = handlerRan,
            HandlerFunc check = JWTAuth()) {
    Request req;
    req.Method = "GET";
    if (!token.empty()) req.Header.emplace("token", token);
    Context c(std::move(req));
    // The order matters: the permission check reads the user that the token check puts in the
    // context. An empty permission list means that no permission check is added.
    HandlersChain chain{std::move(check)};
    if (!permissions.empty()) chain.push_back(nvserver::midware::Auth(std::move(permissions)));
    chain.push_back(std::move(handler));
    c.SetChain(std::move(chain), "/api/x");
    c.Next();
    Outcome out{c.Rep().Status, c.Rep().Body, nullptr, c.GetString("alias")};
    // GetAs gives a pointer into the context, or null when no user of this type is there, so the
    // shared pointer is copied out before the context ends.
    if (const auto* u = c.GetAs<std::shared_ptr<model::LoginUser>>("user")) out.user = *u;
    return out;
}

// Calls the login handler directly, without a token check in front, as there is no token yet.
Outcome post(const std::string& body) {
    Request req;
    req.Method = "POST";
    req.Body = body;
    Context c(std::move(req));
    login(c);
    return {c.Rep().Status, c.Rep().Body, nullptr, ""};
}

Outcome loginAs(const std::string& alias, const std::string& password) {
    return post(json::Write(boost::json::object{{"username", alias}, {"password", password}}));
}

// Only for a login that succeeded: a refused one has null data and no token to read.
std::string tokenOf(const Outcome& o) { return std::string(parse(o.body).at("data").at("token").as_string()); }

class LoginTest : public ::testing::Test {
protected:
    // The settings hold the signing key, so they are written before InitSignKey. Each test then
    // starts with no stored users and no login cache; a test that wants the cache installs it.
    void SetUp() override {
        WriteSettings();
        ASSERT_TRUE(InitSignKey());
        users_.Clear();
        srvmagn::RegisterMicroService(srvmagn::SystemSrv, nullptr);
        devices_ = DevSrvFake::Install();
        // These lists come back later as the user's all_group (g1 and g2) and device map (d1),
        // which shows that they came from the device service and not from the user record.
        devices_->SetList(srvmagn::devsrv::kGroupIdGet, {"g1", "g2"});
        devices_->SetList(srvmagn::devsrv::kDeviceIdGetNoRecursive, {"d1"});
    }
    // Registrations outlast the fixture, so both services are taken off the bus again.
    void TearDown() override {
        srvmagn::RegisterMicroService(srvmagn::SystemSrv, nullptr);
        srvmagn::RegisterMicroService(srvmagn::DeviceSrv, nullptr);
    }
    // Has to be called before the login whose user should land in the cache. The returned pointer
    // lets the test read the calls and plant entries.
    std::shared_ptr<SystemSrvFake> installSystemSrv() {
        auto sys = std::make_shared<SystemSrvFake>();
        srvmagn::RegisterMicroService(srvmagn::SystemSrv, sys);
        return sys;
    }
    UserCollection users_;
    std::shared_ptr<DevSrvFake> devices_;
};

TEST_F(LoginTest, LoginReplyShape) {
    // The hash is kept so that the end of the test can search the reply for it.
    const std::string pwd = *model::HashPassword("pw-bob");
    users_.Insert(bobDoc(pwd));
    const auto before = std::chrono::system_clock::now();
    const Outcome o = loginAs("bob", "pw-bob");
    EXPECT_EQ(o.status, 200);
    const auto body = parse(o.body).as_object();
    EXPECT_EQ(body.at("status"), 0);
    EXPECT_EQ(body.at("msg"), "登录成功");
    const auto& data = body.at("data").as_object();
    EXPECT_EQ(data.at("expire"), 30758400);

    auto claims = ParseToken(data.at("token").as_string());
    ASSERT_TRUE(claims) << claims.error().msg;
    EXPECT_EQ(claims->Id, "bob");
    // The lifetime in the token must equal the "expire" of the reply: 30758400 seconds, or 356
    // days.
    EXPECT_EQ(claims->ExpiresAt - claims->NotBefore, 30758400);

    const std::string datetime(data.at("datetime").as_string());
    const auto when = json::ParseTime(datetime);
    ASSERT_TRUE(when) << datetime;
    // The second of slack allows for a parsed time slightly earlier than the clock reading taken
    // before the login.
    EXPECT_GE(*when, before - std::chrono::seconds(1));
    EXPECT_LE(*when, std::chrono::system_clock::now());
    EXPECT_NE(datetime.find('.'), std::string::npos) << datetime;
    // The time ends in Z or in an offset such as +08:00, whose third character from the end is the
    // colon.
    EXPECT_TRUE(datetime.back() == 'Z' || datetime[datetime.size() - 3] == ':') << datetime;

    // Compared as text, so the order of the members counts too. all_group holds both groups of the
    // device service while group keeps the one stored, and the fields without a value are written
    // as null.
    EXPECT_EQ(json::Write(data.at("user")),
              R"({"uid":"626a06ddb7ba45336327e380","uname":"鲍勃","tid":2,"alias":"bob","phone":"1","num":"n1",)"
              R"("ic":"77","dep":"数学","sync":false,"permission":["media"],"group":["g1"],"all_group":["g1","g2"],)"
              R"("device":null,"asset":null})");
    EXPECT_EQ(o.body.find("pwd"), std::string::npos);
    // The part after the last $ of the stored hash must not appear either, under whatever name.
    EXPECT_EQ(o.body.find(pwd.substr(pwd.rfind('$') + 1)), std::string::npos);
}

TEST_F(LoginTest, RefusedLogins) {
    users_.Insert(bobDoc(*model::HashPassword("pw-bob")));
    // One user has no pwd field and the next an empty one. An empty password typed at login must
    // match neither.
    users_.Insert(R"({"uname":"无密码","alias":"nopwd","tid":2,"ic":"1"})");
    users_.Insert(R"({"uname":"空密码","alias":"emptypwd","pwd":"","tid":2})");
    const std::string badPassword = R"({"status":1,"msg":"用户名或密码错误","data":null})";
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    // An empty want marks a case whose message is not fixed; for it only the shape of the reply is
    // checked. The debugger account, while off, gets the same answer as an unknown user, so the
    // reply does not show that the name is special.
    const Case kCases[] = {
        {"wrong password", R"({"username":"bob","password":"pw-bobx"})", badPassword},
        {"empty password", R"({"username":"bob","password":""})", badPassword},
        {"user without a password", R"({"username":"nopwd","password":""})", badPassword},
        {"user with an empty password", R"({"username":"emptypwd","password":""})", badPassword},
        {"unknown user", R"({"username":"carol","password":"x"})",
         R"({"status":1,"msg":"mongo: no documents in result","data":null})"},
        {"debugger while the account is off", R"({"username":"debugger","password":""})",
         R"({"status":1,"msg":"mongo: no documents in result","data":null})"},
        {"body not JSON", "username=bob", ""},
        {"password of the wrong type", R"({"username":"bob","password":1})", ""},
    };
    for (const auto& c : kCases) {
        const Outcome o = post(c.body);
        EXPECT_EQ(o.status, 200) << c.name;
        if (!c.want.empty()) {
            EXPECT_EQ(o.body, c.want) << c.name;
            continue;
        }
        const auto body = parse(o.body).as_object();
        EXPECT_EQ(body.at("status"), 1) << c.name;
        EXPECT_FALSE(body.at("msg").as_string().empty()) << c.name;
        EXPECT_TRUE(body.at("data").is_null()) << c.name;
    }
}

TEST_F(LoginTest, LegacyHashLogsInAndIsReplaced) {
    // The two literals join into "bobold-pw": the old hash is the MD5 of the alias directly
    // followed by the password.
    users_.Insert(bobDoc(utils::GetMd5Sum("bob" "old-pw")));
    EXPECT_EQ(parse(loginAs("bob", "wrong").body).at("status"), 1);
    // A failed login must leave the old hash alone, since only a correct password can be hashed
    // anew.
    EXPECT_EQ(users_.Pwd("bob"), utils::GetMd5Sum("bob" "old-pw"));

    EXPECT_EQ(parse(loginAs("bob", "old-pw").body).at("status"), 0);
    const std::string stored = users_.Pwd("bob");
    // rfind with position 0 tests for a prefix: the scheme and its 60000 rounds.
    EXPECT_EQ(stored.rfind("$pbkdf2-sha256$60000$", 0), 0u) << stored;
    // The replacement has to be a hash of the same password, or the user would be locked out after
    // one login.
    EXPECT_EQ(model::CheckPassword(stored, "bob", "old-pw"), model::PasswordMatch::kYes);

    EXPECT_EQ(parse(loginAs("bob", "old-pw").body).at("status"), 0);
    EXPECT_EQ(users_.Pwd("bob"), stored);  // already strong: left alone
}

TEST_F(LoginTest, DebuggingAccountOnlyWithItsSetting) {
    // The new settings take effect without another InitSignKey, and the signing key stays the
    // same.
    WriteSettings(R"("debug-password":"dbg-pw-123")");
    const Outcome o = loginAs("debugger", "dbg-pw-123");
    const auto body = parse(o.body).as_object();
    ASSERT_EQ(body.at("status"), 0) << o.body;
    // This account has no database record. Its reply has a shorter set of members than that of a
    // stored user, without the group, device and asset fields.
    EXPECT_EQ(json::Write(body.at("data").at("user")),
              R"({"alias":"debugger","dep":"","ic":"","num":"","tid":1,"uid":"0","uname":"调试账号","phone":"",)"
              R"("permission":["model","rawconfig"]})");
    const std::string token = tokenOf(o);
    EXPECT_EQ(ParseToken(token)->Id, "debugger");

    // Without the login cache the token check builds the account again.
    const Outcome checked = api(token, {"firmware"});
    // "firmware" is not among the account's listed permissions, model and rawconfig, yet the
    // request passes the permission check.
    EXPECT_EQ(checked.body, kHandlerRan);
    ASSERT_TRUE(checked.user);
    EXPECT_TRUE(checked.user->IsDebugger());
    EXPECT_EQ(checked.user->UserRecord().Uname, "调试账号");

    // One character short: a password that is only the beginning of the right one is refused.
    EXPECT_EQ(loginAs("debugger", "dbg-pw-12").body, R"({"status":1,"msg":"mongo: no documents in result","data":null})");

    // Writing the settings without the extra member turns the account off again. That also ends
    // tokens already issued: the signature and dates of this one still hold, but the account can
    // no longer be built.
    WriteSettings();
    EXPECT_EQ(loginAs("debugger", "dbg-pw-123").body,
              R"({"status":1,"msg":"mongo: no documents in result","data":null})");
    EXPECT_EQ(api(token).body, R"({"status":1,"msg":"用户信息获取失败"})");
}

TEST_F(LoginTest, TokenCheckAnswers) {
    users_.Insert(bobDoc(*model::HashPassword("pw-bob")));
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    // Signs whatever dates and alias a case asks for with the real key, so that the case is
    // refused for its dates or its user and not for its signature.
    auto signedFor = [&](std::int64_t exp, std::int64_t nbf, const std::string& alias) {
        Claims cl;
        cl.ExpiresAt = exp;
        cl.NotBefore = nbf;
        cl.Id = alias;
        cl.Issuer = kIssuer;
        cl.Subject = NV_SERVER_ID;
        return *CreateToken(cl);
    };
    std::string forged = signedFor(now + 60, now, "bob");
    // The signature's first character: all its bits count (the last one's low bits are padding).
    char& sig = forged[forged.rfind('.') + 1];
    // Picks a letter that differs from the present one, so the signature is changed whatever it
    // was.
    sig = sig == 'A' ? 'B' : 'A';
    // The check on the header (before a body is read) refuses what the token check
    // refuses, with the same bytes, so that the route's permission can be checked there.
    struct Case {
        const char* name;
        std::string token;
        std::string want;
    };
    const std::string noUser = R"({"status":1,"msg":"mongo: no documents in result"})";
    // The dates lie at least ten seconds from the limit they test, and a minute where a slow run
    // could cross it. "user gone" has a good token for an alias that was never inserted.
    const Case kCases[] = {
        {"no token", "", R"({"status":1,"msg":"请求未携带token，无权限访问"})"},
        {"random text", "abc", R"({"status":1,"msg":"that's not even a token"})"},
        {"wrong signature", forged, R"({"status":1,"msg":"couldn't handle this token"})"},
        {"expired", signedFor(now - 10, now - 100, "bob"), R"({"status":1,"msg":"授权已过期"})"},
        {"not valid yet", signedFor(now + 600, now + 60, "bob"), R"({"status":1,"msg":"token not active yet"})"},
        {"user gone", signedFor(now + 60, now, "carol"), noUser},
        {"valid", signedFor(now + 60, now, "bob"), kHandlerRan},
    };
    for (const auto& c : kCases) {
        const Outcome o = api(c.token);
        // Refusals also go out with HTTP status 200; the failure is in the body's status field.
        EXPECT_EQ(o.status, 200) << c.name;
        EXPECT_EQ(o.body, c.want) << c.name;
        const Outcome onHeader = api(c.token, {}, handlerRan, TokenAdmission());
        EXPECT_EQ(onHeader.status, 200) << c.name;
        EXPECT_EQ(onHeader.body, c.want) << c.name;
    }
}

TEST_F(LoginTest, TokenCheckFillsTheRequest) {
    users_.Insert(bobDoc(*model::HashPassword("pw-bob")));
    const std::string token = tokenOf(loginAs("bob", "pw-bob"));
    // "media" is the one permission in Bob's record, so this request passes and the "user" one
    // below does not.
    const Outcome o = api(token, {"media"});
    ASSERT_EQ(o.body, kHandlerRan);
    EXPECT_EQ(o.alias, "bob");
    ASSERT_TRUE(o.user);
    // No login cache is registered here, so the user is read from the database again. Its token
    // and expiry must then be filled in from the request's token.
    EXPECT_EQ(o.user->Token(), token);
    EXPECT_EQ(o.user->ExpireAt(), ParseToken(token)->ExpiresAt);
    EXPECT_EQ(o.user->UserRecord().AllGroup, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(o.user->DeviceMap(), model::IdSet{"d1"});
    // The stored hash must not travel with the user object that handlers receive.
    EXPECT_TRUE(o.user->UserRecord().Pwd.empty());

    // The permission check's refusal carries an empty "data" member, which the token check's
    // refusals lack.
    EXPECT_EQ(api(token, {"user"}).body, R"({"status":1,"msg":"用户未授权","data":""})");
    // The check on the header fills what the permission check reads.
    EXPECT_EQ(api(token, {"media"}, handlerRan, TokenAdmission()).body, kHandlerRan);
    EXPECT_EQ(api(token, {"user"}, handlerRan, TokenAdmission()).body, R"({"status":1,"msg":"用户未授权","data":""})");
}

TEST_F(LoginTest, LoginCacheOverTheBus) {
    auto sys = installSystemSrv();
    users_.Insert(bobDoc(*model::HashPassword("pw-bob")));
    const std::string token = tokenOf(loginAs("bob", "pw-bob"));
    auto calls = sys->Calls();
    // One login makes one bus call, which hands the new login user to the cache.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, "user/login");
    auto cached = std::any_cast<std::shared_ptr<model::LoginUser>>(calls[0].args.at(0));
    EXPECT_EQ(cached->Token(), token);
    // Expire is a length in seconds, while ExpireAt is the moment taken from the token.
    EXPECT_EQ(cached->Expire(), 30758400);
    EXPECT_EQ(cached->ExpireAt(), ParseToken(token)->ExpiresAt);

    // The cached login user serves the request even when the record is gone.
    users_.Clear();
    const Outcome o = api(token);
    EXPECT_EQ(o.body, kHandlerRan);
    // Compares pointers: the handler must get the very object that login stored, not a copy.
    EXPECT_EQ(o.user, cached);
    EXPECT_EQ(sys->Calls().back().action, "user/getLoginUser");

    // The lookup succeeds but gives the wrong type, which must end in a refusal and not in an
    // exception.
    sys->Put(token, std::any(std::string("not a login user")));
    EXPECT_EQ(api(token).body, R"({"status":1,"msg":"用户信息获取失败"})");

    // A refused token is dropped from the cache.
    EXPECT_EQ(api("abc").body, R"({"status":1,"msg":"that's not even a token"})");
    // The logout is sent with the text just as the client gave it, though "abc" was never in the
    // cache.
    EXPECT_EQ(sys->Calls().back().action, "user/logout");
    EXPECT_EQ(std::any_cast<std::string>(sys->Calls().back().args.at(0)), "abc");
}

TEST_F(LoginTest, RefreshAndViewLoginUser) {
    const std::string pwd = *model::HashPassword("pw-bob");
    users_.Insert(bobDoc(pwd));
    const std::string token = tokenOf(loginAs("bob", "pw-bob"));

    // Runs behind the token check, which supplies the claims that refresh works from.
    const Outcome renewed = api(token, {}, refresh);
    EXPECT_EQ(renewed.status, 200);
    const auto body = parse(renewed.body).as_object();
    EXPECT_EQ(body.at("status"), 0);
    EXPECT_EQ(body.at("msg"), "登录成功!");
    const auto& data = body.at("data").as_object();
    // Just token, expire and datetime; unlike login, a renewal does not send the user again.
    EXPECT_EQ(data.size(), 3u);
    EXPECT_EQ(data.at("expire"), 30758400);
    EXPECT_TRUE(json::ParseTime(data.at("datetime").as_string()));
    EXPECT_EQ(ParseToken(data.at("token").as_string())->Id, "bob");

    const Outcome view = api(token, {}, viewLoginUser);
    const auto shown = parse(view.body).as_object();
    EXPECT_EQ(shown.at("status"), 0);
    EXPECT_EQ(shown.at("msg"), "操作成功");
    // The request still carries the first token, and that one is shown, not the renewed one.
    EXPECT_EQ(shown.at("data").at("token").as_string(), token);
    EXPECT_EQ(shown.at("data").at("expire"), 30758400);
    EXPECT_EQ(shown.at("data").at("user").at("alias"), "bob");
    EXPECT_EQ(view.body.find("pwd"), std::string::npos);

    users_.Clear();
    // A context that has been through no token check. The claims are set by hand so that refresh
    // gets as far as looking up the user, whose record has just been deleted.
    Context bare(Request{});
    Claims claims;
    claims.Id = "bob";
    bare.Set("claims", claims);
    refresh(bare);
    // Here the failure does change the HTTP status, to 406, unlike a refused login, which answers
    // 200.
    EXPECT_EQ(bare.Rep().Status, 406);
    EXPECT_EQ(bare.Rep().Body, R"({"status":1,"msg":"mongo: no documents in result","data":""})");

    // The claims alone are not enough: without a "user" entry this counts as not logged in. The
    // context is used again, so the exact match also shows that the new reply replaces the old
    // body.
    viewLoginUser(bare);
    EXPECT_EQ(bare.Rep().Body, R"({"status":1,"msg":"用户未登录"})");
    // An entry of the wrong type gets a message of its own, different from that for a missing one.
    bare.Set("user", std::string("x"));
    viewLoginUser(bare);
    EXPECT_EQ(bare.Rep().Body, R"({"status":1,"msg":"获取用户信息失败"})");
}

}  // namespace
}  // namespace nv::common::websrv::token
