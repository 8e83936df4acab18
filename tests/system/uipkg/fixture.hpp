/*
 * Carries a request through the package's own handlers and returns the reply as JSON, so a test
 * can compare whole replies with Ok() or Failed(). Call and Upload go all the way: a context is
 * built, Serve finds and runs its route, and ReplyOf parses the body; a test that needs the
 * context itself can take these steps singly. UiTest keeps one root folder for the whole suite and
 * clears the package folders before each test, while other files below the root last until the
 * suite ends.
 */
#pragma once
// The UI packages in a folder of the test's own (NV_ROOT), archives written by Python's
// zipfile (uizip.hpp), the routes called in-process with a logged-in caller, and the
// device service faked on the bus.
#include "common/json/json.hpp"
#include "common/paths/paths.hpp"
#include "common/websrv/context.hpp"
#include "devsrv_fake.hpp"
#include "nvserver/model/loginuser.hpp"
#include "process.hpp"
#include "system/uipkg/uipkg.hpp"
#include "system/uipkg/uipkg_internal.hpp"
#include "uizip.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nv::system::uipkg::testing {

namespace fs = std::filesystem;
namespace json = common::json;
namespace websrv = common::websrv;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The uuid that WriteConfig puts into the configuration file.
inline constexpr const char* kUuid = "9d2c7e";

using testsupport::FilesZipLayout;
using testsupport::JsonQuote;
using testsupport::MakeZip;
using testsupport::ReadZip;
using testsupport::TreeOf;

// Only the alias is filled in; it must match the "alias" that Request puts into the context.
inline std::shared_ptr<nvserver::model::LoginUser> Caller() {
    nvserver::model::User user;
    user.Alias = "bob";
    return std::make_shared<nvserver::model::LoginUser>(user);
}

// The path is given as in the route table, without "/api", and the query string separately.
inline websrv::Context Request(const std::string& method, const std::string& path, std::string body = {},
                               std::string query = {}, std::string contentType = "application/json") {
    websrv::Request req;
    req.Method = method;
    req.Path = "/api" + path;
    req.RawQuery = std::move(query);
    req.Body = std::move(body);
    req.Header.emplace("Content-Type", std::move(contentType));
    websrv::Context c(std::move(req));
    c.Set("alias", std::string("bob"));
    c.Set("user", Caller());
    return c;
}

// In the body the boundary is preceded by two hyphens, and the last one is also followed by two,
// which ends the form. The archive goes in unencoded, so it must not contain the boundary. Another
// field name lets a test send the file where the handler does not expect it.
inline websrv::Context UploadRequest(const std::string& archive, const std::string& field = kFileField) {
    const std::string body = "--UiB0und\r\nContent-Disposition: form-data; name=\"" + field +
                             "\"; filename=\"ui.zip\"\r\nContent-Type: application/zip\r\n\r\n" + archive +
                             "\r\n--UiB0und--\r\n";
    return Request("POST", "/server/ui/upload", body, "", "multipart/form-data; boundary=UiB0und");
}

// Runs the route's handler on the request.
inline void Serve(websrv::Context& c) {
    // Besides the path, only POST or not POST is compared. A path without a route throws, so a
    // misspelt one fails the test instead of giving an empty reply.
    for (const auto& route : Routes())
        if ("/api" + route.Path == c.Path() && (route.Method == "post") == (c.Method() == "POST"))
            return route.Handler(c);
    throw std::runtime_error("no route " + c.Path());
}

// Refusals are HTTP 200 as well. A body that is not JSON is recorded as a failure and gives a null
// value.
inline json::Value ReplyOf(websrv::Context& c) {
    EXPECT_EQ(c.Rep().Status, 200);
    auto v = json::Parse(c.Rep().Body);
    EXPECT_TRUE(v) << c.Rep().Body;
    return v ? *v : json::Value{};
}

// The reply of a JSON route called with `body`.
inline json::Value Call(const std::string& method, const std::string& path, const std::string& body = {}) {
    auto c = Request(method, path, body);
    Serve(c);
    return ReplyOf(c);
}

inline json::Value Upload(const std::string& archive) {
    auto c = UploadRequest(archive);
    Serve(c);
    return ReplyOf(c);
}

// {"status":0,"msg":"","data":null}, or status 1 with the message.
inline json::Value Ok() { return *json::Parse(R"({"status":0,"msg":"","data":null})"); }
inline json::Value Failed(const std::string& msg) {
    // The message is quoted as JSON, so quotes or line breaks in it keep the text parseable.
    return *json::Parse(R"({"status":1,"msg":)" + JsonQuote(msg) + R"(,"data":null})");
}

class UiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // NV_ROOT has to be set from this folder before Home() and ConfigFile() are called, so
        // that the paths they give lie inside it.
        root_ = new testsupport::TempDir();
        ::setenv("NV_ROOT", root_->Path().c_str(), 1);
        fs::create_directories(root_->Path() + "/etc");
        fs::create_directories(common::paths::Home());
        WriteConfig("");
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    // The configuration is not rewritten here, so a change made by one test is seen by the next.
    void SetUp() override {
        fs::remove_all(qmlDir());
        fs::remove_all(uiRepoDir());
    }

    // extra is one or more JSON members without a leading comma: "a":1 gives
    // {"uuid":"9d2c7e","a":1}.
    static void WriteConfig(const std::string& extra) {
        WriteFile(common::paths::ConfigFile(),
                  std::string(R"({"uuid":")") + kUuid + "\"" + (extra.empty() ? "" : "," + extra) + "}");
    }
    static std::string Root() { return root_->Path(); }
    // What lies below the root outside the packages' folder.
    static std::map<std::string, std::string> Outside() {
        auto tree = TreeOf(Root());
        // Drops the folder's own entry and all below it. The slash in the prefix keeps a sibling
        // such as home/nvserver/qml2 in the result.
        std::erase_if(tree, [](const auto& e) { return e.first == "home/nvserver/qml" || e.first.starts_with("home/nvserver/qml/"); });
        return tree;
    }
    static std::vector<std::string> TempNames() {
        std::vector<std::string> names;
        // With the error code a folder that does not exist gives an empty list instead of an
        // exception.
        std::error_code ec;
        for (fs::directory_iterator it(qmlDir(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with(kTempPrefix)) names.push_back(it->path().filename());
        return names;
    }
    static std::string Descriptor(const std::string& id) { return ReadFile(packageDir(id) + "/ui_package.json"); }

    // Set only between the suite's set-up and tear-down, so Root() must not be called outside
    // them.
    static inline testsupport::TempDir* root_ = nullptr;
};

}  // namespace nv::system::uipkg::testing
