// Boot logos through the built server: uploads over HTTPS, the stored records as
// pymongo reads them, view, download with a byte range, dispatch and delete, and the
// id rules on the four routes that take one.
#include "api_env.hpp"
#include "common/utils/utils.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace nv::testsupport {
namespace {

using boost::json::array;
using boost::json::value;

// upload() writes this boundary by hand into each delimiter line, so the two must change together.
constexpr const char* kFormType = "multipart/form-data; boundary=B00tL0g0";

// Runs the Python helper with the command and the database port, and takes its whole output from a
// file in a temporary directory. A non-zero exit becomes an exception that carries that output, so
// a broken helper is not mistaken for an empty store.
value peek(const std::string& command) {
    TempDir dir;
    const std::string out = dir.Path() + "/out.json";
    const char* source = std::getenv("NV_SOURCE_DIR");
    if (!source) throw std::runtime_error("NV_SOURCE_DIR is not set");
    Process py({"/usr/bin/python3", std::string(source) + "/tests/e2e/bootlogo_peek.py", command,
                std::to_string(SharedFerretDb().Port())},
               out);
    if (py.Wait() != 0) throw std::runtime_error("bootlogo_peek.py " + command + ": " + ReadFile(out));
    return ParseJson(ReadFile(out));
}

// The eight signature bytes, then `size` bytes from a linear congruential generator, so a seed
// gives the same picture on every run. picture(1, 3000) is 3008 bytes long, and its first
// generated byte is 0x41, the top byte of 1103527590.
std::string picture(unsigned seed, std::size_t size) {
    std::string out = "\x89PNG\r\n\x1a\n";
    unsigned x = seed;
    // The cast also advances x. Unsigned arithmetic wraps, and the top byte is taken because the
    // low bits of such a generator repeat after short periods.
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 24));
    return out;
}

class BootLogoE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ConnectSharedDb();
        Api();
    }
    void SetUp() override {
        peek("clear");
        token = Api().Login("admin", kAdminPassword);
    }
    value call(const std::string& path, const std::string& body) const {
        return ParseJson(Api().Post("/api/server/bootlogo" + path, body, token).body);
    }
    // Sends all pictures in one request as parts under the same field name. An empty vector would
    // send just the closing delimiter.
    value upload(const std::vector<std::string>& pictures) const {
        std::string body;
        for (const auto& p : pictures)
            body += "--B00tL0g0\r\nContent-Disposition: form-data; name=\"files\"; filename=\"x.png\"\r\n"
                    "Content-Type: image/png\r\n\r\n" + p + "\r\n";
        // The two trailing dashes mark the end of the form.
        body += "--B00tL0g0--\r\n";
        return ParseJson(Api().Post("/api/server/bootlogo/upload", body, token, kFormType).body);
    }
    HttpReply download(const std::string& query, const HttpCall::HeaderList& headers = {}) const {
        return Api().Get("/api/server/bootlogo/download" + query, token, headers);
    }
    std::string token;
};

TEST_F(BootLogoE2e, UploadViewDownloadDelete) {
    const std::string a = picture(1, 3000), b = picture(2, 100);
    // Three parts but two distinct contents: the repeated picture counts as a success, while the
    // store below holds two records.
    EXPECT_EQ(upload({a, b, a}), boost::json::parse(R"({"status":0,"msg":"操作成功","data":{"success":3,"failed":0}})"));

    const array docs = peek("stored").as_array();
    ASSERT_EQ(docs.size(), 2u);
    std::vector<std::string> ids;
    for (const auto& doc : docs) {
        // The helper gives each record as a list of [key, type, value] entries. They are compared
        // by position, so index 2 is the creator and index 3 the sum.
        const auto& keys = doc.as_array();
        ASSERT_EQ(keys.size(), 5u) << doc;
        const std::vector<std::pair<std::string, std::string>> want = {
            {"_id", "ObjectId"}, {"create_at", "Int64"}, {"creator", "str"}, {"sum", "str"}, {"update_at", "Int64"}};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(keys[i].at(0), want[i].first.c_str()) << doc;
            EXPECT_EQ(keys[i].at(1), want[i].second.c_str()) << doc;
        }
        EXPECT_EQ(keys[2].at(2), "admin");
        ids.emplace_back(keys[0].at(2).as_string());
    }
    // The picture uploaded first is the first record, and its sum is the SHA-256 of the bytes as
    // sent.
    EXPECT_EQ(docs[0].at(3).at(2), common::utils::GetSHA256FromString(a)->c_str());

    // One record a page makes page 2 the second record, while the total still counts both.
    const value list = call("/list", R"({"limit":1,"page":2})");
    EXPECT_EQ(list.at("data").at("total"), 2);
    ASSERT_EQ(list.at("data").at("list").as_array().size(), 1u);
    EXPECT_EQ(list.at("data").at("list").at(0).at("_id"), ids[1].c_str());

    EXPECT_EQ(call("/view", R"({"id":")" + ids[0] + "\"}"),
              boost::json::parse(R"({"status":0,"msg":"操作成功","data":"data:image/png;base64,)" +
                                 common::utils::Base64Encode(a) + "\"}"));

    const HttpReply whole = download("?id=" + ids[0]);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, a);
    EXPECT_EQ(whole.Header("content-type"), "image/png");
    EXPECT_TRUE(std::regex_match(whole.Header("content-disposition"),
                                 std::regex(R"(attachment;filename="boot_logo_\d+\.png")")))
        << whole.Header("content-disposition");
    // Both ends of a byte range are inclusive, so 100-199 is 100 bytes, the same as substr(100,
    // 100), out of a total of 3008.
    const HttpReply part = download("?id=" + ids[0], {{"Range", "bytes=100-199"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, a.substr(100, 100));
    EXPECT_EQ(part.Header("content-range"), "bytes 100-199/" + std::to_string(a.size()));

    // Without a device service no device is the caller's; the message still goes out.
    EXPECT_EQ(call("/dispatch", R"({"id":")" + ids[1] + R"(","device":["d1"]})"),
              boost::json::parse(R"({"status":0,"msg":"操作成功"})"));

    EXPECT_EQ(call("/delete", R"({"id":")" + ids[0] + "\"}"), boost::json::parse(R"({"status":0,"msg":"操作成功"})"));
    EXPECT_EQ(peek("stored").as_array().size(), 1u);
    EXPECT_EQ(download("?id=" + ids[0]).body, a);  // the file stays
}

TEST_F(BootLogoE2e, IdsThatNameNoLogo) {
    const auto code = [](int status, const char* msg) {
        return boost::json::parse(R"({"status":)" + std::to_string(status) + R"(,"msg":")" + msg + "\"}");
    };
    const value noId = code(10007, "ID不能为空"), none = code(10012, "资源不存在");
    const value notOid = code(1, "the provided hex string is not a valid ObjectID");
    const std::string noFile = "0123456789abcdef01234567";
    // The message names the full path, which starts with the root of this server, so it has to be
    // built at run time.
    const value missing = boost::json::parse(R"({"status":1,"msg":"open )" + Api().Server().Root() +
                                             "/home/nvserver/bootlogo/" + noFile + R"(: no such file or directory"})");
    // The id goes as it is into the JSON bodies, and percent-encoded into the download query,
    // where a raw slash would not test the same thing. Download and dispatch share one expected
    // reply. The last id is well formed but has no record: view fails on the missing file, while
    // delete still reports success.
    const struct {
        std::string id, query;  // the query as sent
        value view, downloadOrDispatch, remove;
    } kCases[] = {
        {"", "", noId, noId, noId},
        {"xyz", "xyz", none, none, notOid},
        {"../../../../etc/passwd", "..%2F..%2F..%2F..%2Fetc%2Fpasswd", none, none, notOid},
        {"aaaaaaaaaaaaaaaaaaaaaa/a", "aaaaaaaaaaaaaaaaaaaaaa%2Fa", none, none, notOid},
        {noFile, noFile, missing, none, code(0, "操作成功")},
    };
    for (const auto& k : kCases) {
        const std::string body = R"({"id":")" + k.id + R"(","device":[]})";
        EXPECT_EQ(call("/view", body), k.view) << k.id;
        EXPECT_EQ(ParseJson(download("?id=" + k.query).body), k.downloadOrDispatch) << k.id;
        EXPECT_EQ(call("/dispatch", body), k.downloadOrDispatch) << k.id;
        EXPECT_EQ(call("/delete", body), k.remove) << k.id;
    }
    // Leaving the id out of the query altogether answers like an empty one.
    EXPECT_EQ(ParseJson(download("").body), noId);
    EXPECT_EQ(ParseJson(Api().Post("/api/server/bootlogo/list", "{}").body).at("msg"), "请求未携带token，无权限访问");
}

}  // namespace
}  // namespace nv::testsupport
