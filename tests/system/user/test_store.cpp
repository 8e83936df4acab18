// The stored users and sync settings, read and written through the package's operations.
#include "fixture.hpp"
#include "nvserver/api/api.hpp"
#include "nvserver/model/password.hpp"
#include "system/media/media.hpp"

#include <sys/stat.h>

namespace nv::system::user::testing {
namespace {

using nvserver::model::CheckPassword;
using nvserver::model::PasswordMatch;

// Calls the store operations directly and then checks what lies in the user and sync collections,
// by Stored, by a typed read or by counting the documents that match a filter. Insert puts
// documents in as JSON where a test needs an exact starting state. The expected counts are
// absolute, so each test relies on beginning with an empty user collection, and after dbInitUser
// they include the administrator. Changes also put a signal in the bounded cloud queue, so a test
// that looks at single signals drains the queue first.
class StoreTest : public UserTest {};

// A failed count becomes -1, which no test expects, so a database error cannot pass for an empty
// collection.
std::int64_t count(const db::D& filter) { return db::Collection(kUserCollection).CountDocuments(filter).value_or(-1); }

// A failed ASSERT in here leaves this function but not the calling test, which goes on with its
// own checks.
void expectAdmin(const std::string& password) {
    EXPECT_EQ(count(db::D{}), 1);
    auto admin = nvserver::api::GetUser(kAdminAlias);
    ASSERT_TRUE(admin) << admin.error().msg;
    EXPECT_EQ(admin->Uid, kAdminUid);
    EXPECT_EQ(admin->Uname, kAdminUname);
    EXPECT_EQ(admin->Tid, 1);
    EXPECT_EQ(admin->Permission, std::vector<std::string>{});
    EXPECT_FALSE(admin->Group.has_value());
    // The typed read gives an empty Group and cannot show whether the field is stored. The raw
    // document can: "group" has to be there and hold null.
    auto raw = db::Collection(kUserCollection).FindOne<db::json::Value>(db::D{{"alias", kAdminAlias}});
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->as_object().contains("group") && raw->at("group").is_null()) << db::json::Write(*raw);
    EXPECT_EQ(CheckPassword(admin->Pwd, kAdminAlias, password), PasswordMatch::kYes);
    EXPECT_EQ(media::IsUserDirExisted(kAdminAlias), true);
}

TEST_F(StoreTest, AdminMadeOnceWithTheSettingsPassword) {
    const std::string file = common::paths::HomeFile("admin-password");
    // A file left from earlier would spoil the check below, which takes its absence as proof that
    // dbInitUser wrote none.
    std::filesystem::remove(file);
    ASSERT_TRUE(dbInitUser());
    expectAdmin(kAdminPassword);
    EXPECT_FALSE(std::filesystem::exists(file));

    // The second call finds an administrator already stored. The changed setting must not replace
    // its password, and neither a second user nor a second media document may appear.
    WriteConfig("another-password");
    ASSERT_TRUE(dbInitUser());
    expectAdmin(kAdminPassword);
    EXPECT_EQ(db::Collection("media").CountDocuments(db::D{}), 1);
}

TEST_F(StoreTest, AdminWithoutSettingGetsRandomPasswordInPrivateFile) {
    WriteConfig("");
    const std::string file = common::paths::HomeFile("admin-password");
    std::filesystem::remove(file);
    // The capture has to exist before dbInitUser runs, or the lines checked at the end would be
    // missed.
    LogCapture log;
    ASSERT_TRUE(dbInitUser());

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode; 0600 lets the owner read and write and nobody
    // else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string password = testsupport::ReadFile(file);
    // The file ends with a newline that is not part of the password: 17 bytes are read and 16
    // characters remain.
    ASSERT_EQ(password.back(), '\n');
    password.pop_back();
    EXPECT_EQ(password.size(), 16u);
    expectAdmin(password);
    // The log has to say where the password is, but must not contain the password itself.
    EXPECT_NE(log.All().find(file), std::string::npos) << log.All();
    EXPECT_EQ(log.All().find(password), std::string::npos);
}

TEST_F(StoreTest, CreateStoresHashKnownPermissionsAndRefusesTakenAlias) {
    mUser login;
    login.Alias = "alice";
    login.Pwd = "pw1";
    login.Tid = 2;
    login.Permission = std::vector<std::string>{"media", "root", "user", "devices"};
    auto stored = dbCreateOneUser(login);
    ASSERT_TRUE(stored) << stored.error().msg;
    ASSERT_TRUE(db::IsOidHex(stored->Uid));
    const mUser back = Stored(stored->Uid);
    // "root" is dropped without an error, and the three other names keep the order of the request.
    EXPECT_EQ(back.Permission, (std::vector<std::string>{"media", "user", "devices"}));
    EXPECT_EQ(CheckPassword(back.Pwd, "alice", "pw1"), PasswordMatch::kYes);
    // The caller gets the stored hash back in Pwd, not the text "pw1" it sent.
    EXPECT_EQ(back.Pwd, stored->Pwd);

    EXPECT_EQ(dbCreateOneUser(login).error().msg, kErrUserExist);

    // This user has no alias. It is stored all the same, but the password is left out and the
    // permission list is emptied, so "media" does not arrive.
    mUser card;
    card.Uname = "card";
    card.Pwd = "ignored";
    card.Permission = std::vector<std::string>{"media"};
    auto cardId = dbCreateOneUser(card);
    ASSERT_TRUE(cardId);
    // Zero matches for $exists means the field is absent altogether, not stored as an empty text.
    EXPECT_EQ(count(db::D{{"_id", db::Oid{cardId->Uid}}, {"pwd", db::D{{"$exists", true}}}}), 0);
    EXPECT_EQ(count(db::D{{"_id", db::Oid{cardId->Uid}}, {"permission", db::A{}}}), 1);
    // Always written, also when empty.
    EXPECT_EQ(count(db::D{{"_id", db::Oid{cardId->Uid}}, {"phone", ""}, {"ic", ""}, {"dep", ""}}), 1);
}

TEST_F(StoreTest, ModifyKeepsEmptyNameNumberAndPasswordButClearsPhone) {
    // "stored-hash" is not a real hash; it serves to show by plain comparison that the
    // modification left the field alone.
    const std::string id = Insert(R"({"uname":"Old","alias":"bob","pwd":"stored-hash","tid":2,"phone":"123",)"
                                  R"("num":"n7","ic":"5","dep":"d","sync":false,"permission":[],"group":null})");
    // Name, number, password and phone stay empty in the change. The first three then keep their
    // stored values, while the phone "123" is overwritten with an empty text.
    mUser change;
    change.Uid = id;
    change.Alias = "bob";
    change.Tid = 3;
    change.IC = "6";
    change.Permission = std::vector<std::string>{"log"};
    change.Group = std::vector<std::string>{"g1"};
    auto merged = dbModifyUserInfo(change);
    ASSERT_TRUE(merged) << merged.error().msg;
    const mUser back = Stored(id);
    EXPECT_EQ(back.Uname, "Old");
    EXPECT_EQ(back.Num, "n7");
    EXPECT_EQ(back.Pwd, "stored-hash");
    EXPECT_EQ(back.Phone, "");
    EXPECT_EQ(back.Tid, 3);
    EXPECT_EQ(back.IC, "6");
    EXPECT_EQ(back.Permission, std::vector<std::string>{"log"});
    EXPECT_EQ(back.Group, std::vector<std::string>{"g1"});
    // The returned user equals a fresh read, so a caller can use it without reading again.
    EXPECT_EQ(db::json::Marshal(*merged), db::json::Marshal(back));

    change.Pwd = "new-pw";
    ASSERT_TRUE(dbModifyUserInfo(change));
    EXPECT_EQ(CheckPassword(Stored(id).Pwd, "bob", "new-pw"), PasswordMatch::kYes);

    // Twenty-four times 'a' is a well-formed id that matches no document, so the call gets as far
    // as the search and reports that nothing was found.
    change.Uid = std::string(24, 'a');
    EXPECT_EQ(dbModifyUserInfo(change).error().msg, db::kErrNoDocuments);
}

TEST_F(StoreTest, DeleteRefusesAdministratorAndSkipsMalformedIds) {
    ASSERT_TRUE(dbInitUser());
    const std::string id = Insert(R"({"uname":"x","ic":"1"})");
    // A signal left over from the setup would be popped in the first case, which expects none.
    DrainCloudQueue();
    // The cases share one collection and run in order; left is the number of users after the case,
    // the administrator included.
    struct Case {
        std::vector<std::string> ids;
        std::string err;
        std::int64_t left;
        bool signal;
    };
    // Hex digits name the same id in either case, so the refusal has to hold for the upper-case
    // spelling too.
    std::string upperAdmin = kAdminUid;
    for (char& c : upperAdmin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // One administrator id refuses the whole list, so the ordinary user beside it survives.
    // Malformed ids delete nothing, yet the call succeeds and still signals; an empty list
    // succeeds without a signal.
    const Case cases[] = {
        {{}, "", 2, false},
        {{id, kAdminUid}, kErrDeleteAdmin, 2, false},
        {{upperAdmin}, kErrDeleteAdmin, 2, false},
        {{"nope", "12"}, "", 2, true},
        {{id}, "", 1, true},
    };
    for (const auto& c : cases) {
        auto st = dbDeleteUsers(c.ids);
        EXPECT_EQ(st ? "" : st.error().msg, c.err);
        EXPECT_EQ(count(db::D{}), c.left);
        // Popping also takes the signal away, so that it does not count for the next case.
        EXPECT_EQ(common::CloudSyncUserChan().TryPop().has_value(), c.signal);
    }
}

TEST_F(StoreTest, FullCloudQueueDropsTheSignalAndTheChangeStillSucceeds) {
    for (int i = 0; i < 11; ++i) {
        mUser card;
        card.Uname = "u" + std::to_string(i);
        ASSERT_TRUE(dbCreateOneUser(card));
    }
    EXPECT_EQ(count(db::D{}), 11);
    // Eleven creations meet a queue that stops at ten. One signal finds no room, but all eleven
    // users are stored and no call fails.
    EXPECT_EQ(common::CloudSyncUserChan().Len(), 10u);
}

TEST_F(StoreTest, QueryPagesAndMatchesSearchTextLiterally) {
    ASSERT_TRUE(dbInitUser());
    ASSERT_TRUE(dbUpdateUserTag("t"));
    // Two of the names contain ".*[" as plain text, in upper and lower case; "aXXb" would show up
    // if ".*" were taken as a pattern.
    for (const char* name : {"a.*[b", "aXXb", "A.*[B", "other"})
        Insert(std::string(R"({"uname":")") + name + R"(","tid":2,"dep":"math","ic":"","phone":""})");
    struct Case {
        std::int64_t page, limit;
        std::string uname;
        std::size_t size;
        std::int64_t total;
    };
    // With four users, page 2 of 3 skips three and returns one. Page 3 of 2 skips all four, and
    // its total is then 0, not 4. In the last case the number of users to skip does not fit 64
    // bits, and the result is an empty page, not an error. The administrator and the tag are not
    // counted.
    const Case cases[] = {
        {0, 10, "", 0, 0}, {1, 0, "", 0, 0},       {1, 10, "", 4, 4},      {2, 3, "", 1, 4},
        {3, 2, "", 0, 0},  {1, 10, ".*[", 2, 2},  {1, 1, ".*[", 1, 2},    {1, 10, "zz", 0, 0},
        {std::int64_t{1} << 62, std::int64_t{1} << 62, "", 0, 0},
    };
    for (const auto& c : cases) {
        mUser search;
        search.Uname = c.uname;
        auto page = dbQueryUsers(c.page, c.limit, search);
        ASSERT_TRUE(page) << page.error().msg;
        EXPECT_EQ(page->users.size(), c.size) << c.page << " " << c.limit << " " << c.uname;
        EXPECT_EQ(page->total, c.total) << c.page << " " << c.limit << " " << c.uname;
    }
    mUser search;
    search.Dep = "mat";
    EXPECT_EQ(dbQueryUsers(1, 10, search)->total, 0);  // the department matches exactly
    search.Dep = "math";
    search.Tid = 2;
    EXPECT_EQ(dbQueryUsers(1, 10, search)->total, 4);
}

TEST_F(StoreTest, TagDocumentStaysOutOfUserReads) {
    EXPECT_TRUE(db::IsNoDocuments(dbGetUserTag().error()));
    // This user has an alias, a card number and a department, so each read below finds exactly
    // one; a tag document slipping in would change the result.
    Insert(R"({"uname":"a","alias":"a","ic":"1","dep":"x","phone":""})");
    ASSERT_TRUE(dbUpdateUserTag("0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(dbUpdateUserTag("fedcba9876543210fedcba9876543210"));
    EXPECT_EQ(dbGetUserTag(), "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(dbGeAllUser()->size(), 1u);
    EXPECT_EQ(dbGetIcUsers()->size(), 1u);
    EXPECT_EQ(dbGetAllAdminUsers()->size(), 1u);
    EXPECT_EQ(dbGetDepartments(), std::vector<std::string>{"x"});
}

TEST_F(StoreTest, SyncSettingsKeepTheStoredPasswordAndHideIt) {
    auto empty = dbGetSyncInfo();
    // With nothing stored the read succeeds and gives default settings, not a missing-document
    // error.
    ASSERT_TRUE(empty) << empty.error().msg;
    EXPECT_EQ(db::json::Marshal(*empty), db::json::Marshal(mSyncInfo{}));

    // The job numbers are stored before the settings, so the count at the end shows that neither
    // settings update removed them, although dbGetSyncInfo leaves Numbers unset.
    ASSERT_TRUE(dbUpdateFilterIc({"n1", "n2"}));
    mSyncInfo info;
    info.DatabaseInfo = {"mssql", "db.local", 1433, "sa", "secret", "school", "select 1"};
    info.Filter = true;
    info.Encrypt = true;
    info.Time = std::vector<std::string>{"08:00:00"};
    ASSERT_TRUE(dbUpdateSyncInfo(info));
    // An empty password keeps "secret" here even though the host changes. Asking for the password
    // again when the server changes is left to setSyncInfo.
    info.DatabaseInfo.Password.clear();
    info.DatabaseInfo.Host = "db2.local";
    ASSERT_TRUE(dbUpdateSyncInfo(info));

    auto stored = dbGetSyncInfo();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->DatabaseInfo.Password, "secret");
    EXPECT_EQ(stored->DatabaseInfo.Host, "db2.local");
    EXPECT_FALSE(stored->Numbers.has_value());
    EXPECT_EQ(db::Collection(kSyncCollection).CountDocuments(db::D{{"numbers", db::A{"n1", "n2"}}}), 1);
    EXPECT_EQ(db::json::Marshal(ClientSyncInfo(*stored)),
              R"({"database":{"type":"mssql","host":"db2.local","port":1433,"user":"sa","password":"",)"
              R"("instance":"school","sql":"select 1"},"filter":true,"encrypt":true,"time":["08:00:00"]})");
}

}  // namespace
}  // namespace nv::system::user::testing
