// The user routes in a process that has no database client (storage never connected).
#include "common/db/db.hpp"
#include "common/json/json.hpp"
#include "common/websrv/context.hpp"
#include "system/user/user.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nv::system::user {
namespace {

namespace websrv = common::websrv;

constexpr const char* kFormType = "multipart/form-data; boundary=N0db";

std::string form(const std::string& csv) {
    return "--N0db\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.csv\"\r\nContent-Type: text/csv\r\n\r\n" +
           csv + "\r\n--N0db--\r\n";
}

common::json::Value serve(const std::string& method, const std::string& path, std::string body,
                          std::string contentType) {
    websrv::Request req;
    req.Method = method;
    req.Path = "/api" + path;
    req.Body = std::move(body);
    req.Header.emplace("Content-Type", std::move(contentType));
    websrv::Context c(std::move(req));
    c.Set("alias", std::string("clerk"));
    for (const auto& route : Routes())
        if (route.Path == path && (route.Method == "post") == (method == "POST")) {
            route.Handler(c);
            auto reply = common::json::Parse(c.Rep().Body);
            if (!reply) throw std::runtime_error(path + ": " + c.Rep().Body);
            return *reply;
        }
    throw std::runtime_error("no route " + path);
}

TEST(WithoutADatabase, RoutesThatReachTheStoreSaySo) {
    const struct {
        const char* name;
        const char* method;
        const char* path;
        std::string body;
        const char* type;
    } kCases[] = {
        {"an import of nobody", "POST", "/user/batch/new", form("姓名,电话,工号,IC卡号,部门\r\n"), kFormType},
        {"an import of a card user", "POST", "/user/batch/new", form("姓名,电话,工号,IC卡号,部门\r\n张三,1,2,3,d\r\n"),
         kFormType},
        {"a job-number list", "POST", "/trdpart/sync/upload", form("姓名,工号\r\n张三,T1\r\n"), kFormType},
        {"a page of users", "POST", "/user/list", R"({"Page":1,"Limit":10})", "application/json"},
        {"a new user", "POST", "/user/new", R"({"uname":"x","tid":2})", "application/json"},
        {"the departments", "GET", "/user/department/list", "", "application/json"},
        {"the sync settings", "GET", "/trdpart/sync/info", "", "application/json"},
    };
    const auto want = common::json::Parse(R"({"status":1,"msg":"数据库无法访问","data":null})");
    for (const auto& c : kCases) EXPECT_EQ(serve(c.method, c.path, c.body, c.type), *want) << c.name;
}

}  // namespace
}  // namespace nv::system::user
