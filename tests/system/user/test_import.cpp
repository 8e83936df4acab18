// Card users imported from CSV, and the job-number list of the sync filter.
#include "common/utils/csv.hpp"
#include "fixture.hpp"
#include "system/user/import.hpp"

namespace nv::system::user::testing {
namespace {

std::vector<common::utils::CsvRecord> records(std::string_view csv) {
    auto got = common::utils::ReadAllCsv(csv);
    EXPECT_TRUE(got) << got.error().msg;
    return got.value_or(std::vector<common::utils::CsvRecord>{});
}

std::string describe(const mUser& u) {
    return u.Uname + "|" + u.Phone + "|" + u.Num + "|" + u.IC + "|" + u.Dep + "|" + std::to_string(u.Tid);
}

TEST(ImportUsers, FiveFieldsAndACardNumberEach) {
    struct Case {
        const char* name;
        std::string_view csv;
        std::vector<std::string> users;
        int invalid;
        const char* err = nullptr;
    };
    const Case kCases[] = {
        {"nothing", "", {}, 0},
        {"only the header", "姓名,电话,工号,IC卡号,部门\r\n", {}, 0},
        {"header of four fields", "a,b,c,d\n1,2,3,4\n", {}, 0, kErrImportFormat},
        {"header of four fields alone", "a,b,c,d\n", {}, 0},
        {"template", kUserTemplate,
         {"张三|18888888888|666666|888888|后勤部|2", "李四|19999999999|777777|999999|行政部|2"}, 0},
        {"bad cards counted",
         "h,h,h,h,h\n a ,1,n1,0042,d\nb,2,n2,12x,d\nc,3,n3,,d\nd,4,n4,4294967296,d\ne,5,n5,4294967295,\nf,6,n6, 7,d\n",
         {" a |1|n1|0042|d|2", "e|5|n5|4294967295||2"}, 4},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto table = importUsers(records(c.csv));
        if (c.err) {
            ASSERT_FALSE(table);
            EXPECT_EQ(table.error().msg, c.err);
            continue;
        }
        ASSERT_TRUE(table) << table.error().msg;
        std::vector<std::string> got;
        for (const auto& u : table->users) got.push_back(describe(u));
        EXPECT_EQ(got, c.users);
        EXPECT_EQ(table->invalid, c.invalid);
    }
}

TEST(JobNumbers, TheSecondFieldOnce) {
    EXPECT_EQ(jobNumbers(records("")), std::vector<std::string>{});
    EXPECT_EQ(jobNumbers(records("name,num\n")), std::vector<std::string>{});
    EXPECT_EQ(jobNumbers(records("name,num\na,T1\nb,T2\nc,T1\nd,\n")), (std::vector<std::string>{"T1", "T2", ""}));
    EXPECT_EQ(jobNumbers(records("a,b,c\n1,2,3\n")).error().msg, kErrNumbersFormat);
}

class ImportTest : public UserTest {};

TEST_F(ImportTest, ImportedUsersAreStoredAndTheTagRenewed) {
    auto table = importUsers(records(kUserTemplate));
    ASSERT_TRUE(table);
    for (int round = 1; round <= 2; ++round) {
        const std::string before = dbGetUserTag().value_or("");
        auto stored = gUserSrv()->createIcUsers(table->users);
        ASSERT_TRUE(stored) << stored.error().msg;
        EXPECT_EQ(*stored, 2);
        // The same file again stores everyone again.
        EXPECT_EQ(db::Collection(kUserCollection).CountDocuments(db::D{{"ic", "888888"}}), round);
        const std::string tag = dbGetUserTag().value_or("");
        EXPECT_EQ(tag.size(), 32u);
        EXPECT_NE(tag, before);
        std::scoped_lock lk(gUserSrv()->lock);
        EXPECT_EQ(gUserSrv()->userTag, tag);
    }
    auto doc = db::Collection(kUserCollection).FindOne<db::json::Value>(db::D{{"num", "777777"}},
                                                                         {.projection = db::D{{"_id", 0}}});
    ASSERT_TRUE(doc);
    EXPECT_EQ(db::json::Write(*doc), R"({"uname":"李四","tid":2,"phone":"19999999999","num":"777777","ic":"999999",)"
                                     R"("dep":"行政部","sync":false,"permission":null,"group":null})");
    EXPECT_TRUE(NextUserSet());
    EXPECT_EQ(common::CloudSyncUserChan().Len(), 0u);

    // Nobody stored: no new tag.
    const std::string tag = dbGetUserTag().value_or("");
    EXPECT_EQ(gUserSrv()->createIcUsers({}), 0);
    EXPECT_EQ(dbGetUserTag().value_or(""), tag);
}

TEST_F(ImportTest, TheJobNumberListReplacesTheLastOne) {
    ASSERT_TRUE(gUserSrv()->updateFilterIc({"T1", "T2"}));
    ASSERT_TRUE(gUserSrv()->updateFilterIc({"T3"}));
    EXPECT_EQ(dbGetSyncDoc()->Numbers, std::vector<std::string>{"T3"});
    EXPECT_FALSE(dbGetSyncInfo()->Numbers.has_value());
}

// A failed lookup of the alias must not let a second user with it in.
TEST_F(ImportTest, ACreateWhoseAliasLookupFailsStoresNothing) {
    Insert(R"({"uname":"Zed","alias":"zed","tid":"not a number","phone":"","ic":"","dep":""})");
    mUser again;
    again.Alias = "zed";
    again.Tid = 2;
    auto created = dbCreateOneUser(again);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().msg, kErrUserExist);
    EXPECT_EQ(db::Collection(kUserCollection).CountDocuments(db::D{{"alias", "zed"}}), 1);
}

}  // namespace
}  // namespace nv::system::user::testing
