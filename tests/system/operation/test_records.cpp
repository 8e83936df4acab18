// The entry and query records in JSON and BSON, and the page cut.
#include "common/db/db.hpp"
#include "common/json/json.hpp"
#include "system/operation/operation.hpp"
#include "system/operation/operation_internal.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace nv::system::operation {
namespace {

namespace json = common::json;

// Pins down how entries and queries are read and written, and which entries a page holds, all in
// memory. An opRecord has two outward forms that treat absent texts differently: JSON replies drop
// the key, stored documents keep it with null. An opQuery is strict about types when read from a
// body. This record has every field set, so it serves for the full JSON reply and for the trip
// through BSON and back.
const opRecord kFull{"0123456789abcdef01234567", 1693547100, "A101", "ann", "bob", "网络故障", "reboot", true};

TEST(OpRecord, RepliesLeaveAbsentTextsOutButAlwaysWriteIdTimeAndSolve) {
    EXPECT_EQ(json::Marshal(opRecord{}), R"({"oid":"","time":null,"solve":false})");
    // A text that is set but empty is still written; only one that was never set disappears.
    EXPECT_EQ(json::Marshal(opRecord{.Location = ""}), R"({"oid":"","time":null,"location":"","solve":false})");
    EXPECT_EQ(json::Marshal(kFull), R"({"oid":"0123456789abcdef01234567","time":1693547100,"location":"A101",)"
                                    R"("operator":"ann","attendant":"bob","fault":"网络故障","action":"reboot",)"
                                    R"("solve":true})");
}

TEST(OpRecord, StoredDocumentsCarryEveryKeyWithNullForTheAbsent) {
    // The stored form keeps the same distinction: the operator set to "" stays "", while the unset
    // texts become null.
    EXPECT_EQ(common::db::ToBson(opRecord{.Id = "x", .Operator = ""}).ToJson(),
              R"({ "oid" : "x", "time" : null, "location" : null, "operator" : "", "attendant" : null, )"
              R"("fault" : null, "action" : null, "solve" : false })");
    auto back = common::db::FromBson<opRecord>(common::db::ToBson(kFull).get());
    ASSERT_TRUE(back) << back.error().msg;
    // Comparing the JSON of both sides covers all eight fields at once, since a text lost on the
    // way would drop its key.
    EXPECT_EQ(json::Marshal(*back), json::Marshal(kFull));
}

TEST(OpRecord, BodiesGiveOnlyTheRecordsFieldsAnyCase) {
    // Keys match in any case, and pwd, token and uid are skipped without an error. The null
    // location reads as absent, so its key is missing from the output below.
    auto rec = json::Unmarshal<opRecord>(
        R"({"OID":"abc","Time":5,"pwd":"secret","token":"t","location":null,"ACTION":"a","solve":true,"uid":"u"})");
    ASSERT_TRUE(rec) << rec.error().msg;
    EXPECT_EQ(json::Marshal(*rec), R"({"oid":"abc","time":5,"action":"a","solve":true})");
}

TEST(OpQuery, FilterValuesMustBeTextsOrIntegers) {
    struct Case {
        const char* body;
        const char* err;  // "" when the body reads
    };
    // Null is accepted as no value, but an object is refused for texts and integers alike, so a
    // query operator such as {"$ne":""} cannot take a filter value's place. Numbers are not
    // converted either: "5" is no integer and 1.5 is not rounded.
    const Case kCases[] = {
        {R"({"page":1,"limit":10,"time0":1,"time1":2,"fault":"f","operator":"o","location":""})", ""},
        {R"({"operator":null,"location":null,"time0":null})", ""},
        {R"({"operator":{"$ne":""}})", "json: cannot unmarshal object into field operator of type string"},
        {R"({"location":["a"]})", "json: cannot unmarshal array into field location of type string"},
        {R"({"fault":5})", "json: cannot unmarshal number 5 into field fault of type string"},
        {R"({"time0":{"$gt":0}})", "json: cannot unmarshal object into field time0 of type int"},
        {R"({"time1":"5"})", "json: cannot unmarshal string into field time1 of type int"},
        {R"({"page":1.5})", "json: cannot unmarshal number 1.5 into field page of type int"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        auto q = json::Unmarshal<opQuery>(c.body);
        if (*c.err == '\0') EXPECT_TRUE(q) << q.error().msg;
        else EXPECT_EQ(q ? "" : q.error().msg, c.err);
    }
    // An empty text is a value and null is none; the two must stay apart after reading.
    auto q = json::Unmarshal<opQuery>(R"({"location":"","operator":null})");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Location, std::optional<std::string>(""));
    EXPECT_FALSE(q->Operator);
}

TEST(CutPage, FollowsThePageRule) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::size_t count;
        std::int64_t page, limit;
        std::optional<std::pair<std::int64_t, std::int64_t>> want;  // [first, last) positions, nullopt: null page
    };
    // Page 3 of 10 starts at 20 and is cut at 25, the end of the list; page 4 would start at 30
    // and gives a null page, not an empty one. Page 0 or limit 0 gives the whole list, yet page 0
    // with limit -5 starts at (0 - 1) * -5 = 5. The rows with kMax and kMin have products beyond
    // 64 bits, or at their edge, and must still give a defined result.
    const Case kCases[] = {
        {25, 1, 10, std::pair{0, 10}},  {25, 2, 10, std::pair{10, 20}},  {25, 3, 10, std::pair{20, 25}},
        {25, 4, 10, std::nullopt},      {25, 0, 0, std::pair{0, 25}},    {25, 1, 0, std::pair{0, 25}},
        {25, 0, 5, std::pair{0, 25}},   {25, -1, 5, std::pair{0, 25}},   {25, 1, -5, std::pair{0, 25}},
        {25, 0, -5, std::pair{5, 25}},  {25, -1, -1, std::nullopt},      {25, -3, -2, std::nullopt},
        {0, 1, 10, std::nullopt},       {0, 0, 0, std::nullopt},         {25, kMax, kMax, std::nullopt},
        {25, kMin, 2, std::pair{0, 25}}, {25, 2, kMax, std::nullopt},    {25, 1, kMax, std::pair{0, 25}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.count << " entries, page " << c.page << ", limit " << c.limit);
        std::vector<opRecord> all(c.count);
        // Each id is the entry's position, so the first and last id of a page show which slice was
        // cut.
        for (std::size_t i = 0; i < c.count; ++i) all[i].Id = std::to_string(i);
        const opPage page = cutPage(all, c.page, c.limit);
        // Count is the size of the whole list, even when the page is null or holds fewer entries.
        EXPECT_EQ(page.Count, static_cast<std::int64_t>(c.count));
        ASSERT_EQ(page.Operation.has_value(), c.want.has_value());
        // A null page has no entries to compare, and reading the optional below would be
        // undefined.
        if (!c.want) continue;
        // The size is asserted first because front and back need a list that is not empty; each
        // range in the table holds at least one entry.
        ASSERT_EQ(static_cast<std::int64_t>(page.Operation->size()), c.want->second - c.want->first);
        EXPECT_EQ(page.Operation->front().Id, std::to_string(c.want->first));
        EXPECT_EQ(page.Operation->back().Id, std::to_string(c.want->second - 1));
    }
}

}  // namespace
}  // namespace nv::system::operation
