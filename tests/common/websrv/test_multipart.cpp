/*
 * Feeds whole request bodies held in memory to ParseMultipart and checks the form or the refusal
 * that comes back. A helper frames each part with the boundary named in kType but leaves out the
 * closing delimiter, so a test can append it or show what happens without it. Accepted forms are
 * read back as text values and files; for refused ones only the failure counts, not its message.
 */
#include "common/websrv/multipart.hpp"

#include <gtest/gtest.h>

namespace nv::common::websrv {
namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// The trailing CRLF belongs to the delimiter that follows, not to the data, so "abc" comes back
// without it.
std::string part(std::string_view headers, std::string_view data) {
    return "--XyZ\r\n" + std::string(headers) + "\r\n\r\n" + std::string(data) + "\r\n";
}

TEST(Multipart, FieldsAndFiles) {
    // Text before the first delimiter and after the closing one must be ignored. The file data is
    // built with an explicit length, since a plain C string would end at its NUL byte. It also
    // holds the boundary text at a line start, followed by more characters, which must not end the
    // part.
    const std::string body = "preamble\r\n" + part(R"(Content-Disposition: form-data; name="pid")", "abc") +
                             part("Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\music\\\\歌.mp3\"\r\n"
                                  "Content-Type: audio/mpeg",
                                  std::string("ID3\0\r\n--XyZnot-a-boundary", 23)) +
                             "--XyZ--\r\nepilogue";
    auto form = ParseMultipart(kType, body);
    ASSERT_TRUE(form) << form.error().msg;
    EXPECT_EQ(form->Value("pid"), "abc");
    const FormFile* f = form->File("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Filename, "歌.mp3");
    EXPECT_EQ(f->ContentType, "audio/mpeg");
    EXPECT_EQ(f->Data, std::string_view(std::string("ID3\0\r\n--XyZnot-a-boundary", 23)));
}

TEST(Multipart, ClientNamesNeverNameAFolder) {
    // After C++ unescaping the last name still has two backslashes, an escaped backslash inside
    // the quoted header value.
    for (const char* name : {"../../etc/passwd", "/etc/passwd", "..", "a/..", "dir\\\\x.mp3"}) {
        SCOPED_TRACE(name);
        const std::string body =
            part(std::string("Content-Disposition: form-data; name=\"f\"; filename=\"") + name + "\"", "x") + "--XyZ--";
        auto form = ParseMultipart(kType, body);
        ASSERT_TRUE(form) << form.error().msg;
        // The part must survive whatever its name was: at(0) throws if the parser dropped the
        // file.
        const std::string got = form->Files.at(0).Filename;
        EXPECT_EQ(got.find('/'), std::string::npos);
        EXPECT_EQ(got.find('\\'), std::string::npos);
        EXPECT_NE(got, "..");
    }
}

TEST(Multipart, HostileBodiesAreRefused) {
    struct Case {
        const char* name;
        std::string type, body;
    };
    // The valid disposition comes first, so the size of the header block is the only reason to
    // refuse this part.
    const std::string longHeader = "Content-Disposition: form-data; name=\"a\"\r\nX: " + std::string(9000, 'a');
    std::string manyParts;
    for (int i = 0; i < 300; ++i) manyParts += part("Content-Disposition: form-data; name=\"p\"", "v");
    manyParts += "--XyZ--";
    // Each case breaks one thing and keeps the rest well formed where it can. A boundary of 71
    // characters is one more than multipart syntax allows, and the large field is 1 MiB plus one
    // byte.
    const Case kCases[] = {
        {"not multipart", "application/json", "{}"},
        {"no boundary", "multipart/form-data", "--\r\n"},
        {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), ""},
        {"empty body", std::string(kType), ""},
        {"no closing delimiter", std::string(kType), part("Content-Disposition: form-data; name=\"a\"", "v")},
        {"truncated headers", std::string(kType), "--XyZ\r\nContent-Disposition: form-data; name=\"a\""},
        {"header too large", std::string(kType), part(longHeader, "v") + "--XyZ--"},
        {"too many parts", std::string(kType), manyParts},
        {"missing disposition", std::string(kType), part("Content-Type: text/plain", "v") + "--XyZ--"},
        {"header without colon", std::string(kType), part("garbage line", "v") + "--XyZ--"},
        {"unterminated quote", std::string(kType), part("Content-Disposition: form-data; name=\"a", "v") + "--XyZ--"},
        {"field too large", std::string(kType),
         part("Content-Disposition: form-data; name=\"a\"", std::string(1024 * 1024 + 1, 'v')) + "--XyZ--"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ParseMultipart(c.type, c.body));
    }
}

TEST(Multipart, QuotedBoundaryAndEmptyForm) {
    // A boundary with a space has to be quoted. A lone closing delimiter is a valid form without
    // parts, unlike the empty body refused above.
    auto form = ParseMultipart("multipart/form-data; boundary=\"a b\"", "--a b--\r\n");
    ASSERT_TRUE(form) << form.error().msg;
    EXPECT_TRUE(form->Values.empty());
    EXPECT_TRUE(form->Files.empty());
}

}  // namespace
}  // namespace nv::common::websrv
