// The JSON API of the built server through a real HTTPS client: login, the token check,
// permissions, the system service's routes, scenarios and the media library.
#include "api_env.hpp"
#include "common/config.hpp"
#include "common/db/db.hpp"
#include "nvserver/model/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

namespace nv::testsupport {
namespace {

namespace db = common::db;
using boost::json::value;

// Whole seconds since the epoch, the unit in which the exp and nbf claims of a token are written.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Holds no state between tests: each one logs in for itself. Users stay in the shared database, so
// the tests use aliases of their own.
class ApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ConnectSharedDb();
        Api();
    }
    // A user written straight into the database, as the user routes would store it.
    static void addUser(const std::string& alias, const std::string& password, const std::vector<std::string>& perms) {
        db::Collection users("user");
        // Clears the alias first, so a repeated run does not leave two users under it.
        users.DeleteMany(db::D{{"alias", alias}});
        db::A permissions;
        for (const auto& p : perms) permissions.Add(p);
        // uname and alias differ on purpose of the lookup: the tests log in with the alias, so a
        // login by the other field would fail.
        auto st = users.InsertOne(db::D{{"uname", alias + "-name"}, {"alias", alias}, {"tid", 2},
                                        {"pwd", *nvserver::model::HashPassword(password)},
                                        {"permission", permissions}, {"group", db::A{}}});
        // ASSERT leaves only this helper. The calling test goes on and would then fail at its
        // login.
        ASSERT_TRUE(st) << st.error().msg;
    }
};

TEST_F(ApiTest, LoginAnswersTokenAndUserWithoutPassword) {
    // Sent by hand and not through Login(), because the whole reply is examined and not just the
    // token.
    auto reply = Api().Post("/login", std::string(R"({"username":"admin","password":")") + kAdminPassword + "\"}");
    ASSERT_EQ(reply.status, 200);
    // Searches the raw text, so the field is found at any depth, not only inside the user object.
    EXPECT_EQ(reply.body.find("pwd"), std::string::npos) << reply.body;
    auto v = ParseJson(reply.body);
    EXPECT_EQ(v.at("status"), 0);
    EXPECT_EQ(v.at("msg"), "登录成功");
    const auto& data = v.at("data");
    EXPECT_EQ(data.at("expire"), 30758400);
    // regex_match has to cover the whole text. Fractions of a second are optional, but a zone is
    // required, either Z or an offset such as +08:00.
    EXPECT_TRUE(std::regex_match(std::string(data.at("datetime").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")))
        << data.at("datetime");
    EXPECT_EQ(data.at("user").at("alias"), "admin");
    EXPECT_EQ(data.at("user").at("uid"), "626a06ddb7ba45336327e37e");

    const std::string token(data.at("token").as_string());
    auto me = ParseJson(Api().Get("/api/view/loginUser", token).body);
    EXPECT_EQ(me.at("status"), 0);
    EXPECT_EQ(me.at("data").at("user").at("alias"), "admin");

    EXPECT_EQ(Api().Post("/login", R"({"username":"admin","password":"wrong"})").body,
              R"({"status":1,"msg":"用户名或密码错误","data":null})");
}

TEST_F(ApiTest, TokenCheckRefusesEveryBadToken) {
    const std::string sub = common::NV_SERVER_ID;
    // The other claims are fixed, so each refused token below can be wrong in one respect only and
    // its message points to that check.
    auto claims = [&](std::int64_t nbf, std::int64_t exp, const std::string& subject) {
        return R"({"exp":)" + std::to_string(exp) + R"(,"jti":"admin","iss":"norvale","nbf":)" + std::to_string(nbf) +
               R"(,"sub":")" + subject + "\"}";
    };
    struct Case {
        const char* name;
        std::string token;
        std::string body;
    };
    // The times isolate the two clock checks. "expired" became valid 100 seconds ago and ended 10
    // seconds ago; "not valid yet" starts in 100 seconds but ends in an hour, so only its start
    // can be at fault. "wrong key" and "wrong subject" have valid times and share one message.
    const Case kCases[] = {
        {"no token", "", R"({"status":1,"msg":"请求未携带token，无权限访问"})"},
        {"not a token", "garbage", R"({"status":1,"msg":"that's not even a token"})"},
        {"wrong key", SignToken(claims(now() - 10, now() + 3600, sub), "another-key"),
         R"({"status":1,"msg":"couldn't handle this token"})"},
        {"wrong subject", SignToken(claims(now() - 10, now() + 3600, "other-server"), kTokenKey),
         R"({"status":1,"msg":"couldn't handle this token"})"},
        {"expired", SignToken(claims(now() - 100, now() - 10, sub), kTokenKey), R"({"status":1,"msg":"授权已过期"})"},
        {"not valid yet", SignToken(claims(now() + 100, now() + 3600, sub), kTokenKey),
         R"({"status":1,"msg":"token not active yet"})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto reply = Api().Get("/api/view/loginUser", c.token);
        // A refused token is still HTTP 200. Clients have to read the status in the body.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
    }
    // A token signed with the server's key and claims is accepted.
    auto good = ParseJson(Api().Get("/api/view/loginUser", SignToken(claims(now() - 10, now() + 3600, sub), kTokenKey)).body);
    EXPECT_EQ(good.at("status"), 0);
}

TEST_F(ApiTest, PermissionsGuardRoutes) {
    // The teacher does hold a permission, just not one that opens the media routes, so the refusal
    // is about which permission and not about having none.
    addUser("teacher", "t-pass", {"user"});
    const std::string teacher = Api().Login("teacher", "t-pass");
    EXPECT_EQ(Api().Get("/api/media/dir/list", teacher).body, R"({"status":1,"msg":"用户未授权","data":""})");
    // The scenario list needs only a login.
    EXPECT_EQ(ParseJson(Api().Get("/api/scenario/list", teacher).body).at("status"), 0);
    const std::string admin = Api().Login("admin", kAdminPassword);
    // The same route answers the admin, so the teacher's refusal comes from the user and not from
    // a broken route.
    EXPECT_EQ(ParseJson(Api().Get("/api/media/dir/list", admin).body).at("status"), 0);
}

TEST_F(ApiTest, SystemServiceRoutes) {
    const std::string admin = Api().Login("admin", kAdminPassword);
    // In the raw string \n is the JSON escape, so the version value itself ends with a line break.
    // Both routes return it untrimmed, and a new version has to be entered in both expectations.
    EXPECT_EQ(Api().Get("/api/server/version", admin).body, R"({"status":0,"msg":"","data":"1.5.25\n"})");
    EXPECT_EQ(Api().Get("/api/system/info", admin).body,
              R"({"status":0,"msg":"操作成功","data":[{"name":"软件版本","value":"1.5.25\n"}]})");
}

TEST_F(ApiTest, ScenarioListHoldsTheBuiltInsActiveFirst) {
    auto v = ParseJson(Api().Get("/api/scenario/list", Api().Login("admin", kAdminPassword)).body);
    ASSERT_EQ(v.at("status"), 0);
    const auto& list = v.at("data").as_array();
    // An exact count, so a scenario left in the database by another test would fail here.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("name"), "上课");
    EXPECT_EQ(list[0].at("standby"), false);
    for (const auto& row : list) EXPECT_FALSE(row.as_object().contains("alterid"));
}

// The boundary repeats the one in the upload test's content type. The part claims audio/mpeg
// whatever the data is, so the server cannot tell a wrong file by its declared type.
std::string multipart(const std::string& filename, const std::string& data) {
    return "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: audio/mpeg\r\n\r\n" + data + "\r\n--b0undary--\r\n";
}

TEST_F(ApiTest, MediaUploadListAndDownload) {
    const std::string admin = Api().Login("admin", kAdminPassword);
    auto dirs = ParseJson(Api().Get("/api/media/dir/list", admin).body);
    std::string root;
    // The admin's top directory is the one with an empty parent id. A subdirectory could carry the
    // same name, so both fields are compared.
    for (const auto& d : dirs.at("data").as_array())
        if (d.at("name") == "admin" && d.at("pid") == "") root = std::string(d.at("id").as_string());
    ASSERT_FALSE(root.empty()) << dirs;

    TempDir tmp;
    const std::string mp3 = MakeTone(tmp.Path() + "/a.mp3", {"-ac", "2", "-b:a", "128k", "-metadata", "title=Bell"});
    // Uploaded below as "wav.mp3", so both name and declared type say MP3 and only the contents
    // can give it away.
    const std::string wav = MakeTone(tmp.Path() + "/a.wav", {"-f", "wav"});
    const std::string type = "multipart/form-data; boundary=b0undary";
    // What an earlier run of this test left stays: only the new one counts.
    const std::string mediaDir = Api().Server().Root() + "/home/nvserver/media";
    // Counts the entries on disk at the time of the call. It runs before and after the uploads,
    // and the difference must be 1 although two files were sent.
    const auto files = [&] {
        return std::distance(std::filesystem::directory_iterator(mediaDir), std::filesystem::directory_iterator{});
    };
    const auto filesBefore = files();
    std::set<std::string> before;
    const auto earlier = ParseJson(Api().Get("/api/media/list?id=" + root, admin).body);
    for (const auto& m : earlier.at("data").as_array()) before.insert(std::string(m.at("id").as_string()));

    EXPECT_EQ(Api().Post("/api/media/file/upload?id=" + root, multipart("wav.mp3", wav), admin, type).body,
              R"({"status":1,"msg":"媒体文件只支持mp3文件","data":null})");
    EXPECT_EQ(Api().Post("/api/media/file/upload?id=" + root, multipart("铃声.mp3", mp3), admin, type).body,
              R"({"status":0,"msg":"","data":null})");

    auto list = ParseJson(Api().Get("/api/media/list?id=" + root, admin).body);
    ASSERT_EQ(list.at("data").as_array().size(), before.size() + 1) << list;
    // The new entry is found by its id, since earlier runs may have left others with the same
    // name. The size check above ensures there is just one more.
    const auto added = std::find_if(list.at("data").as_array().begin(), list.at("data").as_array().end(),
                                    [&](const auto& m) { return !before.contains(std::string(m.at("id").as_string())); });
    ASSERT_NE(added, list.at("data").as_array().end()) << list;
    const auto& item = *added;
    EXPECT_EQ(item.at("name"), "铃声.mp3");
    EXPECT_EQ(item.at("channels"), 2);
    EXPECT_EQ(item.at("title"), "Bell");
    // MP3 audio is stored in whole frames with some padding, so the length is only close to one
    // second.
    EXPECT_NEAR(item.at("duration").to_number<double>(), 1.0, 0.1);
    EXPECT_FALSE(item.as_object().contains("url"));
    EXPECT_EQ(files(), filesBefore + 1);  // the refused file left nothing behind

    const std::string id(item.at("id").as_string());
    auto whole = Api().Get("/api/media/file/download?id=" + id, admin);
    EXPECT_EQ(whole.status, 200);
    // The download equals the upload byte for byte, so the file is kept as sent and not encoded or
    // tagged again.
    EXPECT_EQ(whole.body, mp3);
    EXPECT_NE(whole.Header("content-disposition").find("attachment"), std::string::npos);
    // Both ends of a byte range are inclusive, so 0-9 means ten bytes, the same as substr(0, 10).
    auto part = Api().Get("/api/media/file/download?id=" + id, admin, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, mp3.substr(0, 10));
}

TEST_F(ApiTest, DeletedUserTokenIsRefusedOnceTheCacheIsGone) {
    addUser("leaver", "l-pass", {"media"});
    const std::string token = Api().Login("leaver", "l-pass");
    EXPECT_EQ(ParseJson(Api().Get("/api/view/loginUser", token).body).at("status"), 0);
    // Deletes behind the running server's back, so nothing tells it to forget the user.
    ASSERT_TRUE(db::Collection("user").DeleteMany(db::D{{"alias", "leaver"}}));
    // The token is still correctly signed and in date. After the restart the user has to be looked
    // up again, so the refusal is the lookup's message and not one of the token check's.
    Api().Restart();
    EXPECT_EQ(Api().Get("/api/view/loginUser", token).body,
              R"({"status":1,"msg":"mongo: no documents in result"})");
}

TEST_F(ApiTest, FrontAnswersPreflightAndRedirects) {
    // A preflight carries no token and the path need not exist: it is answered before either would
    // matter.
    auto pre = Fetch(Api().Https(), {"OPTIONS", "/api/anything"});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.Header("access-control-allow-headers"), "Origin, Content-Type, Accept, token");
    auto redirect = Fetch(Api().Server().Ports().http, {"GET", "/", {{"Host", "school.local:80"}}}, false);
    EXPECT_EQ(redirect.status, 301);
    // The host is taken from the request, but its port 80 is dropped and replaced by the HTTPS
    // port.
    EXPECT_EQ(redirect.Header("location"), "https://school.local:" + std::to_string(Api().Https()));
    // /socket lies outside /api and answers a missing token with its own status code, not with the
    // /api message.
    EXPECT_EQ(Fetch(Api().Https(), {"GET", "/socket"}).body, R"({"status":10004,"msg":"token无效"})");
}

}  // namespace
}  // namespace nv::testsupport
