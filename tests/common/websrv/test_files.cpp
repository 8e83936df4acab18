// Static files of the front and the firmware file server.
#include "front_env.hpp"
#include "webclient.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace nv::common::websrv {
namespace {

using testsupport::Fetch;
using testsupport::Front;
using testsupport::HttpCall;

TEST(Static, ServesFilesWithTypesAndLastModified) {
    struct Case {
        const char* path;
        const char* body;
        const char* type;
    };
    // The plain & and its escape %26 must reach the same file. The last two rows come from
    // different folders: favicon.png from the web folder, logo.png from the home folder.
    const Case kCases[] = {
        {"/static/app.css", "body { color: #123456; }", "text/css; charset=utf-8"},
        {"/static/sub/a&b.js", "let x = 1;", "text/javascript; charset=utf-8"},
        {"/static/sub/a%26b.js", "let x = 1;", "text/javascript; charset=utf-8"},
        {"/favicon.png", "png", "image/png"},
        {"/logo.png", "logo", "image/png"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        auto r = Fetch(Front().https, {"GET", c.path});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("content-type"), c.type);
        EXPECT_NE(r.Header("last-modified"), "");
        EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
        // A HEAD reply states the length that GET would send but carries no body.
        auto head = Fetch(Front().https, {"HEAD", c.path});
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.Header("content-length"), std::to_string(std::string(c.body).size()));
        EXPECT_EQ(head.body, "");
    }
    EXPECT_EQ(Fetch(Front().https, {"GET", "/static/missing.css"}).status, 404);
}

TEST(Static, RangesAndIfModifiedSince) {
    const std::string path = "/static/app.css";  // "body { color: #123456; }", 24 bytes
    auto full = Fetch(Front().https, {"GET", path});
    // Taken from the server's own reply, so sending it back means "not changed since" and must
    // give 304.
    const std::string lastModified = full.Header("last-modified");
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        const char* body;
        const char* contentRange;
    };
    // Both ends of a range are included: 0-3 is four bytes. An open end runs to byte 23, -3 means
    // the last three bytes and so starts at 24 - 3 = 21, and an end of 100 is cut to 23. A start
    // past the end gives 416. Two ranges at once, an unknown unit or an unreadable date are
    // ignored, and the whole file is sent with 200.
    const Case kCases[] = {
        {{{"Range", "bytes=0-3"}}, 206, "body", "bytes 0-3/24"},
        {{{"Range", "bytes=14-"}}, 206, "#123456; }", "bytes 14-23/24"},
        {{{"Range", "bytes=-3"}}, 206, "; }", "bytes 21-23/24"},
        {{{"Range", "bytes=20-100"}}, 206, "6; }", "bytes 20-23/24"},
        {{{"Range", "bytes=30-40"}}, 416, "invalid range: failed to overlap\n", "bytes */24"},
        {{{"Range", "bytes=0-1,4-5"}}, 200, "body { color: #123456; }", ""},
        {{{"Range", "lines=1-2"}}, 200, "body { color: #123456; }", ""},
        {{{"If-Modified-Since", lastModified}}, 304, "", ""},
        {{{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "body { color: #123456; }", ""},
        {{{"If-Modified-Since", "yesterday"}}, 200, "body { color: #123456; }", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.headers.at(0).first + ": " + c.headers.at(0).second);
        auto r = Fetch(Front().https, {"GET", path, c.headers});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // An empty contentRange in a row stands for a reply without that header.
        EXPECT_EQ(r.Header("content-range"), c.contentRange);
    }
}

TEST(Static, DirectoryListing) {
    auto r = Fetch(Front().https, {"GET", "/static/"});
    EXPECT_EQ(r.status, 200);
    // Entries are sorted by name, and a folder is marked by a slash in both link and text.
    EXPECT_EQ(r.body, "<pre>\n<a href=\"app.css\">app.css</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n");
    r = Fetch(Front().https, {"GET", "/static/sub/"});
    // The same name is escaped in two ways: %26 for the URL in the link, &amp; for the HTML text.
    EXPECT_EQ(r.body, "<pre>\n<a href=\"a%26b.js\">a&amp;b.js</a>\n</pre>\n");
    // The links in a listing are relative, so without the final slash a browser would look for
    // a%26b.js in /static/. The redirect adds the slash and keeps the query.
    r = Fetch(Front().https, {"GET", "/static/sub?x=1"});
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("location"), "/static/sub/?x=1");
}

TEST(Firmware, ListingShowsADanglingLink) {
    // The folder is made inside v2 because the listing of the firmware root is compared in full by
    // another test, and the server's files outlive this one.
    const std::string dir = Front().Path("/home/nvserver/firmware/v2/links");
    std::filesystem::create_directories(dir);
    // Creating a link throws if the name exists, as it would when the test is repeated in one
    // process. This removes the link itself, not what it points to.
    std::filesystem::remove(dir + "/gone.bin");
    std::filesystem::create_symlink(dir + "/nowhere", dir + "/gone.bin");
    auto r = Fetch(Front().firmware, {"GET", "/v2/links/"}, false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<pre>\n<a href=\"gone.bin\">gone.bin</a>\n</pre>\n");
}

TEST(Firmware, FolderRedirectStaysOnThisHost) {
    for (const char* target : {"//v2", "///v2?a=1"}) {
        auto r = Fetch(Front().firmware, {"GET", target}, false);
        EXPECT_EQ(r.status, 301) << target;
        // A browser reads a Location of //v2/ as a host called v2, so the header must begin with a
        // single slash. Searching backwards from position 0 can match only at the very start.
        EXPECT_EQ(r.Header("location").rfind("/v2/", 0), 0u) << target << " -> " << r.Header("location");
    }
}

// Each of these must stay in its folder: never the secrets beside it.
const char* const kTraversals[] = {
    "/../secret.txt",
    "/%2e%2e/secret.txt",
    "/%2E%2E/secret.txt",
    "/..%2fsecret.txt",
    "/sub/..%2f..%2fsecret.txt",
    "/sub/%2e%2e/%2e%2e/secret.txt",
    "/..%5csecret.txt",
    "/..\\secret.txt",
    "/sub/%00/../../secret.txt",
    "/%252e%252e/secret.txt",
    "/....//secret.txt",
};

TEST(Static, TraversalNeverLeavesTheFolder) {
    for (const char* t : kTraversals) {
        // The listed paths are relative to a served folder: here they follow /static, while the
        // firmware test sends them as they are.
        const std::string target = std::string("/static") + t;
        SCOPED_TRACE(target);
        auto r = Fetch(Front().https, {"GET", target});
        EXPECT_TRUE(r.status == 404 || r.status == 400) << r.status;
        // The path asked for also contains this word, so an error page that repeated the path
        // would fail here as well.
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
}

TEST(Firmware, ServesFilesListingsAndNeverLeavesTheFolder) {
    auto r = Fetch(Front().firmware, {"GET", "/fw.bin"}, false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(100000, 'F'));
    EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
    r = Fetch(Front().firmware, {"HEAD", "/v2/fw2.bin"}, false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-length"), "2");
    // Of 100000 bytes, those from 99998 on are the last two.
    r = Fetch(Front().firmware, {"GET", "/fw.bin", {{"Range", "bytes=99998-"}}}, false);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "FF");
    r = Fetch(Front().firmware, {"GET", "/"}, false);
    // Compares the whole root listing, so a test that puts a file directly into the firmware
    // folder would break this one.
    EXPECT_EQ(r.body, "<pre>\n<a href=\"fw.bin\">fw.bin</a>\n<a href=\"v2/\">v2/</a>\n</pre>\n");
    // Another method on an existing file is answered as not found, not as method not allowed.
    EXPECT_EQ(Fetch(Front().firmware, {"POST", "/fw.bin", {}, "x"}, false).status, 404);
    for (const char* t : kTraversals) {
        SCOPED_TRACE(t);
        r = Fetch(Front().firmware, {"GET", t}, false);
        EXPECT_TRUE(r.status == 404 || r.status == 400) << r.status;
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
}

TEST(Files, AttachmentReplyStreamsWithItsName) {
    const std::string big = Front().Path("/home/nvserver/big.bin");
    {
        // Eight blocks of 1 MiB make an 8 MiB file. The inner block frees both strings before the
        // download starts.
        std::string block(1 << 20, 'b');
        std::string content;
        for (int i = 0; i < 8; ++i) content += block;
        testsupport::WriteFile(big, content);
    }
    // The route is added while the front is already running, and is fetched below under /api. The
    // lambda copies the path, because the handler stays registered after this test has returned.
    RegisterApi({"get", "/test/download", "", [big](Context& c) {
                     FileReply f;
                     f.Path = big;
                     f.AttachmentName = "导出\r\n.bin";
                     c.File(std::move(f));
                 }});
    auto r = Fetch(Front().https, {"GET", "/api/test/download"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 8u << 20);
    // The line break is dropped from both names, as it would otherwise split the header. In the
    // plain name the two Chinese characters become one underscore per UTF-8 byte, 2 * 3 = 6; the
    // second form carries the same bytes percent-encoded.
    EXPECT_EQ(r.Header("content-disposition"),
              "attachment; filename=\"______.bin\"; filename*=UTF-8''%E5%AF%BC%E5%87%BA.bin");
}

}  // namespace
}  // namespace nv::common::websrv
