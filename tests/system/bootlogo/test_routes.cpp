// The list with its pages, view, download, dispatch and delete, with the id rules.
#include "fixture.hpp"

#include <regex>

namespace nv::system::bootlogo::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class LogoRoutes : public LogoTest {
protected:
    // Uploads the pictures one by one and returns their ids in upload order.
    static std::vector<std::string> uploadAll(const std::vector<std::string>& pictures) {
        // The pictures have to differ: equal content shares one record and would give fewer ids
        // than pictures.
        for (const auto& p : pictures) EXPECT_EQ(Upload({p}), Counts(1, 0));
        std::vector<std::string> ids;
        // Takes the ids of all stored records, so logos uploaded earlier in the same test would be
        // among them.
        for (const auto& logo : stored()) ids.push_back(logo.ID);
        return ids;
    }
    static std::vector<std::string> idsOf(const json::Value& reply) {
        std::vector<std::string> ids;
        for (const auto& logo : reply.at("data").at("list").as_array()) ids.emplace_back(logo.at("_id").as_string());
        return ids;
    }
};

// Page p with limit n starts at (p - 1) * n: limit 10 and page 3 start at 20 and find the last 5
// of 25. A limit or page below 1, or left out, gives the whole list, and a page past the end gives
// an empty one.
TEST_F(LogoRoutes, ListPages) {
    std::vector<std::string> pictures;
    // Seeds 100 to 124 give 25 different contents, hence 25 records.
    for (unsigned i = 0; i < 25; ++i) pictures.push_back(Picture(100 + i));
    const auto ids = uploadAll(pictures);
    ASSERT_EQ(ids.size(), 25u);
    const struct {
        std::string body;
        // The expected slice of ids, in upload order. Empty pages use first 0, so the iterators
        // built from it stay within ids.
        std::size_t first, count;
    } kCases[] = {
        {R"({"limit":10,"page":2})", 10, 10}, {R"({"limit":10,"page":3})", 20, 5}, {R"({"limit":10,"page":4})", 0, 0},
        {R"({"limit":10,"page":0})", 0, 25},  {R"({"limit":0,"page":2})", 0, 25},  {R"({"limit":-5,"page":-1})", 0, 25},
        {"{}", 0, 25},
        {R"({"limit":10,"page":9223372036854775807})", 0, 0},
    };
    // The last case asks for a page so high that (page - 1) * 10 doesn't fit in 64 bits; it too
    // has to come back empty instead of wrapping round to some page.
    for (const auto& k : kCases) {
        const auto reply = Call("/server/bootlogo/list", k.body);
        EXPECT_EQ(reply.at("status"), 0) << k.body;
        // The total counts all logos, whatever part of them the page shows.
        EXPECT_EQ(reply.at("data").at("total"), 25) << k.body;
        const std::vector<std::string> want(ids.begin() + k.first, ids.begin() + k.first + k.count);
        EXPECT_EQ(idsOf(reply), want) << k.body;
    }
    const auto one = Call("/server/bootlogo/list", R"({"limit":1,"page":1})").at("data").at("list").at(0);
    // The id and the four fields checked below make five, so a further field in the reply would
    // show here.
    EXPECT_EQ(one.as_object().size(), 5u);
    EXPECT_EQ(one.at("sum"), common::utils::GetSHA256FromString(pictures[0])->c_str());
    EXPECT_EQ(one.at("creator"), "bob");
    EXPECT_TRUE(one.at("create_at").is_int64());
    EXPECT_TRUE(one.at("update_at").is_int64());

    // A limit of the wrong type is refused, unlike a missing one, which gives the whole list.
    EXPECT_EQ(Call("/server/bootlogo/list", R"({"limit":"10"})").at("status"), 1);
    EXPECT_EQ(Call("/server/bootlogo/list", "not json").at("status"), 1);
}

TEST_F(LogoRoutes, IdsThatNameNoLogo) {
    // One real logo is stored throughout, so a delete that hits the wrong record shows in the
    // count after the loop.
    const std::string hidden = uploadAll({Picture(1)}).at(0);
    // Well formed, 24 hex digits, but with neither a record nor a file.
    const std::string noFile = "0123456789abcdef01234567";
    // The id made of ../ and the last 21 digits of the real one has the right length, 3 + 21 = 24,
    // so it takes a look at its characters to refuse it.
    const struct {
        std::string id;
        // The routes differ on purpose of the table: for a well-formed unknown id, view reports
        // the file it could not open, download and dispatch answer 10012, and delete succeeds. For
        // a malformed id, delete alone gives the id parser's message.
        json::Value view, download, dispatch, remove;
    } kCases[] = {
        {"", Code(10007), Code(10007), Code(10007), Code(10007)},
        {"zz", Code(10012), Code(10012), Code(10012), Failed(json::kErrInvalidOid)},
        {"../../../etc/passwd", Code(10012), Code(10012), Code(10012), Failed(json::kErrInvalidOid)},
        {"../" + hidden.substr(3), Code(10012), Code(10012), Code(10012), Failed(json::kErrInvalidOid)},
        {noFile, Failed("open " + logoFile(noFile) + ": no such file or directory"), Code(10012), Code(10012), Code(0)},
    };
    for (const auto& k : kCases) {
        // One body serves view, dispatch and delete; the device list matters to dispatch, so a
        // missing device can't be the cause of a refusal there.
        const std::string body = R"({"id":)" + json::Write(json::Value(k.id)) + R"(,"device":["d1"]})";
        EXPECT_EQ(Call("/server/bootlogo/view", body), k.view) << k.id;
        auto download = Request("GET", "/server/bootlogo/download", "", UserOf("bob"), "id=" + k.id);
        Serve(download);
        // A refused download has to answer with JSON, so no file may be set on the reply.
        EXPECT_FALSE(download.Rep().File) << k.id;
        EXPECT_EQ(ReplyOf(download), k.download) << k.id;
        EXPECT_EQ(Call("/server/bootlogo/dispatch", body), k.dispatch) << k.id;
        EXPECT_FALSE(devsrv_->NextMessage("system:dispatchBootLogo", 0ms)) << k.id;
        EXPECT_EQ(Call("/server/bootlogo/delete", body), k.remove) << k.id;
    }
    // No id parameter at all gets the same answer as an empty one.
    auto missing = Request("GET", "/server/bootlogo/download", "", UserOf("bob"));
    Serve(missing);
    EXPECT_EQ(ReplyOf(missing), Code(10007));
    EXPECT_EQ(stored().size(), 1u);

    // Text that isn't JSON and an id of the wrong type both end in status 1, apart from the codes
    // for ids above.
    for (const char* path : {"/server/bootlogo/view", "/server/bootlogo/dispatch", "/server/bootlogo/delete"}) {
        EXPECT_EQ(Call(path, "not json").at("status"), 1) << path;
        EXPECT_EQ(Call(path, R"({"id":7})").at("status"), 1) << path;
    }
}

TEST_F(LogoRoutes, ViewAndDownload) {
    const std::string pic = Picture(5);
    const std::string id = uploadAll({pic}).at(0);
    const auto dataUrl = *json::Parse(R"({"status":0,"msg":"操作成功","data":"data:image/png;base64,)" +
                                      common::utils::Base64Encode(pic) + "\"}");
    EXPECT_EQ(Call("/server/bootlogo/view", R"({"id":")" + id + "\"}"), dataUrl);
    std::string upper = id;
    // toupper needs a value in the range of unsigned char, hence the inner cast.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The file is named by the id as stored, so the upper-case spelling has to be brought to that
    // form before the file is opened.
    EXPECT_EQ(Call("/server/bootlogo/view", R"({"id":")" + upper + "\"}"), dataUrl);

    auto c = Request("GET", "/server/bootlogo/download", "", UserOf("bob"), "id=" + id);
    Serve(c);
    ASSERT_TRUE(c.Rep().File);
    EXPECT_EQ(c.Rep().File->Path, logoFile(id));
    EXPECT_EQ(c.Rep().File->ContentType, "image/png");
    // The handler writes the Content-Disposition header itself, so the field for an attachment
    // name stays empty.
    EXPECT_TRUE(c.Rep().File->AttachmentName.empty());
    const std::string disposition = c.Rep().Header.find("Content-Disposition")->second;
    // regex_match has to cover the whole header, so a space after the semicolon or a further
    // attribute would fail.
    EXPECT_TRUE(std::regex_match(disposition, std::regex(R"(attachment;filename="boot_logo_\d{10}\.png")"))) << disposition;

    // After a delete the record is gone from the list; the file still answers.
    EXPECT_EQ(Call("/server/bootlogo/delete", R"({"id":")" + upper + "\"}"), Code(0));
    EXPECT_EQ(Call("/server/bootlogo/list", "{}"), *json::Parse(R"({"status":0,"msg":"操作成功","data":{"total":0,"list":[]}})"));
    EXPECT_EQ(Call("/server/bootlogo/view", R"({"id":")" + id + "\"}"), dataUrl);
    // The same content uploaded again is a new record with a new file.
    EXPECT_EQ(Upload({pic}), Counts(1, 0));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_NE(stored()[0].ID, id);
    // The file left by the deleted record and the one of the new record.
    EXPECT_EQ(filesInDir().size(), 2u);
}

TEST_F(LogoRoutes, ContentTypesComeFromTheBytes) {
    // The RIFF cases are std::string literals because they hold zero bytes, where a plain char
    // pointer would end. They differ just in WEBP and WAVE, so RIFF alone must not pass as an
    // image.
    const struct {
        std::string head;
        const char* type;
    } kCases[] = {
        {"\x89PNG\r\n\x1a\n....", "image/png"}, {"\xff\xd8\xff\xe0....", "image/jpeg"}, {"GIF89a....", "image/gif"},
        {"BM......", "image/bmp"}, {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"RIFF\x10\0\0\0WAVEfmt "s, "application/octet-stream"},
        {"plain text", "application/octet-stream"}, {"", "application/octet-stream"},
    };
    for (const auto& k : kCases) EXPECT_EQ(detectContentType(k.head), k.type) << k.head;
}

TEST_F(LogoRoutes, DispatchSendsTheTextToTheCallersOwnDevices) {
    const std::string pic = Picture(9);
    const std::string id = uploadAll({pic}).at(0);
    const struct {
        const char* name;
        std::string devices;
        bool deviceCallFails;
        std::vector<std::string> devs;
    } kCases[] = {
        {"in request order, others dropped", R"(["d2","x","d1"])", false, {"d2", "d1"}},
        {"none of the caller's", R"(["x"])", false, {}},
        {"no devices named", "[]", false, {}},
        {"the device service fails", R"(["d1","d2"])", true, {}},
    };
    // The failing case stands last, because the answer it sets stays in place for whatever follows
    // in this test.
    for (const auto& k : kCases) {
        if (k.deviceCallFails)
            devsrv_->SetAnswer(srvmagn::devsrv::kDeviceIdGetNoRecursive,
                               [](const srvmagn::Args&) -> Result<std::any> { return Fail("devsrv down"); });
        // The caller gets success in all four cases, even when the device service fails; the
        // difference shows in the message that was sent.
        EXPECT_EQ(Call("/server/bootlogo/dispatch", R"({"id":")" + id + R"(","device":)" + k.devices + "}", UserOf("bob")),
                  Code(0))
            << k.name;
        auto msg = devsrv_->NextMessage("system:dispatchBootLogo", 2s);
        ASSERT_TRUE(msg) << k.name;
        // The pointer form of any_cast gives null for another type instead of throwing, which the
        // next line turns into a test failure.
        const auto* pkg = std::any_cast<srvmagn::DevBootLogoPkg>(&msg->Payload);
        ASSERT_TRUE(pkg) << k.name;
        // The service lists d1 before d2, so d2, d1 in the first case shows that the request's
        // order is kept.
        EXPECT_EQ(pkg->Devs, k.devs) << k.name;
        EXPECT_EQ(pkg->LogoData, common::utils::Base64Encode(pic)) << k.name;
    }
}

}  // namespace
}  // namespace nv::system::bootlogo::testing
