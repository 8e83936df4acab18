// The user sync: its settings, and runs against an SQLite database that the driver
// manager finds under the MS SQL driver's name, so a run takes the server's own path.
#include "common/db/mssql.hpp"
#include "fixture.hpp"
#include "system/user/secret.hpp"
#include "system/user/sqlcheck.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

namespace nv::system::user::testing {
namespace {

// Drives whole sync runs through gUserSrv(): setSyncInfo checks and stores the settings, syncUser
// reads them back, queries the source and replaces the users marked as synced, and the tests then
// look at the user collection. SqliteSource registers SQLite's ODBC driver under the name FreeTDS
// and makes a file with the table u. SyncTest puts the path of that file into the Instance
// setting, so a run opens it as its database. The service also keeps some settings and the tag in
// memory, and these are read under its lock. The last test seals and opens passwords without a
// run.
constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
// The run reads the columns by position, in the order name, card number, job number, department,
// phone; seq only fixes the order of the rows.
constexpr const char* kQuery = "SELECT name, ic, num, dep, phone FROM u ORDER BY seq";

// A text as an SQLite expression in ASCII, which is all the driver manager hands SQLite's
// driver whole.
std::string sqlText(std::string_view utf8) {
    std::string hex;
    // The unsigned type matters: a negative char would be formatted with a minus sign. "A" gives
    // CAST(X'41' AS TEXT), and a quote in the text needs no escaping.
    for (unsigned char c : utf8) hex += fmt::format("{:02X}", c);
    return "CAST(X'" + hex + "' AS TEXT)";
}

// The MS SQL source: an SQLite file with the table u.
class SqliteSource {
public:
    SqliteSource() {
        // A static initialised by a lambda registers the driver once per process, however many
        // sources the tests make.
        static const bool registered = [] {
            // Static as well, because ODBCSYSINI goes on pointing at this directory after the
            // first source is gone.
            static testsupport::TempDir dir;
            testsupport::WriteFile(dir.Path() + "/odbcinst.ini", std::string("[FreeTDS]\nDriver=") + kSqliteDriver + "\n");
            // The variable has to be set before the first connection, when the driver manager
            // looks for its driver list; the 1 replaces a value set outside.
            return setenv("ODBCSYSINI", dir.Path().c_str(), 1) == 0;
        }();
        EXPECT_TRUE(registered);
        // Each source has a directory of its own, so the table cannot exist yet.
        Exec("CREATE TABLE u (name TEXT, ic TEXT, num TEXT, dep TEXT, phone TEXT, seq INTEGER)");
    }
    std::string Path() const { return dir_.Path() + "/users.db"; }
    // Opens the file by the driver's path, not its registered name, and closes the connection on
    // return, so none of its connections is open while a sync runs.
    void Exec(const std::string& sql) {
        auto conn = common::db::OpenSql({{"Driver", kSqliteDriver}, {"Database", Path()}});
        ASSERT_TRUE(conn) << conn.error().msg;
        auto done = conn->Query(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().msg;
    }
    // A null phone is stored as SQL NULL and "" as an empty text; a run accepts the second and
    // fails on the first.
    void Row(int seq, std::string_view name, std::string_view ic, std::string_view num, std::string_view dep,
             const char* phone) {
        Exec(fmt::format("INSERT INTO u VALUES ({}, {}, {}, {}, {}, {})", sqlText(name), sqlText(ic), sqlText(num),
                         sqlText(dep), phone ? sqlText(phone) : "NULL", seq));
    }
    std::int64_t Rows() {
        auto conn = common::db::OpenSql({{"Driver", kSqliteDriver}, {"Database", Path()}});
        auto rows = conn->Query("SELECT count(*) FROM u");
        EXPECT_TRUE(rows && *rows->Next());
        return std::stoll(rows->Texts(1)->front());
    }

private:
    testsupport::TempDir dir_;
};

// Success becomes an empty text, so one comparison checks both the outcome and the message.
std::string errorOf(const Status& st) { return st ? "" : st.error().msg; }

class SyncTest : public UserTest {
protected:
    // Valid settings for the source of this test; the tests change single fields of the copy they
    // get. The default password goes beyond ASCII, so sealing has to work on UTF-8 bytes.
    mSyncInfo Settings(const std::string& password = "pw-秘密") {
        mSyncInfo info;
        info.DatabaseInfo = {"mssql", "127.0.0.1", 1433, "sa", password, source_.Path(), kQuery};
        return info;
    }
    // The whole document as JSON, so that a change in any field shows in a comparison.
    static std::string StoredSettings() {
        auto doc = db::Collection(kSyncCollection).FindOne<db::json::Value>(db::D{{"_id", 0}});
        return doc ? db::json::Write(*doc) : "none";
    }
    // The synced users as "name|ic|num|dep|phone", in any order.
    static std::multiset<std::string> Synced() {
        // A multiset keeps duplicates, so a user stored twice would be noticed.
        std::multiset<std::string> out;
        const auto users = db::Collection(kUserCollection).Find<mUser>(db::D{{"sync", true}});
        EXPECT_TRUE(users);
        for (const auto& u : users.value_or(std::vector<mUser>{}))
            out.insert(u.Uname + "|" + u.IC + "|" + u.Num + "|" + u.Dep + "|" + u.Phone);
        return out;
    }
    // Row 3 has a card number that is not a number. "+42" and "-7" are valid with their signs, and
    // the spaces around the last name must survive the run.
    void SeedSource() {
        source_.Row(1, "张三", "3001", "T01", "语文组", "13800000001");
        source_.Row(2, "Li Si", "+42", "T02", "", "13800000002");
        source_.Row(3, "Bad", "12x", "T03", "d", "");
        source_.Row(4, " 王五 ", "-7", "T04", "数学组", "");
    }
    SqliteSource source_;
};

// What a run over the seeded rows leaves: row 3 is missing, and the card numbers are kept as
// written, "+42" with its sign.
const std::multiset<std::string> kSeeded{"张三|3001|T01|语文组|13800000001", "Li Si|+42|T02||13800000002",
                                         " 王五 |-7|T04|数学组|"};

TEST_F(SyncTest, WithoutSettingsNothingRuns) {
    // A run needs stored settings and fails without them, while reading the settings succeeds and
    // gives the defaults.
    EXPECT_EQ(errorOf(gUserSrv()->syncUser()), "同步配置未设置");
    EXPECT_EQ(db::json::Marshal(ClientSyncInfo(*dbGetSyncInfo())),
              R"({"database":{"type":"","host":"","port":0,"user":"","password":"","instance":"","sql":""},)"
              R"("filter":false,"encrypt":false,"time":null})");
}

TEST_F(SyncTest, SettingsAreSortedAndThePasswordSealed) {
    mSyncInfo info = Settings();
    info.Encrypt = true;
    // The times are sorted as text and lose duplicates: four go in and three remain, with
    // "7:00:00" last because '7' comes after '0'.
    info.Time = std::vector<std::string>{"08:00:00", "07:30:00", "08:00:00", "7:00:00"};
    ASSERT_TRUE(gUserSrv()->setSyncInfo(info));
    auto stored = dbGetSyncDoc();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Time, (std::vector<std::string>{"07:30:00", "08:00:00", "7:00:00"}));
    {
        // The values in memory have to follow the stored ones. The block frees the lock before the
        // service is called again.
        std::scoped_lock lk(gUserSrv()->lock);
        EXPECT_TRUE(gUserSrv()->encrypt);
        EXPECT_EQ(gUserSrv()->syncTime, (std::set<std::string>{"07:30:00", "08:00:00", "7:00:00"}));
    }
    const std::string sealed = stored->DatabaseInfo.Password;
    EXPECT_TRUE(sealed.starts_with(kSealedPrefix)) << sealed;
    // Looks for the ASCII start of the password in the whole document, not just in its own field.
    EXPECT_EQ(StoredSettings().find("pw-"), std::string::npos) << StoredSettings();
    EXPECT_EQ(openSyncPassword(sealed), "pw-秘密");
    struct stat st {};
    ASSERT_EQ(::stat(common::paths::HomeFile("sync.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // An empty password keeps the sealed one while the server stays the same.
    info.DatabaseInfo.Password.clear();
    // The query is not one of the fields that identify the server, so it may change without the
    // password being entered again.
    info.DatabaseInfo.Sql = "SELECT name, ic, num, dep, phone FROM u";
    ASSERT_TRUE(gUserSrv()->setSyncInfo(info));
    // Sealing takes a fresh nonce each time, so an equal text proves that the stored one was
    // carried over and not sealed anew.
    EXPECT_EQ(dbGetSyncDoc()->DatabaseInfo.Password, sealed);
}

TEST_F(SyncTest, RefusedSettingsStoreNothing) {
    ASSERT_TRUE(gUserSrv()->setSyncInfo(Settings()));
    const std::string before = StoredSettings();
    struct Case {
        const char* name;
        std::function<void(mSyncInfo&)> change;
        const char* err;
    };
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside "h\0x"; as a plain C string it would end after "h". In a
    // connection string a closing brace ends a braced value, so the rest of "a};Driver=x" would be
    // read as another attribute. The last four cases stop a kept password from being used with a
    // server, user or database it was not entered for.
    const Case kCases[] = {
        {"type in capitals", [](mSyncInfo& i) { i.DatabaseInfo.Type = "MSSQL"; }, "数据库类型支持: mssql,mysql,oracle"},
        {"a second statement", [](mSyncInfo& i) { i.DatabaseInfo.Sql = "SELECT 1; DROP TABLE u"; }, kErrSyncSql},
        {"a writing query", [](mSyncInfo& i) { i.DatabaseInfo.Sql = "DELETE FROM u"; }, kErrSyncSql},
        {"a password that ends its value", [](mSyncInfo& i) { i.DatabaseInfo.Password = "a};Driver=x"; },
         "数据库连接参数含有不支持的字符"},
        {"a NUL in the host", [](mSyncInfo& i) { i.DatabaseInfo.Host = "h\0x"s; }, "数据库连接参数含有不支持的字符"},
        {"a user that ends its value", [](mSyncInfo& i) { i.DatabaseInfo.User = "sa};"; }, "数据库连接参数含有不支持的字符"},
        {"another host, no password",
         [](mSyncInfo& i) { i.DatabaseInfo.Host = "evil.example", i.DatabaseInfo.Password.clear(); },
         "修改数据库地址、端口、用户或库名时须重新输入密码"},
        {"another port, no password", [](mSyncInfo& i) { i.DatabaseInfo.Port = 1434, i.DatabaseInfo.Password.clear(); },
         "修改数据库地址、端口、用户或库名时须重新输入密码"},
        {"another user, no password", [](mSyncInfo& i) { i.DatabaseInfo.User = "other", i.DatabaseInfo.Password.clear(); },
         "修改数据库地址、端口、用户或库名时须重新输入密码"},
        {"another database, no password",
         [](mSyncInfo& i) { i.DatabaseInfo.Instance = "master", i.DatabaseInfo.Password.clear(); },
         "修改数据库地址、端口、用户或库名时须重新输入密码"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        mSyncInfo info = Settings();
        c.change(info);
        EXPECT_EQ(errorOf(gUserSrv()->setSyncInfo(info)), c.err);
        // Even storing the same settings again would show here, as the password would be sealed
        // with another nonce.
        EXPECT_EQ(StoredSettings(), before);
    }
    // With a password given again, the server may change.
    mSyncInfo moved = Settings("again");
    moved.DatabaseInfo.Host = "other.example";
    EXPECT_TRUE(gUserSrv()->setSyncInfo(moved));
}

TEST_F(SyncTest, OnlyMssqlRuns) {
    mSyncInfo info = Settings();
    // "mysql" is accepted when the settings are saved and refused when the run starts.
    info.DatabaseInfo.Type = "mysql";
    ASSERT_TRUE(gUserSrv()->setSyncInfo(info));
    EXPECT_EQ(errorOf(gUserSrv()->syncUser()), "当前仅支持mssql数据库,如要支持mysql数据库,请联系管理员");
}

TEST_F(SyncTest, ARunReplacesTheSyncedUsers) {
    SeedSource();
    // Two users that are not in the source: "old" is marked as synced and has to go, "keep" is not
    // and has to stay.
    Insert(R"({"uname":"old","tid":2,"phone":"","ic":"1","dep":"","sync":true})");
    Insert(R"({"uname":"keep","alias":"keep","tid":2,"phone":"","ic":"2","dep":"","sync":false})");
    ASSERT_TRUE(gUserSrv()->setSyncInfo(Settings()));
    // Takes away lists queued by the setup without waiting, so the one received below comes from
    // the run.
    while (NextUserSet(std::chrono::milliseconds(0))) {
    }

    // The bad card number is reported, but it costs only its own row; the three others are stored.
    EXPECT_EQ(errorOf(gUserSrv()->syncUser()), "`12x`不是一个有效的IC卡号");
    EXPECT_EQ(Synced(), kSeeded);
    EXPECT_EQ(db::Collection(kUserCollection).CountDocuments(db::D{{"uname", "keep"}}), 1);
    // The projection leaves out the generated _id, so the rest can be compared as exact JSON, with
    // the fields in their stored order.
    auto one = db::Collection(kUserCollection).FindOne<db::json::Value>(db::D{{"num", "T01"}},
                                                                         {.projection = db::D{{"_id", 0}}});
    ASSERT_TRUE(one);
    EXPECT_EQ(db::json::Write(*one), R"({"uname":"张三","tid":2,"phone":"13800000001","num":"T01","ic":"3001",)"
                                     R"("dep":"语文组","sync":true,"permission":null,"group":null})");
    // The tag is renewed and the lists go out, a failed row or not.
    const std::string tag = dbGetUserTag().value_or("");
    // A failed read would give an empty text and fail this length check.
    EXPECT_EQ(tag.size(), 32u);
    auto sent = NextUserSet();
    ASSERT_TRUE(sent);
    {
        std::scoped_lock lk(gUserSrv()->lock);
        EXPECT_EQ(gUserSrv()->userTag, tag);
    }
}

TEST_F(SyncTest, ARowWithANullChangesNothing) {
    SeedSource();
    // The first run puts the seeded users and a tag in place, against which the second run is
    // compared.
    ASSERT_TRUE(gUserSrv()->setSyncInfo(Settings()));
    (void)gUserSrv()->syncUser();
    const std::string tag = dbGetUserTag().value_or("");
    source_.Row(5, "Nobody", "5", "T05", "", nullptr);
    // Columns are counted from zero, so the phone, fifth in the query, has index 4.
    EXPECT_EQ(errorOf(gUserSrv()->syncUser()),
              "sql: Scan error on column index 4, name \"phone\": converting NULL to string is unsupported");
    // Unlike a bad card number, a NULL ends the run before anything is replaced: the users of the
    // first run stay and the valid rows are not stored again.
    EXPECT_EQ(Synced(), kSeeded);
    EXPECT_NE(dbGetUserTag().value_or(""), tag);
}

TEST_F(SyncTest, TheFilterTakesOnlyListedJobNumbers) {
    SeedSource();
    mSyncInfo info = Settings();
    info.Filter = true;
    ASSERT_TRUE(gUserSrv()->setSyncInfo(info));
    // T01 is not listed and falls away. T03, the row with the bad card number, is listed, so its
    // error is still reported.
    ASSERT_TRUE(gUserSrv()->updateFilterIc({"T04", "T02", "T03"}));
    EXPECT_EQ(errorOf(gUserSrv()->syncUser()), "`12x`不是一个有效的IC卡号");
    EXPECT_EQ(Synced(), (std::multiset<std::string>{"Li Si|+42|T02||13800000002", " 王五 |-7|T04|数学组|"}));
    ASSERT_TRUE(gUserSrv()->updateFilterIc({"T04"}));
    // With T03 off the list its card number is no longer checked, and the same source now gives a
    // run without error.
    EXPECT_TRUE(gUserSrv()->syncUser());
    EXPECT_EQ(Synced(), (std::multiset<std::string>{" 王五 |-7|T04|数学组|"}));
    // With the filter on, an empty list means nobody, not everybody: the run succeeds and removes
    // the synced users.
    ASSERT_TRUE(gUserSrv()->updateFilterIc({}));
    EXPECT_TRUE(gUserSrv()->syncUser());
    EXPECT_TRUE(Synced().empty());
}

TEST_F(SyncTest, StoredSettingsAreCheckedAgainAtEachRun) {
    SeedSource();
    ASSERT_TRUE(gUserSrv()->setSyncInfo(Settings()));
    (void)gUserSrv()->syncUser();
    const db::Collection sync(kSyncCollection);
    struct Case {
        const char* name;
        db::D set;
        const char* err;  // nullptr: the run goes ahead
    };
    // The two middle values have the prefix of a sealed password but cannot be opened. The last
    // has no prefix and is used as it stands.
    const Case kCases[] = {
        {"a writing query", db::D{{"database.sql", "DELETE FROM u"}}, kErrSyncSql},
        {"a sealed password that does not open", db::D{{"database.password", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},
         kErrSyncPasswordSealed},
        {"not Base64", db::D{{"database.password", "enc:v1:%%%"}}, kErrSyncPasswordSealed},
        {"an old password in clear text", db::D{{"database.password", "plain"}}, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(gUserSrv()->setSyncInfo(Settings()));
        // Writes past setSyncInfo and its checks, so a refusal here has to come from the run
        // itself.
        ASSERT_TRUE(sync.UpdateOne(db::D{{"_id", 0}}, db::D{{"$set", c.set}}));
        const Status run = gUserSrv()->syncUser();
        // A run that goes ahead still ends with the error of row 3, so that message is its sign of
        // success.
        if (c.err) EXPECT_EQ(errorOf(run), c.err);
        else EXPECT_EQ(errorOf(run), "`12x`不是一个有效的IC卡号");
        EXPECT_EQ(Synced(), kSeeded);
        // Four rows left in the source show that the DELETE was never carried out.
        EXPECT_EQ(source_.Rows(), 4);
    }
    // Without its key file a sealed password cannot be opened either.
    ASSERT_TRUE(gUserSrv()->setSyncInfo(Settings()));
    // Removed after the password was sealed: a newly made key could not open it, so the run has to
    // stop.
    std::filesystem::remove(common::paths::HomeFile("sync.key"));
    EXPECT_EQ(errorOf(gUserSrv()->syncUser()), kErrSyncPasswordSealed);
}

TEST_F(SyncTest, SealedPasswordsOpenOnlyWhole) {
    auto a = sealSyncPassword("同一个");
    auto b = sealSyncPassword("同一个");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "a fresh nonce each time";
    EXPECT_EQ(openSyncPassword(*a), "同一个");
    // An empty password can be sealed too and comes back empty, not as an error.
    EXPECT_EQ(openSyncPassword(*sealSyncPassword("")), "");
    const std::string prefix(kSealedPrefix);
    const std::string raw = *common::utils::Base64Decode(a->substr(prefix.size()));
    for (std::size_t at : {std::size_t{0}, std::size_t{14}, raw.size() - 1}) {  // nonce, ciphertext, tag
        std::string flipped = raw;
        // Flips the lowest bit of one byte in a fresh copy, so each pass tests damage in a single
        // place.
        flipped[at] = static_cast<char>(flipped[at] ^ 1);
        EXPECT_EQ(openSyncPassword(prefix + common::utils::Base64Encode(flipped)).error().msg, kErrSyncPasswordSealed)
            << at;
    }
    // Twenty characters keep the prefix but lose most of the sealed data.
    EXPECT_EQ(openSyncPassword(a->substr(0, 20)).error().msg, kErrSyncPasswordSealed);
    // Text without the prefix is returned unchanged, which is how old clear-text settings go on
    // working.
    EXPECT_EQ(openSyncPassword("clear"), "clear");
}

}  // namespace
}  // namespace nv::system::user::testing
