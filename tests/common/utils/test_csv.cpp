// CSV read as Go's encoding/csv reads it, its error texts included.
#include "common/utils/csv.hpp"

#include <gtest/gtest.h>

namespace nv::common::utils {
namespace {

using Records = std::vector<CsvRecord>;

// A row expects either records or an error text. A null error means success; when error is set,
// want is not looked at.
struct Case {
    const char* name;
    std::string_view input;
    Records want;
    const char* error = nullptr;
};

const Case kCases[] = {
    {"plain", "a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
    {"no final line end", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
    {"CR LF and a CR before the end", "a,b\r\nc,d\r", {{"a", "b"}, {"c", "d"}}},
    {"spaces kept", " a , b \n", {{" a ", " b "}}},
    {"empty fields", ",,\n", {{"", "", ""}}},
    {"empty lines skipped", "\n\r\na\n\n\nb\n\n", {{"a"}, {"b"}}},
    {"a line of spaces is a record", "a\n \n", {{"a"}, {" "}}},
    {"quoted", R"("a,b","c""d","")"
               "\n",
     {{"a,b", "c\"d", ""}}},
    {"quoted over lines, CR LF read as LF", "\"x\r\ny\",z\r\n", {{"x\ny", "z"}}},
    {"quoted empty line kept", "\"a\n\nb\"\n", {{"a\n\nb"}}},
    {"a lone CR stays", "a\rb,c\n", {{"a\rb", "c"}}},
    {"Chinese", "姓名,电话\n张三,\"18888888888\"\n", {{"姓名", "电话"}, {"张三", "18888888888"}}},
    {"nothing", "", {}},
    {"only empty lines", "\n\r\n\n", {}},
    {"field count counts skipped lines", "h1,h2\n\na,b\nc,d,e\n", {}, "record on line 4: wrong number of fields"},
    {"fewer fields", "a,b\nc\n", {}, "record on line 2: wrong number of fields"},
    {"bare quote", "a,b\"c\n", {}, "parse error on line 1, column 4: bare \" in non-quoted-field"},
    {"bare quote after Chinese", "张三,x\"\n", {}, "parse error on line 1, column 9: bare \" in non-quoted-field"},
    {"text after a closing quote", "张,\"x\"y\n", {},
     "parse error on line 1, column 7: extraneous or missing \" in quoted-field"},
    {"space after a closing quote", "\"a\" ,b\n", {}, "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
    {"quote left open", "a,\"b", {}, "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
    {"quote left open over lines", "a,\"b\nc\n", {}, "record on line 1; parse error on line 2, column 3: extraneous or "
                                                  "missing \" in quoted-field"},
    {"bad quote on a later line", "a,\"b\nc\"d,e\n", {}, "record on line 1; parse error on line 2, column 2: extraneous or "
                                                       "missing \" in quoted-field"},
    {"error after good records", "a\n\nb\n\"c\n", {}, "parse error on line 4, column 4: extraneous or missing \" in quoted-field"},
};

// Success means the whole input was good: an error in a late record gives an error and no records,
// even when the earlier ones were fine.
TEST(ReadAllCsv, ReadsAsGoDoes) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto got = ReadAllCsv(c.input);
        if (c.error) {
            // ASSERT leaves the test function on failure, so error() is not read from a result
            // that holds records. The rows after it are then not run.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().msg, c.error);
        } else {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // touched on success.
            ASSERT_TRUE(got) << got.error().msg;
            EXPECT_EQ(*got, c.want);
        }
    }
}

}  // namespace
}  // namespace nv::common::utils
