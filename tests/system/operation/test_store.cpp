// The service's operations against the real test server: create, the filtered pages,
// update, delete and the bus sub-service.
#include "common/db/db.hpp"
#include "common/json/json.hpp"
#include "common/utils/text.hpp"
#include "servers.hpp"
#include "srvmagn/srvmagn.hpp"
#include "system/operation/operation.hpp"
#include "system/operation/operation_internal.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace nv::system::operation {
namespace {

using common::db::D;
namespace json = common::json;

// Whole seconds since the Unix epoch, the unit of a record's Time, so a test can bracket a
// generated time between two calls.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each test starts with an empty collection. The clearing is done in SetUp and not afterwards, so
// the last test's records stay in the database.
class OperationLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ConnectSharedDb(); }
    void SetUp() override { ASSERT_TRUE(coll().DeleteMany(D{})); }

    // The handle is a function-local static, so it is made on first use, in SetUp, when
    // SetUpTestSuite has already connected.
    static const common::db::Collection& coll() {
        static const common::db::Collection c(kCollection);
        return c;
    }
    // A failed create is recorded as a test failure and yields a default record, so the calling
    // test goes on.
    static opRecord add(opRecord rec) {
        auto stored = gOperaSrv()->create(rec);
        EXPECT_TRUE(stored) << stored.error().msg;
        return stored.value_or(opRecord{});
    }
    // The raw stored documents without the store's "_id", oldest first, as extended JSON.
    static std::vector<std::string> storedDocs() {
        // Sorting by time makes positions predictable, so tests that index into the result must
        // give their records different times.
        auto all = coll().Find<common::db::BsonDoc>(D{}, {.sort = D{{"time", 1}}, .projection = D{{"_id", 0}}});
        EXPECT_TRUE(all) << all.error().msg;
        std::vector<std::string> out;
        for (const auto& d : all.value_or(std::vector<common::db::BsonDoc>{})) out.push_back(d.ToJson());
        return out;
    }
    // A record without a time shows up as -1, which no test here stores, and an absent list reads
    // as an empty one.
    static std::vector<std::int64_t> times(const opPage& page) {
        std::vector<std::int64_t> out;
        for (const auto& e : page.Operation.value_or(std::vector<opRecord>{})) out.push_back(e.Time.value_or(-1));
        return out;
    }
};

TEST_F(OperationLog, CreateGivesAFreshIdAndTheCurrentSecondWhenNoTimeIsGiven) {
    const std::int64_t before = now();
    const opRecord made = add({.Id = "my-own-id", .Location = "A101"});
    // The requested id "my-own-id" is not an object id, so this holds only if create replaced it.
    EXPECT_TRUE(common::db::IsOidHex(made.Id)) << made.Id;
    EXPECT_EQ(made.Id, common::utils::ToLowerAscii(made.Id));
    ASSERT_TRUE(made.Time);
    // The time must lie between two clock readings; testing for equality would fail when the
    // second changes during the insert.
    EXPECT_GE(*made.Time, before);
    EXPECT_LE(*made.Time, now());

    // Inserted second but dated long before the first record, so it comes first in storedDocs().
    const opRecord dated = add({.Time = 1234, .Fault = "漏水"});
    EXPECT_EQ(dated.Time, 1234);
    EXPECT_NE(dated.Id, made.Id);

    auto docs = storedDocs();
    ASSERT_EQ(docs.size(), 2u);
    // Comparing the whole document pins the field names, their order, and that values not given
    // are stored as null instead of being left out. Solve, also not given, is stored as false.
    EXPECT_EQ(docs[0], R"({ "oid" : ")" + dated.Id + R"(", "time" : 1234, "location" : null, "operator" : null, )"
                       R"("attendant" : null, "fault" : "漏水", "action" : null, "solve" : false })");
}

TEST_F(OperationLog, QueriesApplyEveryGivenConditionNewestFirst) {
    // Entry i at time 100 * i; operators ann and bob in turn; locations absent, "" and "R1" in turn.
    const char* kLocations[] = {nullptr, "", "R1"};
    // The remainder of i by 3 picks the location: 1, 4 and 7 get "", 2, 5 and 8 get "R1", and 3, 6
    // and 9 have none.
    for (int i = 1; i <= 9; ++i) {
        opRecord rec{.Time = 100 * i, .Operator = i % 2 ? "ann" : "bob", .Fault = i <= 3 ? "网络故障" : "其他故障"};
        if (const char* loc = kLocations[i % 3]) rec.Location = loc;
        add(rec);
    }
    // count is the number of all matches, while page holds the times expected on the returned page
    // alone.
    struct Case {
        const char* name;
        opQuery q;
        std::int64_t count;
        std::vector<std::int64_t> page;
    };
    // With page 2 and limit 2, ann's entries 900, 700, 500, 300, 100 lose their first two and give
    // 500 and 300, with a count of 5. In the combined case bob and R1 leave 800 and 200, and the
    // fault rules out 200.
    const Case kCases[] = {
        {"no condition", {}, 9, {900, 800, 700, 600, 500, 400, 300, 200, 100}},
        {"an operator within a time range", {.Start = 200, .Stop = 700, .Operator = "ann"}, 3, {700, 500, 300}},
        {"only a start, inclusive", {.Start = 800}, 2, {900, 800}},
        {"only a stop, inclusive", {.Stop = 200}, 2, {200, 100}},
        {"a fault", {.Fault = "网络故障"}, 3, {300, 200, 100}},
        {"a given empty location is not an absent one", {.Location = ""}, 3, {700, 400, 100}},
        {"a location", {.Location = "R1"}, 3, {800, 500, 200}},
        {"count counts beyond the page", {.Page = 2, .Limit = 2, .Operator = "ann"}, 5, {500, 300}},
        {"every condition at once",
         {.Start = 100, .Stop = 900, .Fault = "其他故障", .Operator = "bob", .Location = "R1"},
         1,
         {800}},
        {"nothing matches", {.Operator = "nobody"}, 0, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto page = gOperaSrv()->query(c.q);
        ASSERT_TRUE(page) << page.error().msg;
        EXPECT_EQ(page->Count, c.count);
        EXPECT_EQ(times(*page), c.page);
        // An empty page must have no list at all; times() gives an empty vector for both forms, so
        // it cannot tell them apart.
        EXPECT_EQ(page->Operation.has_value(), !c.page.empty());
    }
}

TEST_F(OperationLog, UpdateKeepsTheTimeAndNullsWhatTheRequestLeavesOut) {
    const opRecord a = add({.Time = 1000, .Location = "A", .Operator = "ann", .Action = "x", .Solve = false});
    add({.Time = 2000, .Location = "B"});
    // Index 1 is the record of time 2000, kept to show that an update of the other one leaves it
    // alone.
    const auto untouched = storedDocs()[1];

    // The sent time 5 must be ignored. Operator and Action were stored as "ann" and "x" but are
    // not sent, so they must become null: the update replaces fields, it does not merge them.
    ASSERT_TRUE(gOperaSrv()->update({.Id = a.Id, .Time = 5, .Location = "A2", .Fault = "显示故障", .Solve = true}));
    auto docs = storedDocs();
    EXPECT_EQ(docs[0], R"({ "oid" : ")" + a.Id + R"(", "time" : 1000, "location" : "A2", "operator" : null, )"
                       R"("attendant" : null, "fault" : "显示故障", "action" : null, "solve" : true })");
    EXPECT_EQ(docs[1], untouched);

    // A well-formed id that no record has must give an error and must not insert a record, which
    // the comparison of all documents below confirms.
    auto missing = gOperaSrv()->update({.Id = "0123456789abcdef01234567", .Action = "y"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().msg, common::db::kErrNoDocuments);
    EXPECT_EQ(storedDocs(), docs);
}

TEST_F(OperationLog, DeleteTakesTheListedIdsAndRefusesAMissingList) {
    const opRecord a = add({.Time = 1}), b = add({.Time = 2}), c = add({.Time = 3});

    // An absent list is an error, whereas an empty one succeeds and deletes nothing, so three
    // records remain after both calls.
    auto refused = gOperaSrv()->remove(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().msg, kErrInNeedsArray);
    EXPECT_TRUE(gOperaSrv()->remove(std::vector<std::string>{}));
    EXPECT_EQ(storedDocs().size(), 3u);

    // The middle id belongs to no record; it must neither fail the call nor keep the ids around it
    // from being deleted.
    ASSERT_TRUE(gOperaSrv()->remove(std::vector<std::string>{a.Id, "0123456789abcdef01234567", c.Id}));
    auto left = gOperaSrv()->query({});
    ASSERT_TRUE(left);
    ASSERT_EQ(left->Count, 1);
    EXPECT_EQ(left->Operation->front().Id, b.Id);
}

TEST(OperationsSubService, AnswersEveryActionWithNothing) {
    // Written with its namespace because the plain Init below is looked up in the operation
    // namespace first.
    system::Init();
    Init();
    for (const char* action : {"operations/get", "operations/", "operations/anything"}) {
        auto r = srvmagn::CallServiceApi(srvmagn::SystemSrv, action);
        ASSERT_TRUE(r) << action << ": " << r.error().msg;
        // The call succeeds, but the std::any it returns is empty.
        EXPECT_FALSE(r->has_value()) << action;
    }
}

}  // namespace
}  // namespace nv::system::operation
