/*
 * Fixes the exact behaviour of the JSON writer and reader through small records declared for the
 * tests. Each record lists its members in an NvFields overload, and that one list drives both
 * ways: Marshal turns a record into text, Unmarshal reads text into a fresh or an existing record
 * and returns an error as a value. Times are checked both as RFC 3339 text and as stored
 * milliseconds. The time tests set the process-wide TZ before their first check, so none relies on
 * the zone another left behind.
 */
#include "common/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>

namespace nv::common::json {
namespace {

struct Inner {
    std::string Name;
    int Level = 0;
};
// The reader and writer reach this overload by argument-dependent lookup through the tag's
// template argument, so it has to stay in the namespace of its record. The tuple order is the
// order of the keys in the output.
constexpr auto NvFields(std::type_identity<Inner>) { return std::tuple{Field("name", &Inner::Name), Field("level", &Inner::Level)}; }

struct Sample {
    std::string Id;
    std::string Zed;
    std::string Alpha;
    double Ratio = 0;
    std::int64_t Count = 0;
    bool On = false;
    std::optional<std::vector<std::string>> List;
    std::vector<int> Plain;
    std::map<std::string, int> Map;
    std::string Secret;
    std::string Path;
    Bytes Raw;
    std::optional<Inner> Child;
    std::string Note;
};
// The field rules sit side by side here: zed comes before alpha to show that keys are not sorted,
// list lacks OmitEmpty so an absent list is written as null, secret goes neither out nor in, and
// path goes out but is not taken from a body.
constexpr auto NvFields(std::type_identity<Sample>) {
    return std::tuple{Field("id", &Sample::Id).Oid().OmitEmpty(),
                      Field("zed", &Sample::Zed),
                      Field("alpha", &Sample::Alpha),
                      Field("ratio", &Sample::Ratio),
                      Field("count", &Sample::Count),
                      Field("on", &Sample::On),
                      Field("list", &Sample::List),
                      Field("plain", &Sample::Plain).OmitEmpty(),
                      Field("map", &Sample::Map).OmitEmpty(),
                      Field("secret", &Sample::Secret).NoJson(),
                      Field("path", &Sample::Path).ReadOnly().OmitEmpty(),
                      Field("raw", &Sample::Raw).OmitEmpty(),
                      Field("child", &Sample::Child).OmitEmpty(),
                      Field("Note", &Sample::Note).OmitEmpty()};
}

TEST(JsonWriter, GoldenBytes) {
    struct Case {
        const char* name;
        Value value;
        const char* want;
    };
    // Doubles are written in fixed form from 1e-6 up to just below 1e21 and in exponent form
    // outside that range, with the fewest digits that read back as the same value: 1.5e-6 gives
    // 0.0000015, 1e-7 stays 1e-7. Integers stay integers, so -9007199254740993 loses no digit
    // although a double could not hold it.
    const Case kCases[] = {
        {"integral double", 180.0, "180"},
        {"fraction", 0.1, "0.1"},
        {"negative", -2.5, "-2.5"},
        {"big stays fixed", 1e20, "100000000000000000000"},
        {"1e21 in exponent form", 1e21, "1e+21"},
        {"1e-7 in exponent form", 1e-7, "1e-7"},
        {"1e-6 stays fixed", 1e-6, "0.000001"},
        // Beyond 2^53 the fixed form is the shortest digits padded with zeros, not the exact value.
        {"big integer padded", 123456789012345678901.0, "123456789012345680000"},
        {"2^63 padded", 9223372036854775808.0, "9223372036854776000"},
        {"2^64 padded", 18446744073709551616.0, "18446744073709552000"},
        {"below 1e21 padded", -9.999999999999999e20, "-999999999999999900000"},
        {"2^53 exact", 9007199254740992.0, "9007199254740992"},
        {"small fraction", 1.5e-6, "0.0000015"},
        {"fraction and integer", 1234.5678, "1234.5678"},
        {"negative zero", -0.0, "-0"},
        {"smallest subnormal", 5e-324, "5e-324"},
        {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
        // JSON has no NaN or infinity: null keeps the text readable.
        {"NaN", std::numeric_limits<double>::quiet_NaN(), "null"},
        {"infinity", -std::numeric_limits<double>::infinity(), "null"},
        {"int64", Value(std::int64_t{-9007199254740993}), "-9007199254740993"},
        {"uint64", Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {"html escapes", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"control characters", "\n\t\r\x01\x1f\x7f", "\"\\n\\t\\r\\u0001\\u001f\x7f\""},
        {"invalid utf-8", "ok\xff\xc3(\xed\xa0\x80", R"("ok\ufffd\ufffd(\ufffd\ufffd\ufffd")"},
        {"chinese intact", "操作成功", "\"操作成功\""},
        {"null", nullptr, "null"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Write(c.value), c.want);
    }
}

TEST(JsonWriter, RecordsInDeclaredOrderWithOmitRules) {
    Sample s;
    EXPECT_EQ(Marshal(s), R"({"zed":"","alpha":"","ratio":0,"count":0,"on":false,"list":null})");
    s.Id = "0123456789abcdef01234567";
    s.List = std::vector<std::string>{};
    s.Map = {{"b", 2}, {"a", 1}, {"C", 3}};
    s.Secret = "pw";
    s.Path = "/home/x";
    s.Raw.data = "hi";
    s.Child = Inner{"n", 2};
    s.Ratio = 180.0;
    EXPECT_EQ(Marshal(s), R"({"id":"0123456789abcdef01234567","zed":"","alpha":"","ratio":180,"count":0,"on":false,)"
                          R"("list":[],"map":{"C":3,"a":1,"b":2},"path":"/home/x","raw":"aGk=","child":{"name":"n","level":2}})");
}

TEST(JsonWriter, OptionalValuesOmitOnlyWhenAbsent) {
    EXPECT_TRUE(detail::IsEmpty(std::optional<int>{}));
    EXPECT_FALSE(detail::IsEmpty(std::optional<int>{0}));  // a present zero is written, as a pointer would be
    // An optional list counts as empty when it is absent and also when it holds no elements,
    // unlike the optional number above, so OmitEmpty drops both.
    EXPECT_TRUE(detail::IsEmpty(std::optional<std::vector<int>>{std::vector<int>{}}));
    EXPECT_FALSE(detail::IsEmpty(std::optional<std::vector<int>>{std::vector<int>{1}}));
}

TEST(JsonWriter, TimesInRfc3339) {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    // 1700000000 is 22:13:20 on 14 November in UTC, and eight hours on it is the 15th in Shanghai.
    // FormatTime follows the process zone, which is why tzset runs after each change of TZ. The
    // 250 ms print as .25, without the trailing zero.
    const Time t = Time(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
    EXPECT_EQ(FormatTime(t), "2023-11-15T06:13:20.25+08:00");
    EXPECT_EQ(ParseTime("2023-11-14T22:13:20.25Z"), t);
    EXPECT_EQ(ParseTime("2023-11-15T06:13:20.25+08:00"), t);
    EXPECT_EQ(ParseTime("2023-11-15 06:13:20"), std::nullopt);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(FormatTime(Time(std::chrono::seconds(0))), "1970-01-01T00:00:00Z");
}

// Texts a Time cannot hold or that are no RFC 3339 are refused, never read as another time.
TEST(JsonReader, TimesOutOfRangeOrMisspeltAreRefused) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const char* kRefused[] = {
        "0001-01-01T00:00:00Z",       // Go's zero time: before what a Time holds
        "9999-12-31T23:59:59Z",       // after it
        "2024-01-01T-1:00:00Z",       // signs and blanks are no digits
        "2024-01- 1T00:00:00Z",
        "+024-01-01T00:00:00Z",
        "2024-01-01T00:00:00+24:00",  // offsets past 23:59
        "2024-01-01T00:00:00+05:60",
        "2024-01-01T00:00:00+ab:cd",
    };
    for (const char* text : kRefused) EXPECT_EQ(ParseTime(text), std::nullopt) << text;
    EXPECT_EQ(ParseTime("2262-01-01T00:00:00Z"), Time(std::chrono::seconds(9214646400)));
    // The offset is ahead of UTC, so its 86340 seconds (23 h 59 min) are taken off the local time.
    // The half second is still added, since a fraction counts forward even before 1970.
    EXPECT_EQ(ParseTime("1700-01-01T00:00:00.5+23:59"),
              Time(std::chrono::seconds(-8520336000 - 86340) + std::chrono::milliseconds(500)));
    // A stored date is written whatever its year.
    EXPECT_EQ(FormatUnixMillis(-62135596800000), "0001-01-01T00:00:00Z");
    // Milliseconds before 1970 are split by rounding down: -1 is second -1 plus 999 ms, not second
    // 0 with a negative fraction.
    EXPECT_EQ(FormatUnixMillis(-1), "1969-12-31T23:59:59.999Z");
    // In nanoseconds this would be about -6.2e19, past the int64 limit of about 9.2e18, so it is
    // reported as absent and does not wrap to another date.
    EXPECT_EQ(TimeFromUnixMillis(-62135596800000), std::nullopt);
    EXPECT_EQ(TimeFromUnixMillis(1700000000250), Time(std::chrono::milliseconds(1700000000250)));
}

// At either end of what a Time holds, a stored date and its text admit the same
// instants, so a date read from storage is sent to a browser and read back as itself.
TEST(JsonReader, StoredAndWrittenTimesAgreeAtTheEdges) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    using std::chrono::milliseconds;
    const std::int64_t kFirstMs = -9223372036854, kLastMs = 9223372036854;  // INT64 ns, in whole ms
    // The two values just above kFirstMs straddle a whole second. kFirstMs + 852 is
    // -9223372036.002 s, whose second rounds down to -9223372037; that second alone lies before
    // the first instant a Time holds, and only its fraction brings it back in range. kFirstMs +
    // 856 is -9223372035.998 s, whose second -9223372036 fits by itself.
    for (std::int64_t ms : {kFirstMs, kFirstMs + 852, kFirstMs + 856, kLastMs - 1000, kLastMs}) {
        const auto stored = TimeFromUnixMillis(ms);
        ASSERT_TRUE(stored.has_value()) << ms;
        EXPECT_EQ(*stored, Time(milliseconds(ms))) << ms;
        EXPECT_EQ(ParseTime(FormatTime(*stored)), stored) << FormatTime(*stored);
    }
    for (std::int64_t ms : {kFirstMs - 1, kLastMs + 1}) EXPECT_EQ(TimeFromUnixMillis(ms), std::nullopt) << ms;
    // The limits hold to the nanosecond: -2^63 ns is second -9223372037 plus .145224192, so the
    // text one nanosecond earlier is refused.
    EXPECT_EQ(ParseTime("1677-09-21T00:12:43.145224191Z"), std::nullopt);
    EXPECT_EQ(ParseTime("1677-09-21T00:12:43.145224192Z"), Time(Time::duration::min()));
    EXPECT_EQ(ParseTime("2262-04-11T23:47:16.854775807Z"), Time(Time::duration::max()));
    EXPECT_EQ(ParseTime("2262-04-11T23:47:16.854775808Z"), std::nullopt);
}

// Numbers read back as the double they spell, so what the writer writes reads back as
// itself (the parser of Boost 1.81 reads some of these into a neighbouring double).
TEST(JsonReader, NumbersReadAsTheDoubleTheySpell) {
    const char* kTexts[] = {"-957951.5431665459", "-387626.64652508684", "-214952.13815883046",
                            "1.2345678901234567e-301", "0.1", "180", "1e+21", "5e-324"};
    for (const char* text : kTexts) {
        auto v = Parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(Write(*v), text);
        EXPECT_EQ(v->to_number<double>(), std::strtod(text, nullptr)) << text;
    }
    EXPECT_EQ(Parse("[1,2").error().msg, "unexpected end of JSON input");
    EXPECT_EQ(Parse("{} x").error().msg, "invalid JSON: extra data");
    // 18446744073709551615 is 2^64-1: too large for int64 and rounded by a double, so it comes
    // back intact only if it is kept as an unsigned integer.
    EXPECT_EQ(Write(*Parse(R"({"a":[1,-2,18446744073709551615,2.5,"x",null,true]})")),
              R"({"a":[1,-2,18446744073709551615,2.5,"x",null,true]})");
}

TEST(JsonReader, BindsBodiesAsPeersSendThem) {
    struct Case {
        const char* name;
        const char* body;
        bool ok;
        std::string zed, alpha;
        std::int64_t count;
        std::optional<std::vector<std::string>> list;
    };
    const std::optional<std::vector<std::string>> unset;
    // A key matches its field without regard to case, but an exact match wins even when the folded
    // one comes first in the body, as Zed before zed does. null leaves a list unset while [] sets
    // it to an empty list. Texts and numbers are not converted into each other, and 1.5 is not cut
    // to 1.
    const Case kCases[] = {
        {"exact keys", R"({"zed":"z","alpha":"a","count":3})", true, "z", "a", 3, unset},
        {"case folded", R"({"ZED":"z","Alpha":"a","COUNT":4})", true, "z", "a", 4, unset},
        {"exact beats folded", R"({"Zed":"folded","zed":"exact"})", true, "exact", "", 0, unset},
        {"unknown keys ignored", R"({"nope":1,"zed":"z"})", true, "z", "", 0, unset},
        {"null leaves values", R"({"zed":null,"list":null})", true, "", "", 0, unset},
        {"empty list stays empty", R"({"list":[]})", true, "", "", 0, std::vector<std::string>{}},
        {"list", R"({"list":["a","b"]})", true, "", "", 0, std::vector<std::string>{"a", "b"}},
        {"text for a number", R"({"count":"3"})", false, "", "", 0, unset},
        {"fraction for an integer", R"({"count":1.5})", false, "", "", 0, unset},
        {"number for a text", R"({"zed":5})", false, "", "", 0, unset},
        {"wrong list element", R"({"list":[1]})", false, "", "", 0, unset},
        {"not an object", R"([1,2])", false, "", "", 0, unset},
        {"syntax error", R"({"zed":)", false, "", "", 0, unset},
        {"never-exchanged field ignored", R"({"secret":"s","path":"/etc/passwd"})", true, "", "", 0, unset},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Sample s;
        auto st = Unmarshal(c.body, s);
        EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().msg);
        if (!c.ok) continue;
        EXPECT_EQ(s.Zed, c.zed);
        EXPECT_EQ(s.Alpha, c.alpha);
        EXPECT_EQ(s.Count, c.count);
        EXPECT_EQ(s.List, c.list);
        EXPECT_EQ(s.Secret, "");
        EXPECT_EQ(s.Path, "");
    }
    EXPECT_EQ(Unmarshal<Sample>(R"({"count":"3"})").error().msg,
              "json: cannot unmarshal string into field count of type int");
}

TEST(JsonReader, ObjectIdTexts) {
    struct Case {
        const char* id;
        bool ok;
        const char* stored;
    };
    // An id is 24 hexadecimal digits, stored in lower case, or empty. The id of 24 zeros is read
    // as no id and stored as empty; 23 digits, the letter g or a number instead of a text are
    // refused.
    const Case kCases[] = {
        {R"("")", true, ""},
        {R"("0123456789abcdef01234567")", true, "0123456789abcdef01234567"},
        {R"("0123456789ABCDEF01234567")", true, "0123456789abcdef01234567"},
        {R"("000000000000000000000000")", true, ""},
        {R"("0123456789abcdef0123456")", false, ""},
        {R"("0123456789abcdef0123456g")", false, ""},
        {R"(12)", false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id);
        auto s = Unmarshal<Sample>(std::string(R"({"id":)") + c.id + "}");
        ASSERT_EQ(s.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(s->Id, c.stored);
        }
    }
    EXPECT_EQ(Unmarshal<Sample>(R"({"id":"xyz"})").error().msg, kErrInvalidOid);
}

// A record whose zero id is an id of its own.
struct ZeroIdBody {
    std::string Id;
};
// ZeroId keeps 24 zeros as they stand, where a plain Oid field turns them into an empty text.
// Without OmitEmpty the id is written even when empty.
constexpr auto NvFields(std::type_identity<ZeroIdBody>) { return std::tuple{Field("id", &ZeroIdBody::Id).Oid().ZeroId()}; }

TEST(JsonReader, ZeroIdsThatAreIds) {
    const std::string zeros(24, '0');
    struct Case {
        std::string body;
        const char* stored;  // nullptr: unreadable
    };
    const Case kCases[] = {
        {R"({"id":""})", ""},
        {R"({})", ""},
        {R"({"id":null})", ""},
        {R"({"id":")" + zeros + R"("})", "000000000000000000000000"},
        {R"({"id":"0123456789ABCDEF01234567"})", "0123456789abcdef01234567"},
        {R"({"id":"0"})", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        auto got = Unmarshal<ZeroIdBody>(c.body);
        ASSERT_EQ(got.has_value(), c.stored != nullptr);
        if (c.stored) {
            EXPECT_EQ(got->Id, c.stored);
            // Writing back gives the stored form and not the text that was read: upper case
            // returns in lower case, and a missing or null id returns as an empty text.
            EXPECT_EQ(Marshal(*got), R"({"id":")" + std::string(c.stored) + R"("})");
        }
    }
}

TEST(JsonReader, EachKeyReadsPastAWrongType) {
    struct Case {
        const char* body;
        const char* err;  // the first error, nullptr for none
        std::string zed, alpha;
        std::int64_t count;
    };
    // A value of the wrong type leaves its field as it was and reading goes on: count keeps 0 in
    // the first case while zed and alpha are filled. Of the two wrong fields in the second case
    // just zed, the first, is reported, and count still becomes 2.
    const Case kCases[] = {
        {R"({"count":"3","zed":"z","alpha":"a"})", "json: cannot unmarshal string into field count of type int", "z",
         "a", 0},
        {R"({"zed":5,"alpha":7,"count":2})", "json: cannot unmarshal number 5 into field zed of type string", "", "", 2},
        {R"({"zed":"z","count":1})", nullptr, "z", "", 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        Sample s;
        auto st = UnmarshalEachKey(c.body, s);
        EXPECT_EQ(st ? "" : st.error().msg, c.err ? c.err : "");
        EXPECT_EQ(s.Zed, c.zed);
        EXPECT_EQ(s.Alpha, c.alpha);
        EXPECT_EQ(s.Count, c.count);
    }
    Sample s;
    EXPECT_FALSE(UnmarshalEachKey("[1]", s));
    EXPECT_FALSE(UnmarshalEachKey(R"({"zed":)", s));
}

struct IdBody {
    std::vector<std::string> Id;
};
// On a list, Oid applies to each element: digits are lowered and an empty id keeps its place, but
// one bad element fails the whole read.
constexpr auto NvFields(std::type_identity<IdBody>) { return std::tuple{Field("id", &IdBody::Id).Oid()}; }

TEST(JsonReader, ObjectIdLists) {
    auto ok = Unmarshal<IdBody>(R"({"id":["0123456789ABCDEF01234567",""]})");
    ASSERT_TRUE(ok) << ok.error().msg;
    EXPECT_EQ(ok->Id, (std::vector<std::string>{"0123456789abcdef01234567", ""}));
    EXPECT_EQ(Unmarshal<IdBody>(R"({"id":["0123456789abcdef01234567","nope"]})").error().msg, kErrInvalidOid);
    EXPECT_FALSE(Unmarshal<IdBody>(R"({"id":[5]})"));
}

TEST(JsonReader, NestedRecordsMapsAndBytes) {
    auto s = Unmarshal<Sample>(R"({"child":{"NAME":"x","level":7},"map":{"k":1},"raw":"aGk=","ratio":2})");
    ASSERT_TRUE(s) << s.error().msg;
    ASSERT_TRUE(s->Child);
    EXPECT_EQ(s->Child->Name, "x");
    EXPECT_EQ(s->Child->Level, 7);
    EXPECT_EQ(s->Map.at("k"), 1);
    EXPECT_EQ(s->Raw.data, "hi");
    EXPECT_EQ(s->Ratio, 2.0);
    EXPECT_EQ(Unmarshal<Sample>(R"({"child":{"level":"x"}})").error().msg,
              "json: cannot unmarshal string into field level of type int");
    EXPECT_FALSE(Unmarshal<Sample>(R"({"raw":"a"})"));
}

// A tree of shared nodes, as the task group tree holds its sub-groups.
struct TreeNode {
    std::string Name;
    std::vector<std::shared_ptr<TreeNode>> Children;
    std::shared_ptr<Inner> Extra;
};
constexpr auto NvFields(std::type_identity<TreeNode>) {
    return std::tuple{Field("name", &TreeNode::Name), Field("children", &TreeNode::Children).OmitEmpty(),
                      Field("extra", &TreeNode::Extra).OmitEmpty()};
}

TEST(JsonCodec, SharedRecordsNestAndReadAsPointers) {
    auto leaf = std::make_shared<TreeNode>(TreeNode{"leaf", {}, std::make_shared<Inner>(Inner{"x", 1})});
    const TreeNode root{"root", {leaf, std::make_shared<TreeNode>(TreeNode{"empty", {}, nullptr})}, nullptr};
    const std::string text = Marshal(root);
    EXPECT_EQ(text, R"({"name":"root","children":[{"name":"leaf","extra":{"name":"x","level":1}},{"name":"empty"}]})");

    auto back = Unmarshal<TreeNode>(text);
    ASSERT_TRUE(back) << back.error().msg;
    ASSERT_EQ(back->Children.size(), 2u);
    EXPECT_EQ(back->Children[0]->Name, "leaf");
    ASSERT_TRUE(back->Children[0]->Extra);
    EXPECT_EQ(back->Children[0]->Extra->Level, 1);
    EXPECT_EQ(back->Children[1]->Extra, nullptr);
    EXPECT_EQ(Marshal(*back), text);

    // Reading into a record never changes the node that another holder shares.
    TreeNode into{"into", {}, leaf->Extra};
    // into.Extra and leaf->Extra are the same object at this point. The new level goes into a
    // separate object that starts with the old values, which is why Name is still x although the
    // body did not send it.
    ASSERT_TRUE(Unmarshal(R"({"extra":{"level":9}})", into));
    EXPECT_EQ(into.Extra->Name, "x");
    EXPECT_EQ(into.Extra->Level, 9);
    EXPECT_EQ(leaf->Extra->Level, 1);
    // null clears a held pointer, and within a list it stays as an element, so code that walks
    // Children can meet null nodes.
    ASSERT_TRUE(Unmarshal(R"({"extra":null,"children":[null]})", into));
    EXPECT_EQ(into.Extra, nullptr);
    ASSERT_EQ(into.Children.size(), 1u);
    EXPECT_EQ(into.Children[0], nullptr);
    EXPECT_EQ(Unmarshal<TreeNode>(R"({"children":[{"name":5}]})").error().msg,
              "json: cannot unmarshal number 5 into field name of type string");
}

}  // namespace
}  // namespace nv::common::json
