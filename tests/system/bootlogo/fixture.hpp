/*
 * Builds requests in memory, runs them through the route handlers and turns the replies into JSON
 * values that tests compare whole. Request and UploadRequest make a context, Serve finds and runs
 * the handler, and ReplyOf checks the status and parses the body; Call and Upload chain these
 * steps. LogoTest connects the database and installs the device fake once per suite, then empties
 * the collection and the folder before each test. A test therefore starts without logos and has to
 * upload its own.
 */
#pragma once
// Boot logos against the shared FerretDB and the folder NV_ROOT/home/nvserver/bootlogo,
// the routes called in-process with a logged-in caller and the device service faked.
#include "bsonkeys.hpp"
#include "common/db/db.hpp"
#include "common/json/json.hpp"
#include "common/utils/utils.hpp"
#include "common/websrv/context.hpp"
#include "devsrv_fake.hpp"
#include "nvserver/model/loginuser.hpp"
#include "process.hpp"
#include "servers.hpp"
#include "system/bootlogo/bootlogo.hpp"
#include "system/bootlogo/bootlogo_internal.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nv::system::bootlogo::testing {

namespace db = common::db;
namespace fs = std::filesystem;
namespace json = common::json;
namespace websrv = common::websrv;
using testsupport::ReadFile;

inline std::shared_ptr<nvserver::model::LoginUser> UserOf(const std::string& alias) {
    nvserver::model::User user;
    user.Alias = alias;
    return std::make_shared<nvserver::model::LoginUser>(user);
}

// A PNG signature followed by `size` bytes of a pattern of its own for each seed.
inline std::string Picture(unsigned seed, std::size_t size = 64) {
    // These 8 bytes come on top of the size: the default 64 gives 72 bytes, and 8192 gives 8200.
    std::string out = "\x89PNG\r\n\x1a\n";
    unsigned x = seed;
    // The product wraps in 32 bits, and the top byte is taken because the low bits of such a
    // generator repeat after a short period. Seed 1 gives 0x41C67EA6, so its first byte is 0x41.
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 24));
    return out;
}

inline websrv::Context Request(const std::string& method, const std::string& path, std::string body,
                               std::shared_ptr<nvserver::model::LoginUser> user, std::string query = {},
                               std::string contentType = "application/json") {
    websrv::Request req;
    req.Method = method;
    req.Path = "/api" + path;
    req.RawQuery = std::move(query);
    req.Body = std::move(body);
    req.Header.emplace("Content-Type", std::move(contentType));
    websrv::Context c(std::move(req));
    // Has to come before the next line, which moves the user away and leaves the pointer empty.
    c.Set("alias", user->UserRecord().Alias);
    c.Set("user", std::move(user));
    return c;
}

struct Part {
    std::string field;
    std::string data;
};

inline websrv::Context UploadRequest(const std::vector<Part>& parts, std::shared_ptr<nvserver::model::LoginUser> user) {
    std::string body;
    for (const auto& p : parts)
        body += "--L0g0\r\nContent-Disposition: form-data; name=\"" + p.field +
                "\"; filename=\"logo.png\"\r\nContent-Type: image/png\r\n\r\n" + p.data + "\r\n";
    // The closing delimiter; with no parts it is the whole body. The data goes in raw, so it must
    // not hold the boundary itself.
    body += "--L0g0--\r\n";
    return Request("POST", "/server/bootlogo/upload", body, std::move(user), "", "multipart/form-data; boundary=L0g0");
}

inline void Serve(websrv::Context& c) {
    // A route's path lacks the /api prefix that Request adds. Methods are compared just as post or
    // not post, and the first match runs.
    for (const auto& route : Routes())
        if ("/api" + route.Path == c.Path() && (route.Method == "post") == (c.Method() == "POST"))
            return route.Handler(c);
    throw std::runtime_error("no route " + c.Path());
}

// Uses EXPECT, since ASSERT can't be used in a function that returns a value. A body that doesn't
// parse fails the test and yields an empty value, so the caller's comparison still runs.
inline json::Value ReplyOf(const websrv::Context& c) {
    EXPECT_EQ(c.Rep().Status, 200);
    auto v = json::Parse(c.Rep().Body);
    EXPECT_TRUE(v) << c.Rep().Body;
    return v ? *v : json::Value{};
}

inline json::Value Call(const std::string& path, const std::string& body,
                        std::shared_ptr<nvserver::model::LoginUser> user = UserOf("bob")) {
    auto c = Request("POST", path, body, std::move(user));
    Serve(c);
    return ReplyOf(c);
}

inline json::Value Upload(const std::vector<std::string>& pictures,
                          std::shared_ptr<nvserver::model::LoginUser> user = UserOf("bob")) {
    std::vector<Part> parts;
    // Puts each picture under the field kFilesField; a form with other fields needs UploadRequest
    // itself.
    for (const auto& p : pictures) parts.push_back({kFilesField, p});
    auto c = UploadRequest(parts, std::move(user));
    Serve(c);
    return ReplyOf(c);
}

inline json::Value Counts(int success, int failed) {
    return *json::Parse(R"({"status":0,"msg":"操作成功","data":{"success":)" + std::to_string(success) +
                        R"(,"failed":)" + std::to_string(failed) + "}}");
}

inline json::Value Code(int code) {
    // Codes other than 0 and 10007 get the last message, so this fits just the codes the tests
    // pass, such as 10012.
    const char* msg = code == 0 ? "操作成功" : code == 10007 ? "ID不能为空" : "资源不存在";
    return *json::Parse(R"({"status":)" + std::to_string(code) + R"(,"msg":")" + msg + "\"}");
}

inline json::Value Failed(const std::string& msg) {
    // json::Write adds the quotes and escapes the message, so a quote or backslash in it keeps the
    // JSON valid.
    return *json::Parse(R"({"status":1,"msg":)" + json::Write(json::Value(msg)) + "}");
}

// Writes past `bytes` fail with EFBIG while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // By default this signal ends the process before write can return EFBIG. It stays ignored
        // after the object is gone, as the destructor puts back the limit alone.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Lowers the soft limit and keeps the hard one, because a process without privileges could
        // not raise that again. The limit holds for the whole process, so its scope should cover
        // little more than the upload.
        const rlimit limit{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // A copy's destructor would lift the limit while the first object still lives.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

private:
    rlimit old_{};
};

class LogoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::ConnectSharedDb();
        devsrv_ = testsupport::DevSrvFake::Install();
    }
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs on another one's
        // records.
        ASSERT_TRUE(coll().DeleteMany(db::D{}));
        fs::remove_all(logoDir());
        fs::create_directories(logoDir());
        // The devices that count as the caller's own. Set for each test, since a test may put
        // another answer under the same id.
        devsrv_->SetList(srvmagn::devsrv::kDeviceIdGetNoRecursive, {"d1", "d2"});
    }

    static const db::Collection& coll() {
        // Built on the first call, which comes after SetUpTestSuite has connected the database.
        static const db::Collection c(kCollection);
        return c;
    }
    static std::vector<BootLogo> stored() {
        // Asks for no sort order; uploadAll takes the order that comes back as the upload order.
        auto all = coll().Find<BootLogo>(db::D{});
        EXPECT_TRUE(all) << all.error().msg;
        return all ? *all : std::vector<BootLogo>{};
    }
    static std::vector<std::string> filesInDir() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(logoDir())) names.push_back(e.path().filename());
        // Directory iteration has no fixed order, so the names are sorted to make lists
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    static inline std::shared_ptr<testsupport::DevSrvFake> devsrv_;
};

}  // namespace nv::system::bootlogo::testing
