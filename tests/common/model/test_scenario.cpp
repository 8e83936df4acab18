// The scenario store against the real test server.
#include "common/db/db.hpp"
#include "common/model/model.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>

namespace nv::common::model {
namespace {

using db::D;

// Sorted as text, the documents compare the same whatever order the server returns them in; _id is
// left out because generated ids differ from run to run.
std::vector<std::string> stored() {
    auto docs = db::Collection(kScenarioCollection).Find<db::BsonDoc>(D{}, {.projection = D{{"_id", 0}}});
    std::vector<std::string> out;
    for (const auto& d : *docs) out.push_back(d.ToJson());
    std::sort(out.begin(), out.end());
    return out;
}

class ScenarioStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ConnectSharedDb(); }
    // Documents of an earlier test go before the indexes are made: a unique index cannot be built
    // over duplicates.
    void SetUp() override {
        ASSERT_TRUE(db::Collection(kScenarioCollection).DeleteMany(D{}));
        auto st = DbInitScnIndex();
        ASSERT_TRUE(st) << st.error().msg;
    }
};

TEST_F(ScenarioStore, IndexesAreUniqueAndSparse) {
    ASSERT_TRUE(DbInitScnIndex());  // again: no error
    // Reads the index list through the plain driver on a connection of its own, so the result does
    // not depend on the store's own code.
    mongoc_client_t* client = mongoc_client_new(testsupport::SharedFerretDb().Uri().c_str());
    mongoc_collection_t* coll = mongoc_client_get_collection(client, "nvctrl", "scenario");
    mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(coll, nullptr);
    std::vector<std::string> indexes;
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) {
        bson_iter_t it;
        std::string line = bson_iter_init_find(&it, doc, "name") ? bson_iter_utf8(&it, nullptr) : "?";
        for (const char* flag : {"unique", "sparse"})
            if (bson_iter_init_find(&it, doc, flag) && bson_iter_as_bool(&it)) line += std::string(" ") + flag;
        indexes.push_back(line);
    }
    bson_error_t err;
    // A false mongoc_cursor_next means either the end or an error, and this call tells them apart;
    // it has to come before the cursor is destroyed.
    EXPECT_FALSE(mongoc_cursor_error(cur, &err)) << err.message;
    // The cursor and the collection depend on the client, so the client goes last.
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
    std::sort(indexes.begin(), indexes.end());
    // The test server keeps "sparse" to itself (its unique indexes skip missing keys anyway,
    // which the test below shows); MongoDB lists it.
    for (auto& line : indexes)
        if (line.ends_with(" sparse")) line.resize(line.size() - 7);
    // _id_ is the index the server makes itself; its uniqueness is not listed as a flag.
    EXPECT_EQ(indexes, (std::vector<std::string>{"_id_", "alter_id_1 unique", "name_1 unique"}));
}

TEST_F(ScenarioStore, StoredFormAndUniqueness) {
    // An empty alternative id is left out of the document and not stored as an empty text. That is
    // what lets the unique index accept both 自习 and 午休.
    ASSERT_TRUE(DbNewScenario({"", "default_active_scenario", "上课", false}));
    ASSERT_TRUE(DbNewScenario({"", "", "自习", true}));
    ASSERT_TRUE(DbNewScenario({"", "", "午休", true}));  // two without an alternative id
    EXPECT_EQ(stored(), (std::vector<std::string>{R"({ "alter_id" : "default_active_scenario", "name" : "上课", "standby" : false })",
                                                  R"({ "name" : "午休", "standby" : true })",
                                                  R"({ "name" : "自习", "standby" : true })"}));
    auto dupName = DbNewScenario({"", "other", "上课", false});
    ASSERT_FALSE(dupName);
    EXPECT_NE(dupName.error().msg.find("duplicate key"), std::string::npos) << dupName.error().msg;
    EXPECT_FALSE(DbNewScenario({"", "default_active_scenario", "另一个", false}));

    auto all = DbGetScenario();
    ASSERT_TRUE(all) << all.error().msg;
    ASSERT_EQ(all->size(), 3u);
    for (const auto& s : *all) EXPECT_TRUE(db::IsOidHex(s.Id)) << s.Id;
    EXPECT_EQ((*all)[0].AlterId, "default_active_scenario");

    const std::string fixed = "0123456789abcdef01234567";
    ASSERT_TRUE(DbNewScenario({fixed, "", "指定", false}));
    // The listing is in insertion order: this id would sort ahead of generated ones, which begin
    // with the present time, yet it is found at the back.
    EXPECT_EQ(DbGetScenario()->back().Id, fixed);
}

TEST_F(ScenarioStore, DeleteByIdOrAlternativeId) {
    ASSERT_TRUE(DbNewScenario({"", "default_active_scenario", "上课", false}));
    ASSERT_TRUE(DbNewScenario({"", "", "自习", true}));
    const std::string id = DbGetScenario()->back().Id;

    // One argument takes either form of id, and a miss is a success in both.
    ASSERT_TRUE(DbDeleteScenario("ffffffffffffffffffffffff"));  // no such id: nothing changes
    ASSERT_TRUE(DbDeleteScenario("no_such_alter_id"));
    EXPECT_EQ(DbGetScenario()->size(), 2u);

    ASSERT_TRUE(DbDeleteScenario("default_active_scenario"));
    ASSERT_EQ(DbGetScenario()->size(), 1u);
    // The id is matched as a value, so its digits may come in upper case.
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    ASSERT_TRUE(DbDeleteScenario(upper));
    EXPECT_TRUE(DbGetScenario()->empty());
}

TEST_F(ScenarioStore, UpdateSetsOnlyTheName) {
    ASSERT_TRUE(DbNewScenario({"", "default_standby_enable_scenario", "启用", true}));
    ASSERT_TRUE(DbNewScenario({"", "", "禁用", true}));
    auto first = DbGetScenario()->front();
    // The id selects the document and only the name is taken from the rest: "changed" and false
    // must leave the alternative id and the standby flag as they were.
    ASSERT_TRUE(DbUpdateScenario({first.Id, "changed", "改名", false}));
    auto after = DbGetScenario()->front();
    EXPECT_EQ(after.Name, "改名");
    EXPECT_EQ(after.AlterId, "default_standby_enable_scenario");
    EXPECT_TRUE(after.Standby);

    // A name taken by another fails with the store's own text (the test server's differs
    // from MongoDB's E11000 wording here).
    auto taken = DbUpdateScenario({first.Id, "", "禁用", true});
    ASSERT_FALSE(taken);
    EXPECT_FALSE(taken.error().msg.empty());
    // The refused update leaves the name set by the earlier one in place.
    EXPECT_EQ(DbGetScenario()->front().Name, "改名");
    ASSERT_TRUE(DbUpdateScenario({"ffffffffffffffffffffffff", "", "无此", true}));  // no match: no error
}

}  // namespace
}  // namespace nv::common::model
