/*
 * Pins the exact JSON of the reply envelope: when data is carried, which message a code gets in
 * which language, and how a reply becomes an HTTP response.
 */
#include "common/httputils/httputils.hpp"

#include <gtest/gtest.h>

namespace nv::common::httputils {
namespace {

TEST(Envelope, CodeAndDataRules) {
    struct Case {
        const char* name;
        ApiCode code;
        json::Value data;
        const char* want;
    };
    // Code 0 carries its data and leaves the key out when there is none. With code 1 a text takes
    // the place of the table's message, while a list sent with 10012 is dropped and the table's
    // message stays.
    const Case kCases[] = {
        {"success with a list", 0, boost::json::array{1, 2}, R"({"status":0,"msg":"操作成功","data":[1,2]})"},
        {"success without data", 0, nullptr, R"({"status":0,"msg":"操作成功"})"},
        {"failure with a text", 1, "出错了", R"({"status":1,"msg":"出错了"})"},
        {"code drops a list", 10012, boost::json::array{1}, R"({"status":10012,"msg":"资源不存在"})"},
        {"table's own 10003", 10003, nullptr, R"({"status":10003,"msg":"资产产品编号不能为空"})"},
        {"code outside the table", 777, nullptr, R"({"status":777,"msg":""})"},
        {"permission code", 403, nullptr, R"({"status":403,"msg":"无操作权限"})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::Marshal(MakeDataRes(c.code, c.data)), c.want);
    }
}

TEST(Envelope, MessagesByLanguage) {
    struct Case {
        const char* lang;
        ApiCode code;
        const char* want;
    };
    // Case and region do not matter, and an unlisted language such as fr gets the Chinese text. A
    // code without an English text gives an empty message, not the Chinese one.
    const Case kCases[] = {
        {"en", 0, "Success"}, {"EN-US", 1, "Failed"}, {"us", 0, "Success"}, {"zh", 0, "操作成功"},
        {"zh-CN", 1, "操作失败"}, {"fr", 0, "操作成功"}, {"en", 10012, ""}, {"en", 5, ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(getErrorMsg(c.lang, c.code), c.want) << c.lang << " " << c.code;
}

TEST(Envelope, ListPage) {
    EXPECT_EQ(json::Marshal(ListRes{3, boost::json::array{"a"}}), R"({"total":3,"list":["a"]})");
}

TEST(Envelope, ResponseAnswersHttp200Json) {
    websrv::Context c(websrv::Request{});
    Response(c, 1, "坏了");
    // The failure shows in the body only.
    EXPECT_EQ(c.Rep().Status, 200);
    EXPECT_EQ(c.Rep().Body, R"({"status":1,"msg":"坏了"})");
    EXPECT_EQ(c.Rep().Header.find("content-type")->second, "application/json; charset=utf-8");
}

}  // namespace
}  // namespace nv::common::httputils
