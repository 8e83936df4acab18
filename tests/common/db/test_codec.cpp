/*
 * Checks how records turn into BSON documents and back, driven by the field table each record type
 * declares through NvFields. Most tests build a record, write it with ToBson, compare the extended
 * JSON text or the values, and read it again with FromBson. Others start from hand-written
 * extended JSON, to reach stored forms that ToBson would not produce and to pin the exact error
 * messages. The record types differ in the rules they exercise: ids, omitted fields, shared nested
 * records, id lists and values that BSON cannot hold as they are.
 */
#include "common/db/codec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace nv::common::db {
namespace {

using json::Field;

struct Stored {
    std::string Id;
    std::string Name;
    std::int64_t Big = 0;
    int Small = 0;
    double Ratio = 0;
    bool Flag = false;
    std::string Pwd;
    std::vector<std::string> Tags;
    std::string JsonOnly;
};
// Argument-dependent lookup finds this table through the type_identity argument, so it must stand
// in the record's namespace. The first name is the JSON key and also the BSON key unless Bson()
// gives another: the id is "uid" in JSON but "_id" in storage.
constexpr auto NvFields(std::type_identity<Stored>) {
    return std::tuple{Field("uid", &Stored::Id).Bson("_id").Oid(), Field("name", &Stored::Name),
                      Field("big", &Stored::Big),  Field("small", &Stored::Small),
                      Field("ratio", &Stored::Ratio), Field("flag", &Stored::Flag),
                      Field("pwd", &Stored::Pwd).NoJson(), Field("tags", &Stored::Tags).BsonOmitEmpty(),
                      Field("extra", &Stored::JsonOnly).NoBson()};
}

TEST(BsonCodec, RoundTripUsesBsonKeysAndRules) {
    Stored s{"0123456789abcdef01234567", "名字", 1LL << 40, -3, 1.5, true, "hash", {}, "x"};
    BsonDoc doc = ToBson(s);
    // Tags is empty and omitted, JsonOnly is never stored, and Pwd is present because NoJson
    // doesn't affect storage. Big is 1 << 40 = 1099511627776, too wide for 32 bits.
    EXPECT_EQ(doc.ToJson(), R"({ "_id" : { "$oid" : "0123456789abcdef01234567" }, "name" : "名字", "big" : 1099511627776, )"
                            R"("small" : -3, "ratio" : 1.5, "flag" : true, "pwd" : "hash" })");
    auto back = FromBson<Stored>(doc.get());
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(back->Id, s.Id);
    EXPECT_EQ(back->Name, s.Name);
    EXPECT_EQ(back->Big, s.Big);
    EXPECT_EQ(back->Small, -3);
    EXPECT_EQ(back->Pwd, "hash");
    // The source held "x", but a NoBson field never reached the document, so it keeps its default.
    EXPECT_EQ(back->JsonOnly, "");
    // A zero id is never stored, so the server makes one.
    EXPECT_EQ(ToBson(Stored{}).ToJson().find("_id"), std::string::npos);
}

TEST(BsonCodec, IntegersFromAnyIntegralForm) {
    struct Case {
        const char* doc;
        bool ok;
        std::int64_t big;
        int small;
    };
    // A number is accepted by value, not by stored width: 9.0 reads as 9, while 9.5 has a fraction
    // and fails. 4294967296 is 2^32 and doesn't fit the int field. Text is refused even when it
    // spells a number. A null leaves the default, and an unknown key is ignored.
    const Case kCases[] = {
        {R"({"big":{"$numberInt":"7"},"small":{"$numberLong":"8"}})", true, 7, 8},
        {R"({"big":{"$numberDouble":"9.0"},"small":{"$numberDouble":"-2.0"}})", true, 9, -2},
        {R"({"big":{"$numberDouble":"9.5"}})", false, 0, 0},
        {R"({"small":{"$numberLong":"4294967296"}})", false, 0, 0},
        {R"({"big":"7"})", false, 0, 0},
        {R"({"big":null,"other":"ignored"})", true, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.doc);
        auto doc = BsonFromJson(c.doc);
        ASSERT_TRUE(doc);
        auto s = FromBson<Stored>(doc->get());
        ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().msg);
        if (c.ok) {
            EXPECT_EQ(s->Big, c.big);
            EXPECT_EQ(s->Small, c.small);
        }
    }
    // The message names both the key and the stored type, so a bad document can be traced to its
    // field.
    auto wrong = BsonFromJson(R"({"name":5})");
    EXPECT_EQ(FromBson<Stored>(wrong->get()).error().msg,
              "error decoding key name: cannot decode 32-bit integer into a string type");
}

// A tree of shared nodes stored as nested documents, as the task group tree is.
struct Node {
    std::string Id;
    std::vector<std::shared_ptr<Node>> Children;
    std::shared_ptr<Node> Link;
};
// Children is written even when empty, so a leaf shows an empty array; a null Link is left out
// altogether.
constexpr auto NvFields(std::type_identity<Node>) {
    return std::tuple{Field("id", &Node::Id).Bson("_id"), Field("children", &Node::Children),
                      Field("link", &Node::Link).BsonOmitEmpty()};
}

TEST(BsonCodec, SharedRecordsNestAsDocuments) {
    auto child = std::make_shared<Node>(Node{"c", {}, nullptr});
    // The null child must keep its place in the array: it is written as null and read back as a
    // null pointer, so the size stays 2.
    const Node root{"r", {child, nullptr}, std::make_shared<Node>(Node{"l", {}, nullptr})};
    BsonDoc doc = ToBson(root);
    EXPECT_EQ(doc.ToJson(), R"({ "_id" : "r", "children" : [ { "_id" : "c", "children" : [  ] }, null ], )"
                            R"("link" : { "_id" : "l", "children" : [  ] } })");
    auto back = FromBson<Node>(doc.get());
    ASSERT_TRUE(back) << back.error().msg;
    ASSERT_EQ(back->Children.size(), 2u);
    ASSERT_TRUE(back->Children[0]);
    EXPECT_EQ(back->Children[0]->Id, "c");
    EXPECT_NE(back->Children[0], child);  // read as new nodes
    EXPECT_EQ(back->Children[1], nullptr);
    ASSERT_TRUE(back->Link);
    EXPECT_EQ(back->Link->Id, "l");
    // Writing the tree that was read gives the same text, which covers the parts not compared one
    // by one above.
    EXPECT_EQ(ToBson(*back).ToJson(), doc.ToJson());

    // The error names the innermost key, "_id", not the "children" array around it.
    auto bad = BsonFromJson(R"({"children":[{"_id":5}]})");
    EXPECT_EQ(FromBson<Node>(bad->get()).error().msg,
              "error decoding key _id: cannot decode 32-bit integer into a string type");
}

struct IdList {
    std::vector<std::string> Ids;
};
// On a list, Oid() applies to each element.
constexpr auto NvFields(std::type_identity<IdList>) { return std::tuple{Field("ids", &IdList::Ids).Oid()}; }

TEST(BsonCodec, ObjectIdListsAsObjectIds) {
    // An empty id inside a list is written as the zero ObjectId and reads back as empty, so the
    // other elements keep their positions. A single empty id field is omitted instead.
    BsonDoc doc = ToBson(IdList{{"0123456789abcdef01234567", ""}});
    EXPECT_EQ(doc.ToJson(), R"({ "ids" : [ { "$oid" : "0123456789abcdef01234567" }, { "$oid" : "000000000000000000000000" } ] })");
    auto back = FromBson<IdList>(doc.get());
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(back->Ids, (std::vector<std::string>{"0123456789abcdef01234567", ""}));
    // Strings are refused in an ObjectId list, even one of 24 hex digits.
    auto texts = BsonFromJson(R"({"ids":["0123456789abcdef01234567"]})");
    EXPECT_FALSE(FromBson<IdList>(texts->get()));
}

struct ZeroIdRecord {
    std::string Id;
};
// ZeroId() makes 24 zeros an id in its own right: it is stored and read back as those digits,
// where a plain Oid() field treats zero as no id.
constexpr auto NvFields(std::type_identity<ZeroIdRecord>) {
    return std::tuple{Field("id", &ZeroIdRecord::Id).Bson("_id").Oid().ZeroId()};
}

TEST(BsonCodec, AZeroIdThatIsAnIdIsStoredAndReadAsItself) {
    const std::string zeros(24, '0');
    const BsonDoc doc = ToBson(ZeroIdRecord{zeros});
    EXPECT_EQ(doc.ToJson(), R"({ "_id" : { "$oid" : "000000000000000000000000" } })");
    auto back = FromBson<ZeroIdRecord>(doc.get());
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(back->Id, zeros);
    // No id is still no id.
    EXPECT_EQ(ToBson(ZeroIdRecord{}).ToJson(), "{ }");
}

// What storage cannot hold as it is: an unsigned 64-bit field past INT64_MAX, free JSON
// with such a number, keys with a NUL, and dates a Time cannot hold.
struct Wide {
    std::uint64_t Big = 0;
    std::map<std::string, std::vector<int>> Lists{};
    json::Value Free{};
    json::Time At{};
};
constexpr auto NvFields(std::type_identity<Wide>) {
    return std::tuple{Field("big", &Wide::Big), Field("lists", &Wide::Lists), Field("free", &Wide::Free),
                      Field("at", &Wide::At)};
}

TEST(BsonCodec, AnUnsignedFieldPastInt64ReadsBackAsItself) {
    // The values are zero, 2^63, the first number past INT64_MAX, and 2^64 - 1, the largest the
    // field holds.
    for (const std::uint64_t big : {std::uint64_t{0}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
        const BsonDoc doc = ToBson(Wide{.Big = big});
        auto back = FromBson<Wide>(doc.get());
        ASSERT_TRUE(back) << back.error().msg;
        EXPECT_EQ(back->Big, big);
    }
    // A negative int32 is still no unsigned number.
    EXPECT_FALSE(FromBson<Wide>(BsonFromJson(R"({"big":{"$numberInt":"-1"}})")->get()));
}

TEST(BsonCodec, FreeJsonNumbersPastInt64AreStoredAsDoubles) {
    // The first number is 2^64 - 1; the nearest double is 2^64 = 18446744073709551616, which the
    // next check looks for. The second is INT64_MAX itself, which still fits and stays exact.
    const BsonDoc doc = ToBson(Wide{.Free = *json::Parse(R"({"n":18446744073709551615,"m":9223372036854775807})")});
    EXPECT_NE(doc.ToJson().find(R"("n" : 18446744073709551616.0)"), std::string::npos) << doc.ToJson();
    auto back = FromBson<Wide>(doc.get());
    ASSERT_TRUE(back) << back.error().msg;
    // The double comes back in its shortest digits, hence the trailing zeros; the int64 is
    // unchanged.
    EXPECT_EQ(json::Write(back->Free), R"({"n":18446744073709552000,"m":9223372036854775807})");
}

TEST(BsonCodec, EntriesUnderKeysWithNulAreLeftOut) {
    Wide w;
    // The explicit length 3 is needed: built from the literal alone, the string would end at the
    // NUL and become the valid key "a".
    w.Lists = {{std::string("a\0b", 3), {1}}, {"ok", {2}}};
    // The keys with a NUL hold an object, an array and a number, so each kind of value is left out
    // whole, while "kept" survives with its contents.
    w.Free = *json::Parse(R"({"x\u0000":{"deep":[1]},"arr\u0000":[1],"n\u0000":1,"kept":{"y":[2]}})");
    const BsonDoc doc = ToBson(w);
    auto back = FromBson<Wide>(doc.get());
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(back->Lists, (std::map<std::string, std::vector<int>>{{"ok", {2}}}));
    EXPECT_EQ(json::Write(back->Free), R"({"kept":{"y":[2]}})");
}

TEST(BsonCodec, DatesATimeCannotHold) {
    // Go's zero time, as its driver stores it.
    auto doc = BsonFromJson(R"({"at":{"$date":{"$numberLong":"-62135596800000"}}})");
    ASSERT_TRUE(doc);
    // A field of type Time refuses the date with an error instead of storing a wrong moment.
    EXPECT_EQ(FromBson<Wide>(doc->get()).error().msg, "error decoding key at: the date is out of range");
    json::Value v;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "at"));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Read into a free JSON value, the same date becomes text, so the Time range doesn't apply.
    // The zone is set to UTC beforehand because the expected text ends in "Z".
    ASSERT_TRUE(ReadValue(&it, v));
    EXPECT_EQ(json::Write(v), R"("0001-01-01T00:00:00Z")");
}

}  // namespace
}  // namespace nv::common::db
