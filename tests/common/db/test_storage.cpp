// Storage operations against the real test server.
#include "common/db/db.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nv::common::db {
namespace {

using json::Field;

// Runs the operations of Collection on a real server: Item records and raw D documents go in, come
// back as Item, json::Value or BsonDoc, and are compared with what was stored. Item is the sample
// record, and its NvFields table ties the members to their stored keys. The Storage fixture fills
// a collection named after the running test with the same four items, so the counts in each test
// start from those. The last test freezes and stops the shared server and waits until it answers
// again before going on.
struct Item {
    std::string Id;
    std::string Name;
    std::string Grp;
    std::int64_t N = 0;
    int Small = 0;
};
// Id is "id" in JSON but "_id" in the database, where it is an object id while the struct holds
// its hex text. That is why filters on "_id" wrap the text in Oid.
constexpr auto NvFields(std::type_identity<Item>) {
    return std::tuple{Field("id", &Item::Id).Bson("_id").Oid(), Field("name", &Item::Name), Field("grp", &Item::Grp),
                      Field("n", &Item::N), Field("small", &Item::Small).BsonOmitEmpty()};
}

std::vector<std::string> names(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Name);
    return out;
}

class Storage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ConnectSharedDb(); }
    void SetUp() override {
        coll_ = std::make_unique<Collection>(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes only the documents of an earlier run. Indexes stay, which does not disturb the
        // index test, as creating the same ones again is no error.
        ASSERT_TRUE(coll_->DeleteMany(D{}));
        // The first entry fixes the tuple type and the others convert to it. Later results rest on
        // these numbers: group a has n 3 and 2, group b has 1 and 5.
        for (const auto& [name, grp, n] : {std::tuple{"Alpha", "a", 3}, {"beta", "b", 1}, {"Gamma", "a", 2}, {"alphabet", "b", 5}}) {
            auto id = coll_->InsertOne(Item{"", name, grp, n, 0});
            ASSERT_TRUE(id) << id.error().msg;
        }
    }
    std::unique_ptr<Collection> coll_;
};

TEST_F(Storage, InsertGivesFreshIdsAndFindsThemAgain) {
    auto id = coll_->InsertOne(Item{"", "delta", "c", 7, 0});
    ASSERT_TRUE(id) << id.error().msg;
    EXPECT_TRUE(IsOidHex(*id)) << *id;
    auto got = coll_->FindOne<Item>(D{{"_id", Oid{*id}}});
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(got->Id, *id);
    EXPECT_EQ(got->Name, "delta");

    // The first item has no id and gets a new one, the second keeps the one it brings; the ids
    // come back in the order of the items.
    auto many = coll_->InsertMany(std::vector<Item>{{"", "e1", "c", 0, 0}, {"0123456789abcdef01234567", "e2", "c", 0, 0}});
    ASSERT_TRUE(many) << many.error().msg;
    ASSERT_EQ(many->size(), 2u);
    EXPECT_TRUE(IsOidHex((*many)[0]));
    EXPECT_EQ((*many)[1], "0123456789abcdef01234567");
    // Oids turns the hex texts into object ids, as plain texts would not match the stored "_id".
    // The sort fixes an order that a find does not promise by itself.
    auto ids = coll_->Find<Item>(D{{"_id", D{{"$in", Oids(*many)}}}}, {.sort = D{{"name", 1}}});
    ASSERT_TRUE(ids);
    EXPECT_EQ(names(*ids), (std::vector<std::string>{"e1", "e2"}));

    // A raw document keeps its own non-object "_id"; there is no hex to return.
    auto raw = coll_->InsertOne(D{{"_id", 0}, {"tag", "x"}});
    ASSERT_TRUE(raw) << raw.error().msg;
    EXPECT_EQ(*raw, "");
}

TEST_F(Storage, FindWithFilterSortProjectionSkipLimit) {
    // By falling n the items are alphabet 5, Alpha 3, Gamma 2 and beta 1, so the page is the
    // second and third.
    auto page = coll_->Find<Item>(D{{"grp", D{{"$in", A{"a", "b"}}}}},
                                  {.sort = D{{"n", -1}}, .projection = D{{"name", 1}}, .skip = 1, .limit = 2});
    ASSERT_TRUE(page) << page.error().msg;
    EXPECT_EQ(names(*page), (std::vector<std::string>{"Alpha", "Gamma"}));
    EXPECT_EQ((*page)[0].N, 0);  // projected away

    // Read as json::Value, a document shows the stored keys directly and does not pass through
    // Item's table.
    auto values = coll_->Find<json::Value>(D{{"name", "beta"}}, {.projection = D{{"_id", 0}, {"name", 1}, {"n", 1}}});
    ASSERT_TRUE(values) << values.error().msg;
    ASSERT_EQ(values->size(), 1u);
    EXPECT_EQ(json::Write((*values)[0]), R"({"name":"beta","n":1})");

    // Items with n of at least 3 are Alpha and alphabet; in rising order the second one has 5.
    auto docs = coll_->Find<BsonDoc>(D{{"n", D{{"$gte", 3}}}}, {.sort = D{{"n", 1}}, .projection = D{{"_id", 0}, {"n", 1}}});
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ((*docs)[1].ToJson(), R"({ "n" : 5 })");
}

TEST_F(Storage, MissingDocumentHasTheDriverText) {
    auto none = coll_->FindOne<Item>(D{{"name", "nobody"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().msg, "mongo: no documents in result");
    EXPECT_TRUE(IsNoDocuments(none.error()));
    // The zero id and a text that is no id match nothing, never everything.
    for (const char* id : {"", "not-an-id", "000000000000000000000000"}) {
        EXPECT_EQ(coll_->FindOne<Item>(D{{"_id", Oid{id}}}).error().msg, kErrNoDocuments) << id;
        // Deleting is the costlier half of this check: a filter that dropped its bad id would
        // empty the collection.
        EXPECT_EQ(*coll_->DeleteMany(D{{"_id", Oid{id}}}), 0) << id;
    }
}

TEST_F(Storage, TextsStayTexts) {
    // A client's text that looks like an operator is compared as a text.
    EXPECT_TRUE(coll_->Find<Item>(D{{"name", R"({"$gt":""})"}})->empty());
    EXPECT_TRUE(coll_->Find<Item>(D{{"name", "$gt"}})->empty());
    // Group "d" keeps these names apart from the four of the fixture. "aXb" is there because an
    // unescaped "." in "a.b" would match it, and the last name consists largely of pattern
    // characters.
    ASSERT_TRUE(coll_->InsertOne(Item{"", "A.B", "d", 0, 0}));
    ASSERT_TRUE(coll_->InsertOne(Item{"", "xa.bx", "d", 0, 0}));
    ASSERT_TRUE(coll_->InsertOne(Item{"", "aXb", "d", 0, 0}));
    ASSERT_TRUE(coll_->InsertOne(Item{"", "(1+1)*[2]^$", "d", 0, 0}));
    struct Case {
        const char* grp;  // nullptr: every group
        const char* search;
        std::vector<std::string> want;
    };
    // The search ignores case and takes its text literally, anywhere in the name: "a.b" finds
    // "A.B" and "xa.bx" but not "aXb". An empty search matches every name in the group.
    const Case kCases[] = {
        {"d", "a.b", {"A.B", "xa.bx"}},
        {"d", "(1+1)*[2]^$", {"(1+1)*[2]^$"}},
        {nullptr, "ALPHA", {"Alpha", "alphabet"}},
        {"d", "", {"A.B", "xa.bx", "aXb", "(1+1)*[2]^$"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.search);
        D filter;
        if (c.grp) filter.Add("grp", c.grp);
        filter.Add("name", ContainsFold(c.search));
        // Object ids made in one process normally rise, so this sort returns the items in the
        // order of insertion, the order in which the wanted names are listed.
        auto got = coll_->Find<Item>(filter, {.sort = D{{"_id", 1}}});
        ASSERT_TRUE(got) << got.error().msg;
        EXPECT_EQ(names(*got), c.want);
    }
}

TEST_F(Storage, IntegersReadFromEveryNumericForm) {
    ASSERT_TRUE(coll_->DeleteMany(D{}));
    // The explicit C++ types select the stored number type, and small gives the order in which the
    // three are read back.
    ASSERT_TRUE(coll_->InsertOne(D{{"name", "i32"}, {"n", std::int32_t{7}}, {"small", std::int32_t{1}}}));
    // 1 << 40 does not fit into 32 bits, so a value cut short on its way would be noticed.
    ASSERT_TRUE(coll_->InsertOne(D{{"name", "i64"}, {"n", std::int64_t{1} << 40}, {"small", std::int64_t{2}}}));
    ASSERT_TRUE(coll_->InsertOne(D{{"name", "dbl"}, {"n", 9.0}, {"small", 3.0}}));
    auto got = coll_->Find<Item>(D{}, {.sort = D{{"small", 1}}});
    ASSERT_TRUE(got) << got.error().msg;
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].N, 7);
    EXPECT_EQ((*got)[1].N, std::int64_t{1} << 40);
    EXPECT_EQ((*got)[2].N, 9);
    EXPECT_EQ((*got)[2].Small, 3);
    // A fraction is no integer: the read fails with the codec's text.
    ASSERT_TRUE(coll_->InsertOne(D{{"name", "frac"}, {"n", 1.5}}));
    auto bad = coll_->Find<Item>(D{{"name", "frac"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().msg, "error decoding key n: cannot decode double into a integer type");
}

TEST_F(Storage, UpdatesReplacesAndDeletes) {
    // Two items are in group a, yet UpdateOne may change only one of them; the count of "c" below
    // shows it as 1 + 2 = 3.
    auto one = coll_->UpdateOne(D{{"grp", "a"}}, D{{"$set", D{{"grp", "c"}}}});
    ASSERT_TRUE(one) << one.error().msg;
    EXPECT_EQ(one->matched, 1);
    EXPECT_EQ(one->modified, 1);
    auto many = coll_->UpdateMany(D{{"grp", "b"}}, D{{"$set", D{{"grp", "c"}}}});
    ASSERT_TRUE(many);
    EXPECT_EQ(many->matched, 2);
    EXPECT_EQ(*coll_->CountDocuments(D{{"grp", "c"}}), 3);

    auto none = coll_->UpdateOne(D{{"name", "nobody"}}, D{{"$set", D{{"n", 1}}}});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->matched, 0);
    // The same update as before, now with upsert: nothing matches, so a document is created and
    // its new id reported.
    auto up = coll_->UpdateOne(D{{"name", "nobody"}}, D{{"$set", D{{"n", 1}}}}, {.upsert = true});
    ASSERT_TRUE(up) << up.error().msg;
    EXPECT_EQ(up->upserted, 1);
    EXPECT_TRUE(IsOidHex(up->upsertedId)) << up->upsertedId;

    // A record as "$set" writes every key its table stores, "_id" with its own value.
    auto alpha = coll_->FindOne<Item>(D{{"name", "Alpha"}});
    ASSERT_TRUE(alpha);
    alpha->N = 30;
    // The server accepts "_id" in "$set" only if the value stays the same, so the record must
    // carry the id it was read with.
    ASSERT_TRUE(coll_->UpdateOne(D{{"_id", Oid{alpha->Id}}}, D{{"$set", *alpha}}));
    EXPECT_EQ(coll_->FindOne<Item>(D{{"_id", Oid{alpha->Id}}})->N, 30);

    // Besides the name this moves beta from group "c" to "r", which leaves two items in "c" for
    // the deletes that follow.
    auto replaced = coll_->ReplaceOne(D{{"name", "beta"}}, Item{"", "beta2", "r", 8, 0});
    ASSERT_TRUE(replaced) << replaced.error().msg;
    EXPECT_EQ(replaced->modified, 1);
    EXPECT_EQ(coll_->FindOne<Item>(D{{"name", "beta2"}})->Grp, "r");

    // Left in "c": Alpha and alphabet.
    EXPECT_EQ(*coll_->DeleteOne(D{{"grp", "c"}}), 1);
    EXPECT_EQ(*coll_->DeleteMany(D{{"grp", "c"}}), 1);
    EXPECT_EQ(*coll_->DeleteMany(D{{"grp", "c"}}), 0);
    // Four items, plus one from the upsert, minus two deleted: Gamma, beta2 and the document
    // without a name remain.
    EXPECT_EQ(*coll_->CountDocuments(D{}), 3);
}

TEST_F(Storage, FindOneAndUpdateUpsertsAndReturnsTheNewDocument) {
    // Shared by the first two calls: the first finds nothing and creates the document, the second
    // finds it and changes it, and both return the state after the change.
    const FindOneAndUpdateOpts opts{.upsert = true, .returnNew = true};
    auto made = coll_->FindOneAndUpdate<BsonDoc>(D{{"_id", 0}}, D{{"$set", D{{"tag", "t1"}}}}, opts);
    ASSERT_TRUE(made) << made.error().msg;
    EXPECT_EQ(made->ToJson(), R"({ "_id" : 0, "tag" : "t1" })");
    auto changed = coll_->FindOneAndUpdate<json::Value>(D{{"_id", 0}}, D{{"$set", D{{"tag", "t2"}}}}, opts);
    ASSERT_TRUE(changed) << changed.error().msg;
    EXPECT_EQ(json::Write(*changed), R"({"_id":0,"tag":"t2"})");
    // Without an upsert a missing document is the no-documents error.
    auto missing = coll_->FindOneAndUpdate<BsonDoc>(D{{"_id", 1}}, D{{"$set", D{{"tag", "x"}}}}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().msg, kErrNoDocuments);
    // With default options the document is returned as it was before the update, so n is still 1
    // and not 10.
    auto before = coll_->FindOneAndUpdate<Item>(D{{"name", "beta"}}, D{{"$set", D{{"n", 10}}}}, {});
    ASSERT_TRUE(before) << before.error().msg;
    EXPECT_EQ(before->N, 1);
}

TEST_F(Storage, CountDistinctAndAggregate) {
    EXPECT_EQ(*coll_->CountDocuments(D{{"grp", "a"}}), 2);
    // Neither of these two documents has an n, so "$match" drops them from the aggregate below;
    // they matter only for Distinct.
    ASSERT_TRUE(coll_->InsertOne(D{{"grp", 5}}));
    ASSERT_TRUE(coll_->InsertOne(D{{"grp", ""}}));
    auto grps = coll_->Distinct("grp", D{});
    ASSERT_TRUE(grps) << grps.error().msg;
    // Sorted here because Distinct promises no order.
    std::sort(grps->begin(), grps->end());
    EXPECT_EQ(*grps, (std::vector<std::string>{"", "a", "b"}));  // the number is left out

    // One accumulator per group stage: the test server computes only the first of several.
    auto rows = coll_->Aggregate<json::Value>({D{{"$match", D{{"n", D{{"$gt", 0}}}}}},
                                              D{{"$group", D{{"_id", "$grp"}, {"total", D{{"$sum", "$n"}}}}}},
                                              D{{"$sort", D{{"_id", 1}}}}});
    ASSERT_TRUE(rows) << rows.error().msg;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(json::Write((*rows)[0]), R"({"_id":"a","total":5})");
    EXPECT_EQ(json::Write((*rows)[1]), R"({"_id":"b","total":6})");
}

TEST_F(Storage, UniqueIndexRefusesASecondName) {
    const std::vector<IndexModel> indexes{{.keys = D{{"name", 1}}, .unique = true},
                                          {.keys = D{{"grp", 1}, {"n", -1}}, .sparse = true}};
    ASSERT_TRUE(coll_->CreateIndexes(indexes));
    auto again = coll_->CreateIndexes(indexes);  // no error
    ASSERT_TRUE(again) << again.error().msg;
    // "beta" is already stored by the fixture, so the unique index on name must refuse this insert
    // whatever its other fields are.
    auto dup = coll_->InsertOne(Item{"", "beta", "x", 0, 0});
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().msg.find("duplicate key"), std::string::npos) << dup.error().msg;

    // Keys the driver can't name (a direction given as a double) are an error, not a crash.
    auto unnamed = coll_->CreateIndexes({{.keys = D{{"n", 1.0}}}});
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().msg, "invalid index keys");
}

TEST_F(Storage, ACollectionWithADeadlineOfItsOwn) {
    using Clock = std::chrono::steady_clock;
    // The deadline is a point in time, already past, so each operation on this collection must
    // fail.
    const Collection late(coll_->Name(), Clock::now() - std::chrono::milliseconds(1));
    EXPECT_EQ(late.Find<Item>(D{}).error().msg, kErrDeadlineExceeded);
    EXPECT_EQ(late.InsertMany(std::vector<Item>{{"", "x", "z", 0, 0}}).error().msg, kErrDeadlineExceeded);
    // Counted through the fixture's own collection, to show that the late insert stored nothing
    // and did not merely report an error.
    EXPECT_EQ(*coll_->CountDocuments(D{{"grp", "z"}}), 0);

    const Collection patient(coll_->Name(), Clock::now() + std::chrono::seconds(60));
    std::vector<Item> many;
    for (int i = 0; i < 3000; ++i) many.push_back({"", "m" + std::to_string(i), "z", i, 0});
    // Unordered: one document that cannot be stored (a taken id) leaves the others stored.
    auto taken = coll_->InsertOne(Item{"", "first", "z", -1, 0});
    ASSERT_TRUE(taken);
    // One item in the middle takes the id of "first", so there are items both before and after the
    // one that cannot be stored.
    many[1500].Id = *taken;
    // The call reports an error although 2999 of the 3000 items are stored; with "first" the group
    // then counts 3000.
    auto ids = patient.InsertMany(many, {.ordered = false});
    EXPECT_FALSE(ids);
    EXPECT_EQ(*coll_->CountDocuments(D{{"grp", "z"}}), 3000);
    EXPECT_EQ(*patient.DeleteMany(D{{"grp", "z"}}), 3000);
}

// Runs last in this file: it takes the server away and brings it back.
TEST_F(Storage, EveryOperationEndsWithinItsDeadline) {
    using Clock = std::chrono::steady_clock;
    auto& server = testsupport::SharedFerretDb();
    // Expects a Find to fail with some text in under 8 seconds; the failure alone is not enough,
    // since a call that hangs is what this test is about.
    auto timed = [&](const char* what) {
        const auto start = Clock::now();
        auto got = coll_->Find<Item>(D{});
        const auto took = Clock::now() - start;
        EXPECT_FALSE(got) << what;
        if (!got) {
            EXPECT_FALSE(got.error().msg.empty());
        }
        EXPECT_LT(took, std::chrono::seconds(8)) << what;
    };
    // Polls every 200 ms for up to 30 seconds, then asks once more and asserts. The assertion
    // leaves only this lambda, so the test itself carries on after a failure.
    auto waitBack = [&] {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < until && !coll_->CountDocuments(D{}))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(coll_->CountDocuments(D{}));
    };

    server.Freeze();  // connected, but no answer comes
    timed("frozen");
    const auto start = Clock::now();
    // Given 1.5 seconds of its own while the server is still frozen; the bound of 4.5 seconds
    // leaves room for delays but stays well below the 8 allowed to the fixture's collection.
    const Collection brief(coll_->Name(), start + std::chrono::milliseconds(1500));
    EXPECT_FALSE(brief.CountDocuments(D{}));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4500)) << "ends by its own deadline";
    server.Thaw();
    // The server has to answer again before it is stopped, so that the next step starts with a
    // working connection that can break.
    waitBack();

    server.Stop();  // nothing listens
    timed("stopped");        // the open connection breaks at once
    timed("stopped again");  // no server to select
    // The server is shared with other tests in the process, so it has to be running and answering
    // before this one ends.
    server.Start();
    waitBack();
}

}  // namespace
}  // namespace nv::common::db
