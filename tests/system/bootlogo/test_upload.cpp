// Uploads: one record and one file per content, the counts and the log line of failed
// parts, and failed writes that keep what was stored before.
#include "fixture.hpp"

#include <chrono>
#include <regex>

namespace nv::system::bootlogo::testing {
namespace {

// Cut to whole seconds, so an upload can carry the same number as the start taken before it; the
// tests therefore compare with GE and LE.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class LogoUpload : public LogoTest {};

TEST_F(LogoUpload, OneRecordPerContentKeepsItsFirstUploader) {
    const std::string pic = Picture(1);
    // With an empty umask the mode is exactly what the server asks for, so the 0644 below can't be
    // owed to the environment.
    const mode_t old = ::umask(0);
    const auto start = now();
    EXPECT_EQ(Upload({pic}, UserOf("bob")), Counts(1, 0));
    ::umask(old);
    auto logos = stored();
    ASSERT_EQ(logos.size(), 1u);
    // A copy, because logos is filled again after the second upload.
    const BootLogo first = logos[0];
    EXPECT_TRUE(db::IsOidHex(first.ID));
    EXPECT_EQ(first.Creator, "bob");
    EXPECT_EQ(first.Sum, *common::utils::GetSHA256FromString(pic));
    EXPECT_GE(first.CreateAt, start);
    EXPECT_LE(first.CreateAt, now());
    EXPECT_EQ(first.UpdateAt, first.CreateAt);
    EXPECT_EQ(ReadFile(logoFile(first.ID)), pic);
    struct stat st {};
    ASSERT_EQ(::stat(logoFile(first.ID).c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits as well, so none of these may be set.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    auto doc = coll().FindOne<db::BsonDoc>(db::D{});
    ASSERT_TRUE(doc);
    // An upsert's $set adds the fields in the byte order of their names.
    EXPECT_EQ(testsupport::KeysOf(*doc), (testsupport::BsonKeys{{"_id", BSON_TYPE_OID},
                                                                {"create_at", BSON_TYPE_INT64},
                                                                {"creator", BSON_TYPE_UTF8},
                                                                {"sum", BSON_TYPE_UTF8},
                                                                {"update_at", BSON_TYPE_INT64}}));

    // Set back in time, so the second upload shows what moves.
    ASSERT_TRUE(coll().UpdateOne(db::D{}, db::D{{"$set", db::D{{"create_at", std::int64_t{1}}, {"update_at", std::int64_t{2}}}}}));
    // A new file renamed over the old one has another inode, while writing into the old file would
    // keep this one.
    const ino_t inode = st.st_ino;
    // Known content counts as a success though it adds no record. Creator and create_at keep bob
    // and 1, while update_at moves from 2 to the present.
    EXPECT_EQ(Upload({pic}, UserOf("carol")), Counts(1, 0));
    logos = stored();
    ASSERT_EQ(logos.size(), 1u);
    EXPECT_EQ(logos[0].ID, first.ID);
    EXPECT_EQ(logos[0].Creator, "bob");
    EXPECT_EQ(logos[0].CreateAt, 1);
    EXPECT_GE(logos[0].UpdateAt, start);
    ASSERT_EQ(::stat(logoFile(first.ID).c_str(), &st), 0);
    EXPECT_NE(st.st_ino, inode);  // rewritten
    EXPECT_EQ(ReadFile(logoFile(first.ID)), pic);
    EXPECT_EQ(filesInDir(), std::vector<std::string>{first.ID});
}

TEST_F(LogoUpload, AFailedPartIsCountedAndLoggedAndTheOthersAreStored) {
    // The small pictures have 72 bytes and the large one 8200, on either side of the 4096 limit.
    // The large one stands in the middle to show that the part after a failure is still stored.
    const std::string small1 = Picture(1), large = Picture(2, 8192), small2 = Picture(3);
    ::testing::internal::CaptureStdout();
    json::Value reply;
    {
        // Lives for the upload alone, so the checks below run without a limit.
        FileSizeLimit limit(4096);
        reply = Upload({small1, large, small2});
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, Counts(2, 1));
    // The whole output has to match, so the two good parts log nothing. The path shows that the
    // failed write went to a temporary name, the id with .tmp and six characters, and not to the
    // final one.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]upload boot logo failed write )"
                                                 R"(\S+/bootlogo/[0-9a-f]{24}\.tmp\w{6}: File too large\n)")))
        << out;
    std::vector<std::string> sums, files;
    for (const auto& logo : stored()) {
        sums.push_back(logo.Sum);
        files.push_back(logo.ID);
    }
    EXPECT_EQ(sums, (std::vector<std::string>{*common::utils::GetSHA256FromString(small1),
                                              *common::utils::GetSHA256FromString(small2)}));
    // The ids come in record order, while filesInDir sorts its names.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(filesInDir(), files);  // nothing of the failed part, no temporary name
}

TEST_F(LogoUpload, AFailedReuploadLeavesTheStoredFileAndRecord) {
    const std::string pic = Picture(7, 8192);
    ASSERT_EQ(Upload({pic}), Counts(1, 0));
    const auto before = stored();
    ASSERT_EQ(before.size(), 1u);
    // A fixed old time makes an update visible even if it falls in the same second as the first
    // upload.
    ASSERT_TRUE(coll().UpdateOne(db::D{}, db::D{{"$set", db::D{{"update_at", std::int64_t{2}}}}}));
    ::testing::internal::CaptureStdout();
    json::Value reply;
    {
        FileSizeLimit limit(4096);
        reply = Upload({pic});
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, Counts(0, 1));
    // All 8200 bytes are still there, although the failed upload could write no more than 4096.
    EXPECT_EQ(ReadFile(logoFile(before[0].ID)), pic);
    const auto after = stored();
    ASSERT_EQ(after.size(), 1u);
    // Still the time set above, so the record is not touched when its file can't be written.
    EXPECT_EQ(after[0].UpdateAt, 2);
    EXPECT_EQ(filesInDir(), std::vector<std::string>{before[0].ID});
}

TEST_F(LogoUpload, WithoutTheFolderNothingIsStored) {
    fs::remove_all(logoDir());
    ::testing::internal::CaptureStdout();
    // A missing folder fails the part, not the request: the reply still has status 0.
    EXPECT_EQ(Upload({Picture(1)}), Counts(0, 1));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("no such directory"), std::string::npos);
    // The failed part must not leave a record that has no file.
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(fs::exists(logoDir()));  // the installation makes it, never the server
}

TEST_F(LogoUpload, FormsWithoutPicturesStoreNothing) {
    // A part under another field is passed over, so it counts neither as a success nor as a
    // failure.
    auto other = UploadRequest({{"file", Picture(1)}}, UserOf("bob"));
    Serve(other);
    EXPECT_EQ(ReplyOf(other), Counts(0, 0));
    auto notForm = Request("POST", "/server/bootlogo/upload", "{}", UserOf("bob"));
    Serve(notForm);
    const auto reply = ReplyOf(notForm);
    EXPECT_EQ(reply.at("status"), 1);
    // A request that isn't a form gets an error without counts, unlike the form without pictures
    // above.
    EXPECT_EQ(reply.as_object().count("data"), 0u);
    EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace nv::system::bootlogo::testing
