// Server administration through the built server: time, cloud identity, school name
// and logo, restart and reboot, NTP servers and the firmware package, with the
// service commands stubbed (they log their arguments to the command log).
#include "api_env.hpp"
#include "common/db/db.hpp"
#include "nvserver/model/model.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <vector>

namespace nv::testsupport {
namespace {

namespace db = common::db;
namespace fs = std::filesystem;

// The boundary named here has to match the "--AdM1n" delimiters that form() writes. The receiver
// splits the body by it, so a change on one side alone leaves the uploads without a readable file
// part.
constexpr const char* kFormType = "multipart/form-data; boundary=AdM1n";
// Replies are compared as exact text, so member order counts, and so does the missing "data" here
// against the empty "data" in kDenied.
const std::string kOk = R"({"status":0,"msg":""})";
const std::string kDenied = R"({"status":1,"msg":"用户未授权","data":""})";

// Builds a multipart body with a single part called "file". The data goes in raw, zero bytes
// included, while the filename is not escaped, so a double quote in it would end the name early.
std::string form(const std::string& filename, const std::string& data) {
    return "--AdM1n\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--AdM1n--\r\n";
}

// Repeatable noise: the same size and seed give the same bytes, so a stored file can be compared
// with what was sent. Unsigned arithmetic wraps, and the top byte is taken because the low bits of
// such a generator repeat after short cycles. With seed 1 the first x is 1103527590, and shifted
// right by 24 that is 65, the byte 'A'.
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned x = seed;
    for (auto& ch : out) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return out;
}

// The server, its files and the database outlive a single test. Each test therefore writes or
// clears the state it relies on, and looks at the command log only from an offset taken at its
// start.
class AdminTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ConnectSharedDb();
        Api();
    }
    // The offset is taken after the login, so commands() covers only what the test body itself
    // sets off.
    void SetUp() override {
        admin = Api().Login("admin", kAdminPassword);
        commandsAt = commandLog().size();
    }

    static std::string path(const std::string& rel) { return Api().Server().Root() + rel; }
    // The log may not exist before a first stub command has run. It then counts as empty, which
    // makes the offset 0 and keeps the later substr in range.
    static std::string commandLog() {
        const std::string log = Api().Server().CommandLog();
        return fs::exists(log) ? ReadFile(log) : "";
    }
    // What the stub commands were asked to do since the test began.
    std::string commands() const { return commandLog().substr(commandsAt); }

    // An empty token stands for the admin's, so this helper cannot send a request without a login.
    // Tests that need one call Fetch or Api().Get directly.
    HttpReply post(const std::string& target, const std::string& body, const std::string& token = "") const {
        return Api().Post(target, body, token.empty() ? admin : token);
    }
    // Works like post() but with the multipart content type, and with a timeout that large
    // packages can raise above the ten seconds.
    HttpReply upload(const std::string& target, const std::string& body, const std::string& token = "",
                     std::chrono::seconds timeout = std::chrono::seconds(10)) const {
        const HttpCall call{"POST", target, {{"Content-Type", kFormType}, {"token", token.empty() ? admin : token}}, body};
        return Fetch(Api().Https(), call, true, timeout);
    }
    // A user written straight into the database, logged in.
    static std::string userWith(const std::string& alias, const std::vector<std::string>& perms) {
        // A user left by an earlier run is removed first, so the alias stays unique. The checks
        // are EXPECT because ASSERT returns without a value and would not compile in a function
        // that returns a string.
        db::Collection users("user");
        EXPECT_TRUE(users.DeleteMany(db::D{{"alias", alias}}));
        db::A permissions;
        for (const auto& p : perms) permissions.Add(p);
        // The database holds the hash, while the login below sends the plain "pw-" text. Both
        // derive from the alias and have to change together.
        EXPECT_TRUE(users.InsertOne(db::D{{"uname", alias}, {"alias", alias}, {"tid", 2},
                                          {"pwd", *nvserver::model::HashPassword("pw-" + alias)},
                                          {"permission", permissions}, {"group", db::A{}}}));
        return Api().Login(alias, "pw-" + alias);
    }

    std::string admin;
    // A byte offset into the command log, not a count of commands.
    std::size_t commandsAt = 0;
};

TEST_F(AdminTest, ServerTimeIsTheLocalClock) {
    auto v = ParseJson(Api().Get("/api/server/time", admin).body);
    EXPECT_EQ(v.at("status"), 0);
    EXPECT_EQ(v.at("msg"), "");
    const std::string text(v.at("data").as_string());
    std::tm tm{};
    // strptime gives null on a mismatch, otherwise the first character it did not read. Checking
    // both refuses trailing text as well.
    const char* end = strptime(text.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
    ASSERT_TRUE(end && *end == '\0') << text;
    // With -1 mktime works out daylight saving itself. The 0 left by the initializer would mean
    // standard time and shift the result by an hour in summer.
    tm.tm_isdst = -1;
    EXPECT_LE(std::abs(std::difftime(std::mktime(&tm), std::time(nullptr))), 5.0) << text;
    // strptime also takes unpadded numbers such as 2024/1/2, so the length checks the zero
    // padding: 10 for the date, 1 space, 8 for the time.
    EXPECT_EQ(text.size(), 19u);
}

TEST_F(AdminTest, StateIsTheCloudIdentityFromTheSettings) {
    // Settings that are absent come back as empty strings, not as missing members. This holds only
    // while the settings file carries none of the three, hence the restore at the end.
    EXPECT_EQ(Api().Get("/api/server/state", admin).body,
              R"({"status":0,"msg":"","data":{"cloud-server":"","fullname":"","uuid":""}})");
    // A run of JSON members without braces, so that more can be appended after a comma. It repeats
    // the password and the token key, which keeps the admin token from SetUp matching the
    // settings.
    const std::string base =
        std::string(R"("admin-password":")") + kAdminPassword + R"(","token-key":")" + kTokenKey + "\"";
    Api().Server().WriteConfig(base + R"(,"uuid":"0f3e","cloud-server":"cloud.example:9443","fullname":"一中")");
    EXPECT_EQ(ParseJson(Api().Get("/api/server/state", admin).body),
              boost::json::parse(R"({"status":0,"msg":"","data":{"cloud-server":"cloud.example:9443",
                                     "fullname":"一中","uuid":"0f3e"}})"));
    Api().Server().WriteConfig(base);
    EXPECT_EQ(ParseJson(Api().Get("/api/server/state").body).at("msg"), "请求未携带token，无权限访问");
}

TEST_F(AdminTest, SchoolNameIsStoredInTheAppDocument) {
    db::Collection apps("app");
    // With no document at all the name reads as empty, and the first update has to create the
    // document.
    ASSERT_TRUE(apps.DeleteMany(db::D{}));
    EXPECT_EQ(Api().Get("/api/server/info", admin).body, R"({"status":0,"msg":"","data":{"school":""}})");
    EXPECT_EQ(post("/api/server/school/name/update", R"({"name":"实验小学"})").body, kOk);
    EXPECT_EQ(Api().Get("/api/server/info", admin).body, R"({"status":0,"msg":"","data":{"school":"实验小学"}})");
    EXPECT_EQ(ParseJson(post("/api/server/school/name/update", R"({"name":7})").body).at("status"), 1);

    auto docs = apps.Find<common::json::Value>(db::D{});
    ASSERT_TRUE(docs);
    // One document with _id 0 shows that the update filled a fixed slot. The name sent as the
    // number 7 was refused and neither replaced the text nor added a document.
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ(docs->front(), boost::json::parse(R"({"_id":0,"school":"实验小学"})"));
}

TEST_F(AdminTest, RestartAndRebootRunTheirCommandAndAnswerEmpty) {
    for (const auto& [route, command] : {std::pair{"/api/server/restart", "systemctl restart nvserver\n"},
                                         std::pair{"/api/server/reboot", "systemctl reboot\n"}}) {
        // Each round takes its own offset, since commands() would still hold the first route's
        // line in the second round.
        const std::size_t at = commandLog().size();
        auto r = post(route, "");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(commandLog().substr(at), command);
    }
}

// The files get known contents first and are read again at the end. A route that answers with a
// refusal but does its work anyway is caught that way.
TEST_F(AdminTest, ChangesNeedTheirPermission) {
    const std::string ntp = path("/etc/ntp.conf");
    WriteFile(ntp, "server 10.0.0.1");
    WriteFile(path("/home/nvserver/logo.png"), "logo");
    WriteFile(path("/home/nvserver/firmware/update.swu"), "package");
    db::Collection apps("app");
    ASSERT_TRUE(apps.DeleteMany(db::D{}));

    // The clerk holds three permissions, none of which is "system", so the refusals come from the
    // missing one and not from an empty list.
    const std::string clerk = userWith("clerk", {"firmware", "media", "user"});
    // The second logo is 3 MiB, above the 1 MiB limit. It has to get the permission answer and not
    // the size message, so the permission is settled first.
    const struct {
        const char* target;
        std::string body;
        const char* type;
    } kChanges[] = {
        {"/api/server/school/name/update", R"({"name":"x"})", "application/json"},
        {"/api/server/school/logo/update", form("a.png", "new"), kFormType},
        {"/api/server/school/logo/update", form("large.png", pattern(3 << 20, 5)), kFormType},
        {"/api/server/restart", "", "application/json"},
        {"/api/server/reboot", "", "application/json"},
        {"/api/server/ntp/new", R"({"ntp":"10.0.0.9"})", "application/json"},
        {"/api/server/ntp/delete", R"({"ntp":"10.0.0.1"})", "application/json"},
    };
    for (const auto& c : kChanges) EXPECT_EQ(Api().Post(c.target, c.body, clerk, c.type).body, kDenied) << c.target;
    // Reading needs the token alone.
    for (const char* target : {"/api/server/time", "/api/server/state", "/api/server/info", "/api/server/ntp/list"})
        EXPECT_EQ(ParseJson(Api().Get(target, clerk).body).at("status"), 0) << target;

    // The reverse case: "system" opens the school name but not the firmware upload, so neither
    // permission implies the other.
    const std::string keeper = userWith("keeper", {"system"});
    EXPECT_EQ(upload("/api/firmware/upload", form("v.swu", "new"), keeper).body, kDenied);
    EXPECT_EQ(post("/api/server/school/name/update", R"({"name":"kept out"})", keeper).body, kOk);

    EXPECT_EQ(commands(), "");
    EXPECT_EQ(ReadFile(ntp), "server 10.0.0.1");
    EXPECT_EQ(ReadFile(path("/home/nvserver/logo.png")), "logo");
    EXPECT_EQ(ReadFile(path("/home/nvserver/firmware/update.swu")), "package");
    // Despite its wording, "kept out" is the name the keeper was allowed to store.
    EXPECT_EQ(apps.Find<common::json::Value>(db::D{})->front().at("school"), "kept out");
}

class NtpTest : public AdminTest {
protected:
    // The base SetUp runs first for the login and the log offset. The configuration is then
    // rewritten, so no test sees another's servers.
    void SetUp() override {
        AdminTest::SetUp();
        WriteFile(conf(), kFixture);
    }
    static std::string conf() { return path("/etc/ntp.conf"); }
    boost::json::value list() const { return ParseJson(Api().Get("/api/server/ntp/list", admin).body); }
    // Serializing escapes tabs, line breaks and quotes, so odd names reach the server as valid
    // JSON and are judged there as names.
    std::string add(const std::string& name) const {
        return post("/api/server/ntp/new", boost::json::serialize(boost::json::object{{"ntp", name}})).body;
    }
    std::string remove(const std::string& text) const {
        return post("/api/server/ntp/delete", boost::json::serialize(boost::json::object{{"ntp", text}})).body;
    }
    // The lines cover a pool, a repeated server, a server with an option, one commented out and an
    // end without a line break. The tests compare against this text exactly.
    static constexpr const char* kFixture =
        "driftfile /var/lib/ntp/ntp.drift\n"
        "pool 2.debian.pool.ntp.org iburst\n"
        "server 10.0.0.2\n"
        "# server 10.0.0.3\n"
        "server 10.0.0.2 prefer\n"
        "restrict default kod";
};

TEST_F(NtpTest, ListAddAndDelete) {
    // The repeated server is listed once, the commented one not at all, and the server comes
    // before the pool although the file has them the other way round.
    EXPECT_EQ(list(), boost::json::parse(R"({"status":0,"msg":"","data":["10.0.0.2","2.debian.pool.ntp.org"]})"));

    EXPECT_EQ(add("  10.0.0.1 \t"), kOk);
    // The name is trimmed, and the new line starts with a line break because the file ends without
    // one. Otherwise it would run on from "restrict default kod".
    EXPECT_EQ(ReadFile(conf()), std::string(kFixture) + "\nserver 10.0.0.1");
    EXPECT_EQ(commands(), "service ntp restart\n");
    EXPECT_EQ(add("10.0.0.1"), R"({"status":1,"msg":"ntp已存在"})");
    // A name that is blank after trimming is answered as a success but adds nothing, and the log
    // still shows a single restart.
    EXPECT_EQ(add("   "), kOk);
    EXPECT_EQ(commands(), "service ntp restart\n");

    EXPECT_EQ(remove("10.0.0"), kOk);
    EXPECT_EQ(ReadFile(conf()),
              "driftfile /var/lib/ntp/ntp.drift\npool 2.debian.pool.ntp.org iburst\n# server 10.0.0.3\n"
              "restrict default kod");
    EXPECT_EQ(commands(), "service ntp restart\nservice ntp restart\n");
    EXPECT_EQ(list().at("data"), boost::json::parse(R"(["2.debian.pool.ntp.org"])"));
}

TEST_F(NtpTest, RefusedNamesAndUnmatchedDeletesChangeNothing) {
    struct stat before{};
    ASSERT_EQ(::stat(conf().c_str(), &before), 0);
    for (const char* name : {"a b", "10.0.0.1\nserver evil.example", "x;reboot", "-bad.example", "a..b", "$(reboot)",
                             "host_name", "[::1]"})
        EXPECT_EQ(add(name), R"({"status":1,"msg":"ntp地址无效"})") << name;
    // An empty text is contained in any line, so a plain substring match would delete all servers.
    // Blank and unmatched texts succeed without touching the file.
    for (const char* text : {"10.9.9", "", "  "}) EXPECT_EQ(remove(text), kOk) << text;

    struct stat after{};
    ASSERT_EQ(::stat(conf().c_str(), &after), 0);
    // Replacing the file through a temporary one and a rename would give it a new inode even with
    // equal contents.
    EXPECT_EQ(after.st_ino, before.st_ino);  // not even rewritten
    EXPECT_EQ(ReadFile(conf()), kFixture);
    EXPECT_EQ(commands(), "");
    // Comes last because it does change the file. A bare IPv6 address is accepted, while the
    // bracketed form above is refused.
    EXPECT_EQ(add("2001:db8::7"), kOk);
}

TEST_F(NtpTest, ParallelAddsAreAllKept) {
    constexpr int kAdds = 12;
    std::vector<std::future<std::string>> replies;
    // launch::async gives each request its own thread. The default policy may defer them until
    // get(), which would run them one after another and test no overlap.
    for (int i = 0; i < kAdds; ++i)
        replies.push_back(
            std::async(std::launch::async, [this, i] { return add("ntp" + std::to_string(i) + ".school.lan"); }));
    for (auto& r : replies) EXPECT_EQ(r.get(), kOk);
    // The fixture lists 2 names, so 14 are expected. Two requests that read the same old file
    // would lose one of the added lines.
    EXPECT_EQ(list().at("data").as_array().size(), 2u + kAdds);
}

TEST_F(AdminTest, LogoOfOneMebibyteIsStoredAndServed) {
    const std::string logo = path("/home/nvserver/logo.png");
    // 1048576 is 1 << 20, the largest size allowed. The limit applies to the file and not to the
    // form, which is already longer because of its headers.
    const std::string exact = pattern(1048576, 1);
    EXPECT_EQ(upload("/api/server/school/logo/update", form("school.png", exact)).body, kOk);
    EXPECT_EQ(upload("/api/server/school/logo/update", form("big.png", exact + "x")).body,
              R"({"status":1,"msg":"图片大小不能超过1MB"})");
    auto served = Fetch(Api().Https(), {"GET", "/logo.png"});
    EXPECT_EQ(served.status, 200);
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of binary data.
    EXPECT_TRUE(served.body == exact);
    EXPECT_TRUE(ReadFile(logo) == exact);
    // A form larger than the route reads gets the same answer, its body dropped unread;
    // past what is dropped, the server refuses it before it is read.
    auto large = upload("/api/server/school/logo/update", form("photo.png", pattern(5 << 20, 3)));
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.body, R"({"status":1,"msg":"图片大小不能超过1MB"})");
    EXPECT_TRUE(ReadFile(logo) == exact);
    // The declared length is 64 MiB plus one byte and no body is given, so the 413 has to rest on
    // the header alone.
    auto huge = Fetch(Api().Https(), {"POST", "/api/server/school/logo/update",
                                      {{"Content-Type", kFormType}, {"token", admin}, {"Content-Length", "67108865"}}});
    EXPECT_EQ(huge.status, 413);
    for (const auto& e : fs::directory_iterator(path("/home/nvserver")))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(AdminTest, FirmwarePackageIsServedToTheDevices) {
    const std::string dir = path("/home/nvserver/firmware");
    WriteFile(dir + "/update.swu", "old package");
    const std::string refused = R"({"status":1,"msg":"请上传正确的升级包","data":""})";
    // The extension is matched by case and must come last in the name.
    for (const char* name : {"update.SWU", "update.swu.zip", "update"}) {
        auto r = upload("/api/firmware/upload", form(name, "x"));
        EXPECT_EQ(r.status, 406) << name;
        EXPECT_EQ(r.body, refused) << name;
    }
    // Only the closing delimiter, so the form is well formed but has no file. That has its own
    // message, apart from the one for a wrong name.
    auto none = upload("/api/firmware/upload", "--AdM1n--\r\n");
    EXPECT_EQ(none.status, 406);
    EXPECT_EQ(none.body, R"({"status":1,"msg":"http: no such file","data":""})");

    // Larger than a body held in memory may be; it is written as it arrives.
    const std::string package = pattern((64 << 20) + 4093, 7);
    auto r = upload("/api/firmware/upload", form("nv-1.6.0.swu", package), "", std::chrono::seconds(120));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":0,"msg":"","data":""})");
    // The package was sent as nv-1.6.0.swu but is fetched as update.swu: the stored name is fixed
    // and the old package is replaced.
    auto served = Fetch(Api().Server().Ports().firmware, {"GET", "/update.swu"}, false, std::chrono::seconds(60));
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(served.body == package) << served.body.size();

    // Without a valid login the body is dropped unread: the same refusal as any /api
    // route, and the package stays.
    for (const std::string& token : {std::string(), std::string("not-a-token")}) {
        auto anonymous = Fetch(Api().Https(), {"POST", "/api/firmware/upload",
                                               {{"Content-Type", kFormType}, {"token", token}},
                                               form("nv-1.6.2.swu", pattern(4 << 20, 3))});
        EXPECT_EQ(anonymous.status, 200);
        EXPECT_EQ(ParseJson(anonymous.body).at("msg"),
                  token.empty() ? "请求未携带token，无权限访问" : "that's not even a token");
    }
    EXPECT_TRUE(ReadFile(dir + "/update.swu") == package);

    // A cut upload leaves the package as it was, and nothing beside it.
    SendCut(Api().Https(), {"POST", "/api/firmware/upload", {{"Content-Type", kFormType}, {"token", admin}},
                            form("nv-1.6.1.swu", pattern(8 << 20, 9))},
            3 << 20);
    // The listing must have exactly one entry, so a partial file left by the cut upload would show
    // up here.
    auto after = Fetch(Api().Server().Ports().firmware, {"GET", "/"}, false);
    EXPECT_EQ(after.body, "<pre>\n<a href=\"update.swu\">update.swu</a>\n</pre>\n");
    EXPECT_TRUE(ReadFile(dir + "/update.swu") == package);
}

}  // namespace
}  // namespace nv::testsupport
