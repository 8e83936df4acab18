// Uploads: the descriptor, the unpacked files with their modes, replacement of an
// earlier version, and hostile archives that must change nothing.
#include "fixture.hpp"

#include <regex>

namespace nv::system::uipkg::testing {
namespace {

const std::string kGood = FilesZipLayout({{"ui_package.json", R"({"id":"victim","name":"V"})"}, {"keep.qml", "kept"}});

class Upload : public UiTest {};

TEST_F(Upload, UnpacksIntoTheFolderOfTheIdWithTheServersDescriptor) {
    const mode_t old = ::umask(0);
    const auto reply = uipkg::testing::Upload(
        MakeZip(FilesZipLayout({{"a.qml", "A"},
                       {"ui_package.json", R"({"id":"abc","serverid":"theirs","name":"N<1>","description":"D",)"
                                           R"("version":"2.0","git":"https://example/g.git","extra":1})"},
                       {"img/b.png", "B"},
                       {"./img//c.png", "C"},
                       {"sub/ui_package.json", "packed along"}})));
    ::umask(old);
    EXPECT_EQ(reply, Ok());
    EXPECT_EQ(TreeOf(packageDir("abc")),
              (std::map<std::string, std::string>{
                  {"a.qml", "A"},
                  {"img", "<dir>"},
                  {"img/b.png", "B"},
                  {"img/c.png", "C"},
                  {"sub", "<dir>"},
                  {"sub/ui_package.json", "packed along"},
                  {"ui_package.json", std::string(R"({"id":"abc","serverid":")") + kUuid +
                                          R"(","name":"N\u003c1\u003e","description":"D","version":"2.0",)"
                                          R"("git":"https://example/g.git"})"}}));
    // Under umask 0 the modes are exactly the server's own.
    for (const auto& [rel, content] : TreeOf(qmlDir())) {
        struct stat st {};
        ASSERT_EQ(::lstat((qmlDir() + "/" + rel).c_str(), &st), 0) << rel;
        EXPECT_EQ(st.st_mode & 07777, content == "<dir>" ? 0755u : 0644u) << rel;
    }
    EXPECT_TRUE(TempNames().empty());
}

TEST_F(Upload, ADescriptorWithoutIdOrNotJsonGetsAFreshId) {
    const std::regex tag("[0-9a-f]{32}");
    for (const char* descriptor : {R"({"name":"no id"})", "not json", R"({"id":7,"name":"wrong type"})", ""}) {
        fs::remove_all(qmlDir());
        ASSERT_EQ(uipkg::testing::Upload(MakeZip(FilesZipLayout({{"ui_package.json", descriptor}, {"x.qml", "x"}}))), Ok())
            << descriptor;
        std::vector<std::string> ids;
        for (const auto& e : fs::directory_iterator(qmlDir())) ids.push_back(e.path().filename());
        ASSERT_EQ(ids.size(), 1u) << descriptor;
        EXPECT_TRUE(std::regex_match(ids[0], tag)) << ids[0];
        auto stored = json::Parse(Descriptor(ids[0]));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->at("id"), ids[0].c_str());
        EXPECT_EQ(ReadFile(packageDir(ids[0]) + "/x.qml"), "x");
    }
}

TEST_F(Upload, AKeyOfTheWrongTypeLeavesTheOthersRead) {
    ASSERT_EQ(uipkg::testing::Upload(MakeZip(FilesZipLayout(
                  {{"ui_package.json", R"({"version":2,"id":"abc","name":"n","git":["x"]})"}, {"x.qml", "x"}}))),
              Ok());
    EXPECT_EQ(Descriptor("abc"), std::string(R"({"id":"abc","serverid":")") + kUuid +
                                     R"(","name":"n","description":"","version":"","git":""})");
}

TEST_F(Upload, ASecondUploadOfAnIdReplacesTheFirstEntirely) {
    ASSERT_EQ(uipkg::testing::Upload(MakeZip(kGood)), Ok());
    ASSERT_EQ(uipkg::testing::Upload(MakeZip(FilesZipLayout({{"ui_package.json", R"({"id":"victim"})"}, {"new/n.qml", "n"}}))),
              Ok());
    const auto tree = TreeOf(packageDir("victim"));
    EXPECT_EQ(tree.count("keep.qml"), 0u);
    EXPECT_EQ(tree.at("new/n.qml"), "n");
    EXPECT_TRUE(TempNames().empty());

    // An archive of nothing but its descriptor leaves nothing but the server's descriptor.
    ASSERT_EQ(uipkg::testing::Upload(MakeZip(FilesZipLayout({{"ui_package.json", R"({"id":"victim"})"}}))), Ok());
    EXPECT_EQ(TreeOf(packageDir("victim")),
              (std::map<std::string, std::string>{
                  {"ui_package.json", std::string(R"({"id":"victim","serverid":")") + kUuid +
                                          R"(","name":"","description":"","version":"","git":""})"}}));
}

TEST_F(Upload, TheServerIdIsEmptyWithoutAnIdentity) {
    WriteFile(common::paths::ConfigFile(), "{}");
    ASSERT_EQ(uipkg::testing::Upload(MakeZip(kGood)), Ok());
    WriteConfig("");
    EXPECT_EQ(json::Parse(Descriptor("victim"))->at("serverid"), "");
}

// Every hostile archive fails with status 1 and leaves the earlier version, the rest of
// the disk and the packages' folder as they were.
TEST_F(Upload, HostileArchivesChangeNothing) {
    const testsupport::TempDir outside;
    const std::string escape = outside.Path() + "/escaped";
    const std::string descriptor = R"({"name":"ui_package.json","text":"{\"id\":\"victim\"}"})";
    std::string deep;
    for (int i = 0; i < 600; ++i) deep += "d/";
    const struct {
        const char* name;
        std::string archive;
        std::string msg;  // a part of the message
    } kCases[] = {
        {"parent steps", MakeZip(R"({"entries":[)" + descriptor + R"(,{"name":"../../x","text":"x"}]})"),
         "the name takes a \"..\" step"},
        {"parent steps inside", MakeZip(R"({"entries":[)" + descriptor + R"(,{"name":"a/../../x","text":"x"}]})"),
         "the name takes a \"..\" step"},
        {"a step back that stays inside", MakeZip(R"({"entries":[)" + descriptor + R"(,{"name":"a/../b","text":"x"}]})"),
         "the name takes a \"..\" step"},
        {"absolute", MakeZip(R"({"entries":[)" + descriptor + R"(,{"name":)" + JsonQuote(escape) + R"(,"text":"x"}]})"),
         "the name is absolute"},
        {"a name deeper than the limit",
         MakeZip(R"({"entries":[)" + descriptor + R"(,{"name":")" + deep + R"(x","text":"x"}]})"),
         "the name is longer than 1024 bytes"},
        {"link", MakeZip(R"({"entries":[)" + descriptor + R"(,{"name":"l","link":)" + JsonQuote(outside.Path()) + "}]}"),
         "neither a file nor a folder"},
        {"file through a link",
         MakeZip(R"({"entries":[)" + descriptor + R"(,{"name":"l","link":)" + JsonQuote(outside.Path()) +
             R"(},{"name":"l/escaped","text":"x"}]})"),
         "neither a file nor a folder"},
        {"10001 entries", MakeZip(R"({"entries":[)" + descriptor + R"(,{"name":"f%05d","repeat":10000}]})"),
         "the archive holds more than 10000 entries"},
        {"300 MiB of zeros", MakeZip(R"({"entries":[)" + descriptor + R"(,{"name":"zeros","zeros":314572800}]})"),
         "the archive unpacks to more than 256 MiB"},
        {"sizes understated",
         MakeZip(R"({"entries":[)" + descriptor + R"(,{"name":"a","zeros":100000},{"name":"b","zeros":100000}],)"
             R"("understate":["b"]})"),
         "b: the entry's data does not have the size its header states"},
        {"descriptor size understated", MakeZip(R"({"entries":[)" + descriptor + R"(],"understate":["ui_package.json"]})"),
         kErrReadDescriptor},
        {"not a zip", "PK\x03\x04 but nothing more", "Not a zip archive"},
        {"empty", "", kErrNoDescriptor},
        {"descriptor in a folder only", MakeZip(FilesZipLayout({{"sub/ui_package.json", R"({"id":"victim"})"}})),
         kErrNoDescriptor},
    };
    for (const auto& c : kCases) {
        fs::remove_all(qmlDir());
        ASSERT_EQ(uipkg::testing::Upload(MakeZip(kGood)), Ok());
        const auto packages = TreeOf(qmlDir());
        const auto rest = Outside();

        const auto reply = uipkg::testing::Upload(c.archive);
        EXPECT_EQ(reply.at("status"), 1) << c.name << " " << json::Write(reply);
        EXPECT_NE(std::string(reply.at("msg").as_string()).find(c.msg), std::string::npos)
            << c.name << " " << json::Write(reply);
        EXPECT_TRUE(reply.at("data").is_null()) << c.name;
        EXPECT_EQ(TreeOf(qmlDir()), packages) << c.name;
        EXPECT_EQ(Outside(), rest) << c.name;
        EXPECT_FALSE(fs::exists(escape)) << c.name;
        EXPECT_TRUE(TempNames().empty()) << c.name;
    }
}

TEST_F(Upload, DescriptorIdsThatAreNoPlainNamesAreRefused) {
    ASSERT_EQ(uipkg::testing::Upload(MakeZip(kGood)), Ok());
    const auto packages = TreeOf(qmlDir());
    const auto rest = Outside();
    const std::vector<std::string> ids = {".", "..", "a/b", "../victim", std::string("vic\0tim", 7),
                                          std::string(kTempPrefix) + "x"};
    for (const auto& id : ids) {
        const std::string descriptor = R"({"id":)" + JsonQuote(id) + "}";
        EXPECT_EQ(uipkg::testing::Upload(MakeZip(FilesZipLayout({{"ui_package.json", descriptor}, {"x.qml", "x"}}))),
                  Failed(kErrBadId))
            << descriptor;
        EXPECT_EQ(TreeOf(qmlDir()), packages) << descriptor;
        EXPECT_EQ(Outside(), rest) << descriptor;
    }
}

TEST_F(Upload, AFormWithoutTheFilePartIsRefused) {
    auto c = UploadRequest(MakeZip(kGood), "other");
    Serve(c);
    EXPECT_EQ(ReplyOf(c), Failed(kErrNoFile));
    auto notForm = Request("POST", "/server/ui/upload", "{}");
    Serve(notForm);
    EXPECT_EQ(ReplyOf(notForm).at("status"), 1);
    EXPECT_FALSE(fs::exists(qmlDir()));
}

// An upload cut short by the end of the process leaves its folder; the next start clears it.
TEST_F(Upload, StaleTemporaryFoldersAreClearedAtStart) {
    ASSERT_EQ(uipkg::testing::Upload(MakeZip(kGood)), Ok());
    const auto packages = TreeOf(qmlDir());
    fs::create_directories(qmlDir() + "/" + std::string(kTempPrefix) + "cut/img");
    WriteFile(qmlDir() + "/" + std::string(kTempPrefix) + "cut/ui_package.json", R"({"id":"cut"})");
    EXPECT_EQ(dbGetUiList().size(), 1u);
    removeStaleUploads();
    EXPECT_EQ(TreeOf(qmlDir()), packages);
}

}  // namespace
}  // namespace nv::system::uipkg::testing
