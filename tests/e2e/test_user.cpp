// The user routes through the built server: a real HTTPS client for the routes, pymongo
// for what is stored, SQLite standing in for the MS SQL source (its driver registered
// under the MS SQL driver's name) and a TDS listener that sees the server's logins.
#include "api_env.hpp"
#include "tds_fake.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace nv::testsupport {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using Clock = std::chrono::steady_clock;

// form() writes the same boundary into the body, so the two must change together.
constexpr const char* kFormType = "multipart/form-data; boundary=b0undary";
constexpr const char* kOk = R"({"status":0,"msg":"","data":null})";
// The administrator's fixed "_id", which the tests send to show that this account can be neither
// deleted nor changed by others.
constexpr const char* kAdminId = "626a06ddb7ba45336327e37e";
constexpr const char* kErrSyncSql = "同步SQL只能是一条SELECT或WITH查询";

std::string dbPort() { return std::to_string(SharedFerretDb().Port()); }
value peek(std::vector<std::string> args) { return RunPeek("user_peek.py", std::move(args)); }

// Every stored user, "_id" as hex.
array allUsers() { return peek({"users", dbPort()}).as_array(); }

// A missing key gives false, even when null is wanted, so an absent field and a null one stay
// apart. `doc` must be an object.
bool holds(const value& doc, const char* key, const value& want) {
    const value* got = doc.as_object().if_contains(key);
    return got && *got == want;
}

// The stored users but the administrator, each without its "_id", in stored order.
array storedUsers() {
    // The ids differ from run to run. Without them a stored user can be compared with a complete
    // literal document, which also shows up any extra field.
    array out;
    for (auto& u : allUsers()) {
        if (holds(u, "alias", "admin")) continue;
        u.as_object().erase("_id");
        out.push_back(u);
    }
    return out;
}
// The result points into `users`, so the array must live at least as long as the pointer is used.
// It is the first match, or nullptr.
const value* storedBy(const array& users, const char* key, const char* text) {
    for (const auto& u : users)
        if (holds(u, key, text)) return &u;
    return nullptr;
}

// A form with one file part. The routes read the field "file", and the other name is used to show
// what happens without it.
std::string form(const std::string& data, const std::string& field = "file") {
    return "--b0undary\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"users.csv\"\r\nContent-Type: text/csv\r\n\r\n" + data + "\r\n--b0undary--\r\n";
}

// Built in the order status, msg, data, so it can be compared with the raw text of a reply.
std::string failed(const std::string& msg) {
    return boost::json::serialize(object{{"status", 1}, {"msg", msg}, {"data", nullptr}});
}

// The helpers reach the server through the virtual server(), so a derived fixture can run them
// against one with another environment. SetUp clears the store and then logs in, so each test
// starts with a fresh administrator token.
class UserApiBase : public ::testing::Test {
protected:
    void SetUp() override {
        peek({"clear", dbPort()});
        token_ = server().Login("admin", kAdminPassword);
    }
    virtual ApiServer& server() { return Api(); }

    HttpReply call(const std::string& path, const std::string& body, const std::string& token,
                   const std::string& type = "application/json") {
        return server().Post("/api" + path, body, token, type);
    }
    // An empty token stands for the administrator's, so this and postText() cannot be used to send
    // a request without one.
    value post(const std::string& path, const std::string& body, const std::string& token = "") {
        auto reply = call(path, body, token.empty() ? token_ : token);
        EXPECT_EQ(reply.status, 200) << path;
        return ParseJson(reply.body);
    }
    // The untouched body, for checks on the exact text. post() parses it and expects HTTP 200 as
    // well.
    std::string postText(const std::string& path, const std::string& body, const std::string& token = "") {
        return call(path, body, token.empty() ? token_ : token).body;
    }
    std::string upload(const std::string& path, const std::string& data, const std::string& field = "file") {
        return call(path, form(data, field), token_, kFormType).body;
    }
    value get(const std::string& path) { return ParseJson(server().Get("/api" + path, token_).body); }
    std::string createUser(const std::string& json, const std::string& token = "") {
        return postText("/user/new", json, token);
    }
    // Reads the id from the store, because creating a user replies without it. An unknown alias
    // gives an empty string.
    std::string uidOf(const std::string& alias) {
        for (const auto& u : allUsers())
            if (holds(u, "alias", alias.c_str())) return std::string(u.at("_id").as_string());
        return "";
    }

    std::string token_;
};

class UserApi : public UserApiBase {};

TEST_F(UserApi, TypesDepartmentsAndAnEmptyList) {
    EXPECT_EQ(server().Get("/api/user/type/list", token_).body,
              R"({"status":0,"msg":"","data":{"1":"管理员","2":"教师","3":"学生","4":"访客"}})");
    EXPECT_EQ(server().Get("/api/user/department/list", token_).body, R"({"status":0,"msg":"","data":[""]})");
    // The administrator has just logged in and is still not counted.
    const std::string empty = R"({"status":0,"msg":"","data":{"count":0,"users":null}})";
    EXPECT_EQ(postText("/user/list", R"({"Page":1,"Limit":10})"), empty);
    // The keys are taken in lower case as well as with a capital, but a page given as a string is
    // refused.
    EXPECT_EQ(postText("/user/list", R"({"page":1,"limit":10,"search":{}})"), empty);
    EXPECT_EQ(ParseJson(postText("/user/list", R"({"Page":"1"})")).at("status"), 1);
}

TEST_F(UserApi, CreateListChangeAndDelete) {
    struct Refused {
        const char* body;
        const char* msg;
    };
    // Two aliases are reserved. The types run from 1 to 4, so 0 and 5 are the values just outside
    // on either side.
    const Refused kRefused[] = {
        {R"({"alias":"debugger","tid":2})", "invalid user alias"},
        {R"({"alias":"admin","tid":2})", "invalid user alias"},
        {R"({"alias":"x","tid":0})", "invalid user type"},
        {R"({"alias":"x","tid":5})", "invalid user type"},
    };
    for (const auto& r : kRefused) EXPECT_EQ(createUser(r.body), failed(r.msg)) << r.body;
    EXPECT_EQ(ParseJson(createUser("not json")).at("status"), 1);
    // None of the refused requests may have left a user behind.
    EXPECT_TRUE(storedUsers().empty());

    ASSERT_EQ(createUser(R"({"uname":"王老师","alias":"wang","pwd":"w-pass","tid":2,"phone":"1","ic":"77",)"
                         R"("dep":"语文组","permission":["user","media","root"],"group":[]})"),
              kOk);
    EXPECT_EQ(createUser(R"({"alias":"wang","tid":2})"), failed("user exist"));
    const array stored = storedUsers();
    ASSERT_EQ(stored.size(), 1u);
    // The password is stored as a salted hash, so the test can check just its scheme, not its
    // value.
    EXPECT_TRUE(stored[0].at("pwd").as_string().starts_with("$pbkdf2-sha256$")) << stored[0];
    // "root" was sent too, but it is no known permission and is dropped without an error.
    EXPECT_EQ(stored[0].at("permission"), (array{"user", "media"}));

    // The name is matched in part, "老" being the middle of "王老师". Both conditions have to hold.
    auto list = post("/user/list", R"({"Page":1,"Limit":10,"Search":{"dep":"语文组","uname":"老"}})");
    ASSERT_EQ(list.at("data").at("count"), 1) << list;
    const auto& wang = list.at("data").at("users").at(0);
    EXPECT_EQ(wang.at("uname"), "王老师");
    // Not even the hash may leave the server in a list.
    EXPECT_FALSE(wang.as_object().contains("pwd"));
    EXPECT_EQ(wang.at("all_group"), array{});
    EXPECT_EQ(wang.at("device"), array{});
    EXPECT_EQ(post("/user/list", R"({"Page":1,"Limit":10,"Search":{"alias":"zz"}})").at("data").at("count"), 0);
    EXPECT_EQ(get("/user/department/list").at("data"), (array{"", "语文组"}));

    const std::string uid = uidOf("wang");
    // The alias is fixed once the user exists, so an update has to repeat it unchanged.
    EXPECT_EQ(postText("/user/update", R"({"uid":")" + uid + R"(","alias":"wang2","tid":2})"), failed("can not modify"));
    EXPECT_EQ(postText("/user/update",
                       R"({"uid":")" + uid + R"(","alias":"wang","tid":3,"phone":"2","permission":["user"]})"),
              kOk);
    EXPECT_EQ(storedUsers()[0].at("phone"), "2");
    // The update did not send "uname", and the old one stays. The permissions that were sent
    // replace the old list as a whole.
    EXPECT_EQ(storedUsers()[0].at("uname"), "王老师");
    EXPECT_EQ(storedUsers()[0].at("permission"), array{"user"});

    // From here the user acts with its own token: it has to give its old password to set a new
    // one.
    const std::string own = server().Login("wang", "w-pass");
    EXPECT_EQ(postText("/user/password/update", R"({"OLD":"bad","PWD":"new-pass"})", own), failed("密码错误"));
    EXPECT_EQ(postText("/user/password/update", R"({"OLD":"w-pass","PWD":"new-pass"})", own), kOk);
    EXPECT_NO_THROW(server().Login("wang", "new-pass"));

    // One forbidden id refuses the whole request, so the other user named in it is still there. A
    // malformed id, as in the next request, is passed over.
    EXPECT_EQ(postText("/user/delete", R"({"Uids":[")" + uid + R"(",")" + kAdminId + R"("]})"), failed("不能删除admin用户"));
    EXPECT_EQ(storedUsers().size(), 1u);
    EXPECT_EQ(postText("/user/delete", R"({"Uids":[")" + uid + R"(","nonsense"]})"), kOk);
    EXPECT_TRUE(storedUsers().empty());
}

// The clerk may manage users but holds no other permission. Whatever it lacks itself it must not
// give to anyone, and it must not take over an account that has more.
TEST_F(UserApi, AUserHolderCannotRaiseRights) {
    ASSERT_EQ(createUser(R"({"uname":"c","alias":"clerk","pwd":"c-pass","tid":2,"permission":["user"]})"), kOk);
    ASSERT_EQ(createUser(R"({"uname":"o","alias":"other","pwd":"o-pass","tid":2,"permission":["media"]})"), kOk);
    const std::string clerk = server().Login("clerk", "c-pass");
    const std::string self = uidOf("clerk"), other = uidOf("other");
    // Taken with ids, hashes and the administrator, so the comparison after the attempts covers
    // every stored field.
    const auto before = peek({"users", dbPort()});

    struct Try {
        const char* path;
        std::string body;
        const char* msg;
    };
    // The updates ask for a permission, the manager type and a group the clerk does not have, then
    // for the password of a user who holds "media". New users are held to the same rule, and a
    // wrong old password is refused as for anyone.
    const Try kTries[] = {
        {"/user/update", R"({"uid":")" + std::string(kAdminId) + R"(","alias":"admin","uname":"x","tid":1,"pwd":"hacked"})",
         "不能修改admin用户"},
        {"/user/update", R"({"uid":")" + self + R"(","alias":"clerk","tid":2,"permission":["user","system"]})",
         "不能授予自己没有的权限"},
        {"/user/update", R"({"uid":")" + self + R"(","alias":"clerk","tid":1,"permission":["user"]})",
         "不能授予自己没有的权限"},
        {"/user/update", R"({"uid":")" + self + R"(","alias":"clerk","tid":2,"permission":["user"],"group":["g1"]})",
         "不能授予自己没有的权限"},
        {"/user/update", R"({"uid":")" + other + R"(","alias":"other","tid":2,"permission":["media"],"pwd":"mine"})",
         "不能授予自己没有的权限"},
        {"/user/new", R"({"alias":"mole","pwd":"m","tid":2,"permission":["system"]})", "不能授予自己没有的权限"},
        {"/user/new", R"({"alias":"boss","pwd":"b","tid":1,"permission":[]})", "不能授予自己没有的权限"},
        {"/user/new", R"({"alias":"admin","pwd":"b","tid":1})", "invalid user alias"},
        {"/user/delete", R"({"Uids":[")" + std::string(kAdminId) + R"("]})", "不能删除admin用户"},
        {"/user/password/update", R"({"OLD":"guess","PWD":"x"})", "密码错误"},
    };
    for (const auto& t : kTries) EXPECT_EQ(postText(t.path, t.body, clerk), failed(t.msg)) << t.body;
    EXPECT_EQ(peek({"users", dbPort()}), before);
    EXPECT_NO_THROW(server().Login("admin", kAdminPassword));
    // Logging in with the old password proves that the hash still fits it.
    EXPECT_NO_THROW(server().Login("other", "o-pass"));

    // What the clerk holds it may hand on, and take away what others hold.
    EXPECT_EQ(createUser(R"({"alias":"helper","pwd":"h","tid":2,"permission":["user"]})", clerk), kOk);
    // It may set the password of a user who holds nothing more than it does.
    EXPECT_EQ(postText("/user/update",
                       R"({"uid":")" + uidOf("helper") + R"(","alias":"helper","tid":2,"permission":["user"],"pwd":"set"})",
                       clerk),
              kOk);
    EXPECT_NO_THROW(server().Login("helper", "set"));
    // Taking "media" away is allowed although the clerk does not hold it: the rule limits what is
    // given, not what is removed.
    EXPECT_EQ(postText("/user/update", R"({"uid":")" + other + R"(","alias":"other","tid":3,"permission":[]})", clerk), kOk);
    EXPECT_EQ(storedBy(storedUsers(), "alias", "other")->at("permission"), array{});
}

TEST_F(UserApi, ImportTableStoresCardUsers) {
    // Six records follow the header, and empty lines do not count. Three have a card number that
    // is no 32-bit decimal number: "12x", an empty one, and 4294967296, which is one more than the
    // largest. Line ends are mixed, and the last line has none.
    const std::string table =
        "姓名,电话,工号,IC卡号,部门\r\n"
        "张三,18888888888,666666,888888,后勤部\r\n"
        "\r\n"
        "\" 李 四 \",\"199,999\",\"7\"\"77\",999999,\" 行政部\"\r\n"
        "  王五 , 1 ,n3,12x,d\r\n"
        "\n"
        "赵六,,n4,4294967296,d\n"
        "钱七,,n5,0042,\n"
        "孙八,,n6,,d";
    EXPECT_EQ(upload("/user/batch/new", table),
              R"({"status":0,"msg":"导入完成, 成功:3条, 无效:3条, 失败:0条","data":null})");
    const array stored = storedUsers();
    ASSERT_EQ(stored.size(), 3u);
    auto doc = [](const char* json) { return ParseJson(json); };
    EXPECT_EQ(*storedBy(stored, "ic", "888888"),
              doc(R"({"uname":"张三","tid":2,"phone":"18888888888","num":"666666","ic":"888888","dep":"后勤部",)"
                  R"("sync":false,"permission":null,"group":null})"));
    // Quoted fields keep their blanks and commas, and a doubled quote becomes a single one.
    EXPECT_EQ(*storedBy(stored, "ic", "999999"),
              doc(R"({"uname":" 李 四 ","tid":2,"phone":"199,999","num":"7\"77","ic":"999999","dep":" 行政部",)"
                  R"("sync":false,"permission":null,"group":null})"));
    // The card number is stored as text, so its leading zeros survive the check that it is a
    // number.
    EXPECT_EQ(*storedBy(stored, "ic", "0042"),
              doc(R"({"uname":"钱七","tid":2,"phone":"","num":"n5","ic":"0042","dep":"","sync":false,)"
                  R"("permission":null,"group":null})"));

    struct Bad {
        const char* name;
        std::string body;
        const char* type;
        std::string msg;
    };
    const Bad kBad[] = {
        {"a header of four fields", form("a,b,c,d\r\n1,2,3,4\r\n"), kFormType, "文件格式错误，请参考模板文件"},
        {"a record too short", form("h,h,h,h,h\n\n1,2,3,4,5\n1,2,3\n"), kFormType, "record on line 4: wrong number of fields"},
        {"a bare quote", form("h,h,h,h,h\n1,2\"x,3,4,5\n"), kFormType,
         "parse error on line 2, column 4: bare \" in non-quoted-field"},
        {"a quote left open", form("h,h,h,h,h\n\"1,2,3,4,5\n"), kFormType,
         "parse error on line 2, column 12: extraneous or missing \" in quoted-field"},
        {"another field", form("h,h,h,h,h\n1,2,3,4,5\n", "upload"), kFormType, "http: no such file"},
        {"not a form", "{}", "application/json", "request Content-Type isn't multipart/form-data"},
    };
    for (const auto& b : kBad) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(call("/user/batch/new", b.body, token_, b.type).body, failed(b.msg));
    }
    // The file with a short record also had a good one before it. That one is not stored either,
    // so a file is read to its end before users are created.
    EXPECT_EQ(storedUsers(), stored);
}

// A CSV upload is written to disk as it comes, so a list larger than a JSON body is taken.
TEST_F(UserApi, AJobNumberListOverAMegabyteIsTaken) {
    std::string csv = "姓名,工号\n";
    int rows = 0;
    // Adds rows until the text reaches 1.5 MiB. The header is 14 bytes and each row 10, which
    // makes 157285 rows, with T257284 as the last number. No number repeats, so the stored count
    // must equal the row count.
    for (; csv.size() < 1536 * 1024; ++rows) csv += "x,T" + std::to_string(100000 + rows) + "\n";
    EXPECT_EQ(upload("/trdpart/sync/upload", csv), kOk);
    const auto numbers = peek({"sync", dbPort()}).at("numbers").as_array();
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(rows));
    EXPECT_EQ(numbers.back().as_string(), "T" + std::to_string(100000 + rows - 1));
}

TEST_F(UserApi, TheTemplateIsTheFileAsIs) {
    auto reply = server().Get("/api/user/template", token_);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("content-type"), "text/plain");
    EXPECT_EQ(reply.Header("content-disposition"), "attachment; filename=template.csv");
    // Written as bytes to fix the encoding: UTF-8 without a byte order mark, CRLF between the
    // lines and none after the last.
    EXPECT_EQ(reply.body,
              "\xe5\xa7\x93\xe5\x90\x8d,\xe7\x94\xb5\xe8\xaf\x9d,\xe5\xb7\xa5\xe5\x8f\xb7,IC\xe5\x8d\xa1\xe5\x8f\xb7,"
              "\xe9\x83\xa8\xe9\x97\xa8\r\n"
              "\xe5\xbc\xa0\xe4\xb8\x89,18888888888,666666,888888,\xe5\x90\x8e\xe5\x8b\xa4\xe9\x83\xa8\r\n"
              "\xe6\x9d\x8e\xe5\x9b\x9b,19999999999,777777,999999,\xe8\xa1\x8c\xe6\x94\xbf\xe9\x83\xa8");
}

// The phone number logs the cloud in as its user: another's is guarded like a password.
TEST_F(UserApi, AManagersPhoneTakesAManagersRights) {
    ASSERT_EQ(createUser(R"({"uname":"b","alias":"boss","pwd":"b-pass","tid":1,"phone":"138","permission":["user"]})"), kOk);
    ASSERT_EQ(createUser(R"({"uname":"c","alias":"clerk","pwd":"c-pass","tid":2,"permission":["user"]})"), kOk);
    ASSERT_EQ(createUser(R"({"uname":"t","alias":"tina","pwd":"t-pass","tid":2,"phone":"137","permission":["user"]})"), kOk);
    // A user from the card system: no alias and no password, so it is found by name below.
    ASSERT_EQ(createUser(R"({"uname":"卡老师","tid":2,"phone":"136"})"), kOk);
    const std::string clerk = server().Login("clerk", "c-pass");
    const std::string boss = uidOf("boss"), tina = uidOf("tina");
    const std::string card(storedBy(allUsers(), "uname", "卡老师")->at("_id").as_string());
    const auto before = peek({"users", dbPort()});

    // Emptying the manager's number counts as a change just like setting another one.
    for (const std::string phone : {"139", ""})
        EXPECT_EQ(postText("/user/update",
                           R"({"uid":")" + boss + R"(","alias":"boss","tid":1,"phone":")" + phone + R"(","permission":["user"]})",
                           clerk),
                  failed("不能授予自己没有的权限"))
            << phone;
    EXPECT_EQ(peek({"users", dbPort()}), before);
    // Left as it was, the manager's phone is no change.
    EXPECT_EQ(postText("/user/update",
                       R"({"uid":")" + boss + R"(","alias":"boss","tid":1,"phone":"138","uname":"老板","permission":["user"]})",
                       clerk),
              kOk);

    // Tina has no more rights than the clerk, so her number may be changed.
    EXPECT_EQ(postText("/user/update",
                       R"({"uid":")" + tina + R"(","alias":"tina","tid":2,"phone":"135","permission":["user"]})", clerk),
              kOk);
    // The card user has no alias, and the update may leave it out.
    EXPECT_EQ(postText("/user/update", R"({"uid":")" + card + R"(","uname":"卡老师","tid":2,"phone":"134"})", clerk), kOk);
    const array users = storedUsers();
    EXPECT_EQ(storedBy(users, "alias", "boss")->at("phone"), "138");
    EXPECT_EQ(storedBy(users, "alias", "tina")->at("phone"), "135");
    EXPECT_EQ(storedBy(users, "uname", "卡老师")->at("phone"), "134");
}

TEST_F(UserApi, JobNumbersAndSyncSettings) {
    EXPECT_EQ(upload("/trdpart/sync/upload", "姓名,工号\n张三,T1\n李四,T2\n张三,T1\n"), kOk);
    auto numbers = peek({"sync", dbPort()}).at("numbers").as_array();
    // The repeated T1 is kept once, and the numbers stay in the order of the file.
    EXPECT_EQ(numbers, (array{"T1", "T2"}));
    EXPECT_EQ(upload("/trdpart/sync/upload", "a,b,c\n1,2,3\n"), failed("文件格式错误,请参考模板文件"));
    // A refused file leaves the numbers of the one before in place.
    EXPECT_EQ(peek({"sync", dbPort()}).at("numbers"), numbers);

    // Eight o'clock is given twice and out of order. The reply below shows the times sorted and
    // each one once.
    const std::string settings = R"({"database":{"type":"mssql","host":"db.school","port":1433,"user":"sa",)"
                                 R"("password":"pw-秘密","instance":"school","sql":"SELECT a,b,c,d,e FROM t"},)"
                                 R"("filter":true,"encrypt":true,"time":["08:00:00","07:00:00","08:00:00"]})";
    EXPECT_EQ(postText("/trdpart/sync/info", settings), kOk);
    EXPECT_EQ(server().Get("/api/trdpart/sync/info", token_).body,
              R"({"status":0,"msg":"","data":{"database":{"type":"mssql","host":"db.school","port":1433,"user":"sa",)"
              R"("password":"","instance":"school","sql":"SELECT a,b,c,d,e FROM t"},"filter":true,"encrypt":true,)"
              R"("time":["07:00:00","08:00:00"]}})");
    const value stored = peek({"sync", dbPort()});
    const std::string sealed(stored.at("database").at("password").as_string());
    EXPECT_TRUE(sealed.starts_with("enc:v1:")) << sealed;
    // Searches the whole stored document, so the password may not turn up in any other field
    // either.
    EXPECT_EQ(boost::json::serialize(stored).find("pw-"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((server().Server().Root() + "/home/nvserver/sync.key").c_str(), &st), 0);
    // The mask removes the file type bits. Only the owner may read or write the key that the
    // stored password is sealed with.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // In turn: a second statement after the query, another host without the password being entered
    // again, a password that tries to close its value and add a keyword, and a type in the wrong
    // case.
    const std::string refusedSettings[][2] = {
        {R"({"database":{"type":"mssql","host":"db.school","port":1433,"user":"sa","instance":"school",)"
         R"("sql":"SELECT a,b,c,d,e FROM t; DELETE FROM t"}})",
         kErrSyncSql},
        {R"({"database":{"type":"mssql","host":"evil.example","port":1433,"user":"sa","instance":"school",)"
         R"("sql":"SELECT 1"}})",
         "修改数据库地址、端口、用户或库名时须重新输入密码"},
        {R"({"database":{"type":"mssql","host":"db.school","port":1433,"user":"sa","password":"x};Driver=y",)"
         R"("instance":"school","sql":"SELECT 1"}})",
         "数据库连接参数含有不支持的字符"},
        {R"({"database":{"type":"MSSQL"}})", "数据库类型支持: mssql,mysql,oracle"},
    };
    for (const auto& [body, msg] : refusedSettings) EXPECT_EQ(postText("/trdpart/sync/info", body), failed(msg)) << body;
    EXPECT_EQ(ParseJson(postText("/trdpart/sync/info", "{bad")).at("status"), 1);
    // Neither the refused settings nor the broken body changed anything, including the sealed
    // password.
    EXPECT_EQ(peek({"sync", dbPort()}), stored);
}

TEST_F(UserApi, TheSourceSeesTheLoginAsEntered) {
    TdsFake source;
    // Each value holds characters with a meaning in a connection string, such as braces, a
    // semicolon or an equals sign, along with letters outside ASCII.
    const object database{{"type", "mssql"}, {"host", "127.0.0.1"}, {"port", source.Port()}, {"user", "张老师"},
                          {"password", "密码}}x{=y"}, {"instance", "学校 数据;{a=b"}, {"sql", "SELECT a,b,c,d,e FROM t"}};
    ASSERT_EQ(postText("/trdpart/sync/info", boost::json::serialize(object{{"database", database}})), kOk);
    // The run itself is expected to fail. What counts is the login the listener received, which
    // must hold the values exactly as they were entered.
    EXPECT_EQ(post("/trdpart/sync/user", "").at("status"), 1);
    auto login = source.NextLogin();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->user, "张老师");
    EXPECT_EQ(login->password, "密码}}x{=y");
    EXPECT_EQ(login->database, "学校 数据;{a=b");
}

// Each field set to a value that would add a keyword of its own to the connection text:
// refused at the save with the stored settings left as they were, or taken as a plain
// value that reaches the source's login as entered. No other driver is ever loaded.
TEST_F(UserApi, NoSyncSettingAddsAKeyword) {
    TdsFake source;
    const std::string sql = "SELECT a,b,c,d,e FROM t";
    auto settings = [&](const object& database) { return boost::json::serialize(object{{"database", database}}); };
    const object plain{{"type", "mssql"}, {"host", "127.0.0.1"}, {"port", source.Port()}, {"user", "sa"},
                       {"password", "pw"}, {"instance", "school"}, {"sql", sql}};
    // A valid save first, so the first refusal already has stored settings to leave alone.
    ASSERT_EQ(postText("/trdpart/sync/info", settings(plain)), kOk);
    int refused = 0, taken = 0;
    // Three keywords behind seven beginnings in four fields make 84 saves. The beginnings try to
    // end a braced or a plain value in different ways.
    for (const std::string payload : {"Driver={/nonexistent/probe.so}", "SAVEFILE=/tmp/nv-probe.dsn", "FILEDSN=/tmp/nv-probe.dsn"})
        for (const char* before : {"x}", "x}}", "x{", "x;", "x=", "x};", "{x}"}) {
            const std::string hostile = before + payload;
            for (const char* field : {"host", "user", "password", "instance"}) {
                SCOPED_TRACE(std::string(field) + " = " + hostile);
                // Starts from the valid settings each time, so one field alone is hostile. The
                // password is always sent, so a changed host is not refused for lack of it.
                object database = plain;
                database[field] = hostile;
                // Read right before the save, because a value taken in an earlier round has become
                // the stored one.
                const std::string stored = server().Get("/api/trdpart/sync/info", token_).body;
                const std::string saved = postText("/trdpart/sync/info", settings(database));
                if (saved != kOk) {
                    EXPECT_EQ(saved, failed("数据库连接参数含有不支持的字符"));
                    EXPECT_EQ(server().Get("/api/trdpart/sync/info", token_).body, stored);
                    ++refused;
                    continue;
                }
                ++taken;
                const value run = post("/trdpart/sync/user", "");
                EXPECT_EQ(run.at("status"), 1);
                // This is the driver manager's message when it cannot load a driver. It would
                // appear if the made-up Driver path had been used.
                EXPECT_EQ(boost::json::serialize(run).find("Can't open lib"), std::string::npos) << run;
                if (std::string_view(field) == "host") continue;  // no such host: no login
                auto login = source.NextLogin();
                ASSERT_TRUE(login);
                // All three values are compared, since a value that breaks out of its field could
                // change one of the others.
                EXPECT_EQ(login->user, database.at("user").as_string());
                EXPECT_EQ(login->password, database.at("password").as_string());
                EXPECT_EQ(login->database, database.at("instance").as_string());
            }
        }
    // Both outcomes must have occurred. Otherwise the loop would have passed without ever running
    // one of its two branches.
    EXPECT_GT(refused, 0);
    EXPECT_GT(taken, 0);
}

TEST_F(UserApi, ASourceThatNeverAnswersStillGetsAReply) {
    TdsFake silent(TdsFake::Mode::Silent);
    const object database{{"type", "mssql"}, {"host", "127.0.0.1"}, {"port", silent.Port()}, {"user", "sa"},
                          {"password", "pw"}, {"instance", "school"}, {"sql", "SELECT a,b,c,d,e FROM t"}};
    ASSERT_EQ(postText("/trdpart/sync/info", boost::json::serialize(object{{"database", database}})), kOk);
    const auto start = Clock::now();
    // The client waits 30 seconds, longer than the 20 allowed below, so a slow reply fails the
    // time check and not the request.
    auto reply = Fetch(server().Https(), {"POST", "/api/trdpart/sync/user", {{"token", token_}}}, true,
                       std::chrono::seconds(30));
    EXPECT_EQ(ParseJson(reply.body).at("status"), 1) << reply.body;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    // A single connection: the server does not try again after the first one got no answer.
    EXPECT_EQ(silent.Connections(), 1);
}

// A server whose ODBC driver manager finds SQLite's driver under the MS SQL driver's
// name, in UTC so the test can name the time of day it sees.
struct SqliteSetup {
    TempDir odbc;
    SqliteSetup() {
        // The section name is the driver the server asks for, and the path is the library that is
        // loaded in its place.
        WriteFile(odbc.Path() + "/odbcinst.ini", "[FreeTDS]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n");
    }
};
SqliteSetup& Sqlite() {
    static SqliteSetup setup;
    return setup;
}
ApiServer& SqliteApi() {
    // ODBCSYSINI names the directory where unixODBC looks for odbcinst.ini. Calling Sqlite() here
    // also makes sure the directory is built before the server and removed after it.
    static ApiServer api({"ODBCSYSINI=" + Sqlite().odbc.Path(), "TZ=UTC"});
    return api;
}

class SqliteSync : public UserApiBase {
protected:
    static void SetUpTestSuite() { SqliteApi(); }
    ApiServer& server() override { return SqliteApi(); }

    // SQLite takes the database name as a file path, so "instance" carries the path of the source
    // file. Without a time the key is left out.
    std::string settings(const std::string& sql, bool filter = false, const std::string& time = "") {
        object database{{"type", "mssql"}, {"host", "127.0.0.1"}, {"port", 1433}, {"user", "sa"}, {"password", "pw"},
                        {"instance", source_}, {"sql", sql}};
        object info{{"database", database}, {"filter", filter}};
        if (!time.empty()) info["time"] = array{value(time)};
        return boost::json::serialize(info);
    }
    value sync() { return post("/trdpart/sync/user", ""); }
    // The synced users' ids, sorted.
    std::vector<std::string> syncedIds() {
        std::vector<std::string> ids;
        for (const auto& u : allUsers())
            if (holds(u, "sync", true)) ids.emplace_back(u.at("_id").as_string());
        // Sorted, so the ids of two runs can be compared whatever the stored order.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Must be declared before source_, whose initial value uses its path.
    TempDir dir_;
    std::string source_ = dir_.Path() + "/users.db";
};

// The server reads the five columns by position, so their order matters. Index 4 is the phone, as
// the message about a NULL shows.
constexpr const char* kQuery = "SELECT name, ic, num, dep, phone FROM u ORDER BY seq";

TEST_F(SqliteSync, ThousandsOfRowsTheFilterTheScheduleAndBadRows) {
    ASSERT_EQ(peek({"source", source_, "3000"}), 3000);
    peek({"source-add", source_, R"(["坏卡","12x","B01","d","p"])"});
    ASSERT_EQ(postText("/trdpart/sync/info", settings(kQuery)), kOk);

    // The run reports the bad card number, yet all 3000 good rows are stored: such a row is left
    // out and does not stop the others.
    EXPECT_EQ(sync(), ParseJson(failed("`12x`不是一个有效的IC卡号")));
    array stored = storedUsers();
    EXPECT_EQ(stored.size(), 3000u);
    EXPECT_EQ(*storedBy(stored, "num", "S0042"),
              ParseJson(R"({"uname":"学生0042","tid":2,"phone":"13900000042","num":"S0042","ic":"100042",)"
                        R"("dep":"班级12","sync":true,"permission":null,"group":null})"));

    // Only the listed job numbers.
    ASSERT_EQ(upload("/trdpart/sync/upload", "姓名,工号\na,S0007\nb,S2999\n"), kOk);
    ASSERT_EQ(postText("/trdpart/sync/info", settings(kQuery, true)), kOk);
    // Only the two listed numbers remain of the 3000 users. The bad row is still in the source,
    // but its number B01 is not on the list, so the run reports no error.
    EXPECT_EQ(sync(), ParseJson(kOk));
    stored = storedUsers();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(storedBy(stored, "num", "S0007") && storedBy(stored, "num", "S2999"));

    // At a configured time the schedule runs by itself: everyone is back.
    // Once the schedule ticks: it starts 5 s after the server.
    ASSERT_TRUE(SqliteApi().Server().WaitForLog("sync schedule runs", std::chrono::seconds(30)));
    // Three seconds ahead, so the settings are saved before the time comes. It is formed in UTC,
    // the zone this server was started in.
    const std::time_t at = std::time(nullptr) + 3;
    std::tm tm{};
    gmtime_r(&at, &tm);
    // Eight characters for the time and one for the terminating zero.
    char time[9];
    std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    ASSERT_EQ(postText("/trdpart/sync/info", settings(kQuery, false, time)), kOk);
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until && syncedIds().size() != 3000) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(syncedIds().size(), 3000u);

    // A row with a NULL ends the run before anything changes.
    const auto ids = syncedIds();
    peek({"source-add", source_, R"(["空","1","N01","d",null])"});
    // Unlike a bad card number, a value that cannot be read fails the run as a whole. Equal ids
    // show that the users were not even removed and created again.
    EXPECT_EQ(sync(), ParseJson(failed("sql: Scan error on column index 4, name \"phone\": converting NULL to string "
                                       "is unsupported")));
    EXPECT_EQ(syncedIds(), ids);
}

TEST_F(SqliteSync, UnsafeQueriesAreRefusedAtSaveAndAtRun) {
    ASSERT_EQ(peek({"source", source_, "10"}), 10);
    ASSERT_EQ(postText("/trdpart/sync/info", settings(kQuery)), kOk);
    const value stored = peek({"sync", dbPort()});
    // A statement that is no query, a second one after a semicolon, and one simply appended
    // without a separator.
    for (const char* sql : {"DELETE FROM u", "SELECT name, ic, num, dep, phone FROM u; DELETE FROM u",
                            "SELECT name, ic, num, dep, phone FROM u DROP TABLE u"}) {
        EXPECT_EQ(postText("/trdpart/sync/info", settings(sql)), failed(kErrSyncSql)) << sql;
        EXPECT_EQ(peek({"sync", dbPort()}), stored);
    }
    // Written into the store some other way, it still never runs.
    peek({"set-sync", dbPort(), R"({"database.sql":"DELETE FROM u"})"});
    // The stored text is checked again before each run, so a query that never passed the save is
    // refused with the same message.
    EXPECT_EQ(sync(), ParseJson(failed(kErrSyncSql)));
    // All ten source rows are still there, and no user was synced.
    EXPECT_EQ(peek({"source-count", source_}), 10);
    EXPECT_TRUE(syncedIds().empty());
}

}  // namespace
}  // namespace nv::testsupport
