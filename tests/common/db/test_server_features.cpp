// The test database server answers every kind of operation the storage code uses.
#include "servers.hpp"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nv::testsupport {
namespace {

// Owns a bson_t made by the driver.
class BsonPtr {
public:
    explicit BsonPtr(bson_t* b) : b_(b) {}
    // Leaves the source empty, so that only one destructor frees the document. Declaring this move
    // also removes the implicit copy, which would otherwise free it twice.
    BsonPtr(BsonPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    ~BsonPtr() { if (b_) bson_destroy(b_); }
    // Lends the pointer and keeps ownership. In a call such as f(J(text).get()) the temporary
    // lives until the whole expression ends, so the document outlasts the call but must not be
    // kept beyond it.
    bson_t* get() const { return b_; }

private:
    bson_t* b_;
};

// Throws on malformed JSON, so a typing error in a test shows up with the parser's message and not
// as a null document handed to the driver.
BsonPtr J(const std::string& json) {
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err);
    if (!b) throw std::runtime_error(std::string("bad json in test: ") + err.message);
    return BsonPtr(b);
}

// Copies the driver's string and frees the original with bson_free. The expected texts depend on
// the relaxed form, in which integers are plain numbers and spaces surround the colons.
std::string relaxed(const bson_t* doc) {
    char* s = bson_as_relaxed_extended_json(doc, nullptr);
    std::string out(s);
    bson_free(s);
    return out;
}

// Every test works in a collection named after itself, dropped and refilled in SetUp, so tests on
// the shared server do not see each other's documents. The client and collection handles live for
// one test.
class ServerFeatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mongoc_init(); }
    void SetUp() override {
        client_ = mongoc_client_new(SharedFerretDb().Uri().c_str());
        coll_ = mongoc_client_get_collection(client_, "nvctrl", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        bson_error_t err;
        // The result is not checked, since on a first run there may be nothing to drop. Dropping
        // also removes the indexes that an earlier run created.
        mongoc_collection_drop(coll_, &err);
        // The tests count on these values: documents 2 and 4 have no "tag", and n adds up to 3 + 2
        // = 5 in group a and 1 + 5 = 6 in group b.
        for (const char* doc : {R"({"_id":1,"name":"Alpha","grp":"a","n":3,"tag":"x"})",
                                R"({"_id":2,"name":"beta","grp":"b","n":1})",
                                R"({"_id":3,"name":"Gamma","grp":"a","n":2,"tag":"y"})",
                                R"({"_id":4,"name":"alphabet","grp":"b","n":5})"})
            ASSERT_TRUE(mongoc_collection_insert_one(coll_, J(doc).get(), nullptr, nullptr, &err)) << err.message;
    }
    void TearDown() override {
        // The collection goes first because it refers to the client.
        mongoc_collection_destroy(coll_);
        mongoc_client_destroy(client_);
    }
    std::vector<std::string> find(const std::string& filter, const std::string& opts) {
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll_, J(filter).get(), J(opts).get(), nullptr);
        std::vector<std::string> out;
        const bson_t* doc;
        while (mongoc_cursor_next(cur, &doc)) out.push_back(relaxed(doc));
        bson_error_t err;
        // The loop stops both at the end and on a failure; only the cursor's error tells them
        // apart. Each document belongs to the cursor until the next step, which is why the loop
        // turns it into text at once.
        EXPECT_FALSE(mongoc_cursor_error(cur, &err)) << err.message;
        mongoc_cursor_destroy(cur);
        return out;
    }
    mongoc_client_t* client_ = nullptr;
    mongoc_collection_t* coll_ = nullptr;
};

TEST_F(ServerFeatures, Ping) {
    bson_error_t err;
    EXPECT_TRUE(mongoc_client_command_simple(client_, "admin", J(R"({"ping":1})").get(), nullptr, nullptr, &err))
        << err.message;
}

TEST_F(ServerFeatures, FindWithFilterSortProjectionSkipLimit) {
    // By falling n the order is alphabet, Alpha, Gamma, beta; skipping one and taking two leaves
    // Alpha and Gamma.
    auto got = find(R"({"grp":{"$in":["a","b"]}})", R"({"sort":{"n":-1},"projection":{"name":1,"_id":0},"skip":1,"limit":2})");
    EXPECT_EQ(got, (std::vector<std::string>{R"({ "name" : "Alpha" })", R"({ "name" : "Gamma" })"}));
    EXPECT_EQ(find(R"({"tag":{"$exists":true}})", R"({"sort":{"_id":1},"projection":{"_id":1}})"),
              (std::vector<std::string>{R"({ "_id" : 1 })", R"({ "_id" : 3 })"}));
    EXPECT_EQ(find(R"({"name":{"$regex":"^alpha","$options":"i"}})", R"({"sort":{"_id":1},"projection":{"_id":1}})"),
              (std::vector<std::string>{R"({ "_id" : 1 })", R"({ "_id" : 4 })"}));
}

TEST_F(ServerFeatures, FindAndModifyWithUpsert) {
    mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
    mongoc_find_and_modify_opts_set_update(opts, J(R"({"$set":{"n":9}})").get());
    // Upsert creates the missing document and "return new" puts its state after the change into
    // the reply. The cast is needed because combining two enum flags gives an integer in C++.
    mongoc_find_and_modify_opts_set_flags(opts, static_cast<mongoc_find_and_modify_flags_t>(
                                                    MONGOC_FIND_AND_MODIFY_UPSERT | MONGOC_FIND_AND_MODIFY_RETURN_NEW));
    bson_t reply;
    bson_error_t err;
    // No document has "_id" 0, so the new one takes its "_id" from the filter and n from "$set".
    ASSERT_TRUE(mongoc_collection_find_and_modify_with_opts(coll_, J(R"({"_id":0})").get(), opts, &reply, &err))
        << err.message;
    EXPECT_NE(relaxed(&reply).find(R"("value" : { "_id" : 0, "n" : 9 })"), std::string::npos) << relaxed(&reply);
    bson_destroy(&reply);
    mongoc_find_and_modify_opts_destroy(opts);
}

// The test server has no $first accumulator: storage code that needs the first
// member of a group reads it with a sorted find instead.
TEST_F(ServerFeatures, AggregateMatchGroupSortWithSum) {
    // Groups come out in no promised order, so the last "$sort" is what makes the comparison below
    // stable.
    auto pipeline = J(R"({"pipeline":[{"$match":{"n":{"$gt":0}}},{"$sort":{"_id":1}},)"
                      R"({"$group":{"_id":"$grp","total":{"$sum":"$n"}}},{"$sort":{"_id":1}}]})");
    mongoc_cursor_t* cur = mongoc_collection_aggregate(coll_, MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr);
    std::vector<std::string> got;
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) got.push_back(relaxed(doc));
    bson_error_t err;
    EXPECT_FALSE(mongoc_cursor_error(cur, &err)) << err.message;
    mongoc_cursor_destroy(cur);
    EXPECT_EQ(got, (std::vector<std::string>{R"({ "_id" : "a", "total" : 5 })",
                                             R"({ "_id" : "b", "total" : 6 })"}));
}

TEST_F(ServerFeatures, CountAndDistinct) {
    bson_error_t err;
    // The count is -1 on an error, so comparing with 2 catches a failed call as well.
    EXPECT_EQ(mongoc_collection_count_documents(coll_, J(R"({"grp":"a"})").get(), nullptr, nullptr, nullptr, &err), 2);
    bson_t reply;
    // Distinct is sent as a plain command, with the collection's name written into its text.
    auto cmd = J(std::string(R"({"distinct":")") + mongoc_collection_get_name(coll_) + R"(","key":"grp"})");
    ASSERT_TRUE(mongoc_collection_read_command_with_opts(coll_, cmd.get(), nullptr, nullptr, &reply, &err)) << err.message;
    EXPECT_NE(relaxed(&reply).find(R"("values" : [ "a", "b" ])"), std::string::npos) << relaxed(&reply);
    bson_destroy(&reply);
}

TEST_F(ServerFeatures, UniqueAndSparseIndexes) {
    // Both unique indexes can be built on the four documents: all names differ, and the two tags
    // present are "x" and "y".
    auto cmd = J(std::string(R"({"createIndexes":")") + mongoc_collection_get_name(coll_) +
                 R"(","indexes":[{"key":{"name":1},"name":"name_1","unique":true},)"
                 R"({"key":{"tag":1},"name":"tag_1","unique":true,"sparse":true}]})");
    bson_error_t err;
    bson_t reply;
    ASSERT_TRUE(mongoc_collection_write_command_with_opts(coll_, cmd.get(), nullptr, &reply, &err)) << err.message;
    bson_destroy(&reply);
    // "beta" already belongs to document 2; 11000 is the server's code for a duplicate key.
    EXPECT_FALSE(mongoc_collection_insert_one(coll_, J(R"({"_id":5,"name":"beta"})").get(), nullptr, nullptr, &err));
    EXPECT_EQ(err.code, 11000u) << err.message;
    // Documents without "tag" don't collide in the sparse index.
    EXPECT_TRUE(mongoc_collection_insert_one(coll_, J(R"({"_id":6,"name":"delta"})").get(), nullptr, nullptr, &err))
        << err.message;
}

}  // namespace
}  // namespace nv::testsupport
