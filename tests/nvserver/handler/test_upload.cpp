/*
 * Sends hand-made multipart forms to the logo and firmware handlers and compares the reply and the
 * stored file after each one. The cases in a table share one file and run in order, with the
 * refused uploads first, so each of those must leave the old content in place. Entry counts at the
 * end show that no temporary file remains. The two handlers refuse differently: the logo handler
 * keeps HTTP 200 and tells the error in the JSON, the firmware handler answers 406.
 */
#include "common/paths/paths.hpp"
#include "env.hpp"
#include "nvserver/handler/handler.hpp"
#include "nvserver/handler/internal.hpp"

#include <gtest/gtest.h>

namespace nv::nvserver::handler {
namespace {

using testing::Call;

// The boundary must be the same as the one written out in form(), or no part is found.
constexpr const char* kFormType = "multipart/form-data; boundary=XyZ";

// Builds a form with a single part. The names go into the header unescaped and the data must not
// contain the boundary line, or the form would end early.
std::string form(const std::string& field, const std::string& filename, const std::string& data) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

// Counts the direct entries of a folder, subfolders included, without going down into them.
std::size_t filesIn(const std::string& dir) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}));
}

class Upload : public ::testing::Test {
protected:
    testing::HandlerEnv env;
};

TEST_F(Upload, LogoUpToOneMebibyteReplacesTheOldOne) {
    const std::string logo = common::paths::LogoFile();
    testsupport::WriteFile(logo, "old logo");
    // The accepted logo is one byte repeated, so it need not be a readable image.
    const std::string exact(kMaxLogoSize, '\x89');
    struct Case {
        const char* name;
        std::string body, contentType, reply, stored;
    };
    const Case kCases[] = {
        {"one byte too many", form("file", "a.png", exact + "x"), kFormType,
         R"({"status":1,"msg":"图片大小不能超过1MB"})", "old logo"},
        {"no file part", form("other", "a.png", "x"), kFormType, R"({"status":1,"msg":"http: no such file"})",
         "old logo"},
        {"not a form", "{}", "application/json",
         R"({"status":1,"msg":"request Content-Type isn't multipart/form-data"})", "old logo"},
        {"cut form", form("file", "a.png", "x").substr(0, 80), kFormType,
         R"({"status":1,"msg":"multipart: NextPart: EOF"})", "old logo"},
        {"exactly the limit", form("file", "a.png", exact), kFormType, R"({"status":0,"msg":""})", exact},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto rep = Call(UpdateLogoPic, c.body, c.contentType);
        EXPECT_EQ(rep.Status, 200);
        EXPECT_EQ(rep.Body, c.reply);
        // A plain comparison keeps a failure from printing a mebibyte of bytes, as EXPECT_EQ
        // would.
        EXPECT_TRUE(testsupport::ReadFile(logo) == c.stored);
    }
    EXPECT_EQ(filesIn(env.Path("/home/nvserver")), 2u);  // logo.png and firmware/, nothing left beside them
}

TEST_F(Upload, FirmwareNameRulesAndReplies) {
    const std::string package = common::paths::FirmwarePackage();
    testsupport::WriteFile(package, "old package");
    struct Case {
        const char* name;
        std::string body, contentType;
        int http;
        std::string reply, stored;
    };
    const std::string refused = R"({"status":1,"msg":"请上传正确的升级包","data":""})";
    // The suffix must be ".swu" in lower case and at the very end. The package that is accepted
    // starts with a zero byte, so its string is built with an explicit length of 5; without it the
    // text would end at that byte and be empty.
    const Case kCases[] = {
        {"capitals", form("file", "update.SWU", "new"), kFormType, 406, refused, "old package"},
        {"suffix inside", form("file", "update.swu.bak", "new"), kFormType, 406, refused, "old package"},
        {"no name", form("file", "", "new"), kFormType, 406, refused, "old package"},
        {"no file part", form("pkg", "u.swu", "new"), kFormType, 406,
         R"({"status":1,"msg":"http: no such file","data":""})", "old package"},
        {"not a form", "", "text/plain", 406,
         R"({"status":1,"msg":"request Content-Type isn't multipart/form-data","data":""})", "old package"},
        {"a package", form("file", "v2.swu", std::string("\0\1new", 5)), kFormType, 200,
         R"({"status":0,"msg":"","data":""})", std::string("\0\1new", 5)},
        {"a folder name is only a name", form("file", "../../x/v3.swu", "v3"), kFormType, 200,
         R"({"status":0,"msg":"","data":""})", "v3"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto rep = Call(Swupload, c.body, c.contentType);
        EXPECT_EQ(rep.Status, c.http);
        EXPECT_EQ(rep.Body, c.reply);
        EXPECT_TRUE(testsupport::ReadFile(package) == c.stored);
    }
    // One entry after uploads named v2.swu and v3.swu: the content goes to the fixed package path,
    // whatever name the form gives.
    EXPECT_EQ(filesIn(common::paths::FirmwareDir()), 1u);
}

TEST_F(Upload, AFailedSaveIsToldAndLeavesNothingBehind) {
    // A folder where the package belongs: nothing can be renamed over it.
    const std::string package = common::paths::FirmwarePackage();
    testsupport::WriteFile(package + "/keep", "kept");
    const auto rep = Call(Swupload, form("file", "v2.swu", "new"), kFormType);
    // The upload passed the name check, so this is not a 406. An error while saving is told only
    // by the status in the JSON.
    EXPECT_EQ(rep.Status, 200);
    const auto json = testing::Json(rep);
    EXPECT_EQ(json.at("status"), 1);
    EXPECT_NE(json.at("msg").as_string().find("rename"), boost::json::string::npos) << json;
    EXPECT_EQ(json.at("data"), "");
    EXPECT_EQ(testsupport::ReadFile(package + "/keep"), "kept");
    // The one entry is the folder that blocked the rename; the uploaded data written beside it has
    // been removed.
    EXPECT_EQ(filesIn(common::paths::FirmwareDir()), 1u);
}

}  // namespace
}  // namespace nv::nvserver::handler
