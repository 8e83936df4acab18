// The user record's JSON and stored forms.
#include "common/db/codec.hpp"
#include "nvserver/model/model.hpp"

#include <gtest/gtest.h>

namespace nv::nvserver::model {
namespace {

namespace json = common::json;
namespace db = common::db;

TEST(UserRecord, JsonLeavesOutAnEmptyPasswordAndKeepsNullListsApart) {
    User u;
    u.Uid = "626a06ddb7ba45336327e37e";
    u.Alias = "admin";
    u.Tid = 1;
    // An empty list and a list without a value must stay different in JSON: permission is written
    // as [] and the unset group as null.
    u.Permission = std::vector<std::string>{};
    EXPECT_EQ(json::Marshal(u),
              R"({"uid":"626a06ddb7ba45336327e37e","uname":"","tid":1,"alias":"admin","phone":"","num":"","ic":"",)"
              R"("dep":"","sync":false,"permission":[],"group":null,"all_group":null,"device":null,"asset":null})");
    // The password key appears only when there is something in it; the text above has no "pwd" at
    // all.
    u.Pwd = "hash";
    EXPECT_NE(json::Marshal(u).find(R"("pwd":"hash")"), std::string::npos);
}

TEST(UserRecord, StoredKeys) {
    User u;
    u.Phone = "123";
    u.Group = std::vector<std::string>{"g1"};
    // These three lists are filled on purpose, so that their absence from the stored text shows
    // they are skipped and not just empty.
    u.AllGroup = std::vector<std::string>{"g1", "g2"};
    u.Device = std::vector<std::string>{"d"};
    u.Asset = std::vector<std::string>{"a"};
    // Zero id, empty name, password, alias and number are not written; the lists of
    // the device service never are.
    EXPECT_EQ(db::ToBson(u).ToJson(),
              R"({ "tid" : 0, "phone" : "123", "ic" : "", "dep" : "", "sync" : false, "permission" : null, "group" : [ "g1" ] })");

    // The document has a key the record does not know and lacks others such as "phone". Neither
    // makes the reading fail.
    auto doc = db::BsonFromJson(R"({"_id":{"$oid":"626a06ddb7ba45336327e37e"},"alias":"bob","pwd":"x","tid":2,)"
                                R"("group":null,"permission":["media"],"extra":1})");
    ASSERT_TRUE(doc);
    auto back = db::FromBson<User>(doc->get());
    ASSERT_TRUE(back) << back.error().msg;
    // The object id from "_id" comes back as its 24 hex digits.
    EXPECT_EQ(back->Uid, "626a06ddb7ba45336327e37e");
    EXPECT_EQ(back->Alias, "bob");
    EXPECT_EQ(back->Pwd, "x");
    EXPECT_EQ(back->Tid, 2);
    // A stored null is read as a list without a value, not as an empty one, so the difference
    // survives storage.
    EXPECT_FALSE(back->Group.has_value());
    EXPECT_EQ(back->Permission, std::vector<std::string>{"media"});
}

}  // namespace
}  // namespace nv::nvserver::model
