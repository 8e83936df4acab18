// The server information of the administration routes against the shared FerretDB.
#include "common/db/db.hpp"
#include "common/paths/paths.hpp"
#include "nvserver/api/api.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

namespace nv::nvserver::api {
namespace {

namespace db = common::db;
using Info = std::map<std::string, std::string>;

// Checks that the school name lives in a single `app` document with _id 0, and that the cloud
// identity is taken from the configuration file at each call. The fixture connects once for the
// suite and empties the collection before each test, so the first read sees no document. The
// SystemInfo test works without the fixture: it changes the shared configuration file and has to
// put it back.
class AppInfoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ConnectSharedDb(); }
    void SetUp() override { ASSERT_TRUE(apps.DeleteMany(db::D{})); }
    db::Collection apps{"app"};
};

TEST_F(AppInfoTest, SchoolNameIsUpsertedIntoDocumentZero) {
    EXPECT_EQ(GetServerInfo(), (Info{{"school", ""}}));
    ASSERT_TRUE(SetSchoolName("第一中学"));
    EXPECT_EQ(GetServerInfo(), (Info{{"school", "第一中学"}}));
    // A foreign field is planted so that the second SetSchoolName has something to lose: it must
    // set one field, not replace the document.
    ASSERT_TRUE(apps.UpdateOne(db::D{{"_id", 0}}, db::D{{"$set", db::D{{"other", "kept"}}}}));
    ASSERT_TRUE(SetSchoolName("二中"));

    auto docs = apps.Find<common::json::Value>(db::D{});
    ASSERT_TRUE(docs) << docs.error().msg;
    ASSERT_EQ(docs->size(), 1u);
    const auto& doc = docs->front().as_object();
    EXPECT_EQ(doc.at("_id"), 0);
    EXPECT_EQ(doc.at("school"), "二中");
    EXPECT_EQ(doc.at("other"), "kept");
}

TEST_F(AppInfoTest, AStoredNameOfAnotherTypeIsAnError) {
    // A number where text belongs must come back as an error, not as the empty name a missing
    // document gives.
    ASSERT_TRUE(apps.InsertOne(db::D{{"_id", 0}, {"school", 5}}));
    auto info = GetServerInfo();
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().msg, "");
}

TEST(SystemInfo, TheCloudIdentityIsReadAnew) {
    testsupport::ConnectSharedDb();
    const std::string conf = testsupport::ReadFile(common::paths::ConfigFile());
    EXPECT_EQ(GetSystemInfo(), (Info{{"uuid", ""}, {"cloud-server", ""}, {"fullname", ""}}));
    // The new keys go in before the last brace, so the database settings stay in the file:
    // {"db":"x"} becomes {"db":"x","uuid":"u-1",...}. The leading comma needs at least one key to
    // be there already.
    testsupport::WriteFile(common::paths::ConfigFile(),
                           conf.substr(0, conf.rfind('}')) +
                               R"(,"uuid":"u-1","cloud-server":"cloud.example:8443","fullname":"一中广播"})");
    EXPECT_EQ(GetSystemInfo(),
              (Info{{"uuid", "u-1"}, {"cloud-server", "cloud.example:8443"}, {"fullname", "一中广播"}}));
    // The checks above do not stop the test, so the original text is written back even when one of
    // them fails.
    testsupport::WriteFile(common::paths::ConfigFile(), conf);
}

}  // namespace
}  // namespace nv::nvserver::api
