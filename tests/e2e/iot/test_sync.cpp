// The catalogue's sync from a git repository: git http-backend over HTTPS, certificates
// made at test time, the built server trusting their authority through SSL_CERT_FILE.
#include "iot_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::value;

// Both ids are 24 hex digits, the text length of an ObjectId, because namesById reads them back
// from the stored `_id.$oid`.
constexpr const char* kIdA = "aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kIdB = "bbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kZeroId = "000000000000000000000000";

// Both arguments are pasted in unescaped, so they must hold no quotes or backslashes. The nested
// states and the mixed number-and-object array let a test see that inner structure survives
// storage; the key "properities" must keep this spelling, as the test reads it back by the same
// one.
std::string model(const std::string& id, const std::string& name) {
    return R"({"id":")" + id + R"(","class":"sensor","name":")" + name + R"(","groupName":"G","manufacturer":"M",
        "version":"1","states":{"on":{"code":1}},"properities":[{"key":"k","value":[1,{"x":"y"}]}]})";
}

// Ten seconds do for a server that answers; a case that waits out git's 30 s without progress has
// to pass a longer timeout.
value syncReply(std::chrono::milliseconds timeout = 10s) { return Iot().Call("POST", "/iot/model/sync", "", timeout); }

// Builds the whole reply, so comparisons are exact down to punctuation: the first two labels end
// in a full-width colon, the third in an ASCII colon and a space.
value counts(int updated, int failed, int invalid) {
    return boost::json::parse(R"({"status":0,"msg":"同步完成, 更新：)" + std::to_string(updated) + "条, 失败：" +
                              std::to_string(failed) + "条, 无效: " + std::to_string(invalid) + R"(条","data":null})");
}

// Stored name of each model by id.
std::map<std::string, std::string> namesById() {
    std::map<std::string, std::string> names;
    for (const auto& doc : StoredModels())
        names[std::string(doc.at("_id").at("$oid").as_string())] = std::string(doc.at("name").as_string());
    return names;
}

// The tests share one git host and its repos folder, so each gives its repositories names of their
// own. The models are cleared before each test, but the configured address is not, so a test sets
// it before syncing.
class ModelSync : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host_ = new GitHost(Iot().ca);
    }
    static void TearDownTestSuite() { delete host_; }
    void SetUp() override { ClearModels(); }

    static inline GitHost* host_ = nullptr;
};

TEST_F(ModelSync, CountsUpdatedAndInvalidFiles) {
    MakeBareRepo(host_->repos.Path(), "three",
                 {{"a.json", model(kIdA, "a")}, {"dir/b.json", model(kIdB, "b")}, {"broken.json", "not json"},
                  {"README.md", "# models"}});
    Iot().SetModelRepo(host_->server->Url("three.git"));
    EXPECT_EQ(syncReply(), counts(2, 0, 1));
    const array stored = StoredModels();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& doc : stored) {
        // model() writes eight fields; the stored document has fifteen, among them a null resource
        // that the file never gave.
        EXPECT_EQ(doc.as_object().size(), 15u) << doc;
        EXPECT_EQ(doc.at("states").at("on").at("code"), 1);
        EXPECT_EQ(doc.at("properities").at(0).at("value").at(1).at("x"), "y");
        EXPECT_TRUE(doc.at("resource").is_null());
    }
    EXPECT_EQ(namesById(), (std::map<std::string, std::string>{{kIdA, "a"}, {kIdB, "b"}}));
    EXPECT_TRUE(std::filesystem::is_regular_file(Iot().api.Server().Root() + "/home/nvserver/model/dir/b.json"));
}

// Names in byte order, folders before the files that follow them: "B.json" < "a.json",
// and "m" (with m/z.json) < "m.json". The later file of one id wins.
TEST_F(ModelSync, WalkOrderDecidesBetweenFilesOfOneIdAndLinksArePassedOver) {
    Iot().Call("POST", "/iot/model/new", R"({"class":"kept","name":"kept"})");
    // Well-formed JSON, but the description alone is 1 << 20 = 1,048,576 bytes; this is the one
    // file counted as invalid.
    const std::string big = R"({"name":"big","description":")" + std::string(1 << 20, 'x') + "\"}";
    MakeBareRepo(host_->repos.Path(), "order",
                 {{"m/z.json", model(kIdA, "early")},
                  {"m.json", model(kIdA, "late")},
                  {"B.json", model(kIdB, "upper")},
                  {"a.json", model(kIdB, "lower")},
                  {"noid1.json", R"({"class":"c","name":"n1"})"},
                  {"noid2.json", R"({"name":"n2"})"},
                  {"big.json", big},
                  {"link.json", "a.json", true},
                  {"linked", "m", true},
                  {"outside.json", "/etc/hostname", true}});
    Iot().SetModelRepo(host_->server->Url("order.git"));
    // Updates are counted per file, not per model: six files land on three ids, and with the model
    // posted above four are stored. A followed link would raise the counts.
    EXPECT_EQ(syncReply(), counts(6, 0, 1));
    auto names = namesById();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[kIdA], "late");
    EXPECT_EQ(names[kIdB], "lower");
    EXPECT_EQ(names[kZeroId], "n2");  // files without an id overwrite one another there
    // The server chose the id of the posted model, so it is found as the one left over.
    names.erase(kIdA), names.erase(kIdB), names.erase(kZeroId);
    EXPECT_EQ(names.begin()->second, "kept");  // a model no file names stays
}

TEST_F(ModelSync, AFailedSyncLeavesTheCatalogueAndTheNextOneWorks) {
    MakeBareRepo(host_->repos.Path(), "good", {{"a.json", model(kIdA, "a")}});
    // Holds a different model, so a sync that wrongly got through would change the catalogue.
    MakeBareRepo(host_->repos.Path(), "other", {{"b.json", model(kIdB, "b")}});
    const std::string good = host_->server->Url("good.git");
    const std::string modelDir = Iot().api.Server().Root() + "/home/nvserver/model";
    Iot().SetModelRepo(good);
    ASSERT_EQ(syncReply(), counts(1, 0, 0));
    const array before = StoredModels();

    const CertFiles untrusted = Iot().ca.SelfSigned();
    auto badCert = GitServer::Serve(host_->repos.Path(), &untrusted);
    auto plain = GitServer::Serve(host_->repos.Path(), nullptr);
    // The target really serves other.git, so the failure comes from the redirect and not from a
    // missing repository.
    auto redirect = GitServer::Redirect("http://localhost:" + std::to_string(plain->Port()), host_->localhost);
    auto silent = GitServer::Silent();
    const struct {
        std::string name;
        std::string url;
        std::string error;  // a part of the message
        bool folderKept;    // refused before the old clone was removed
    } kCases[] = {
        {"untrusted certificate", badCert->Url("other.git"), "certificate", false},
        {"http address", plain->Url("other.git"), "the repository address is not an https:// address", true},
        {"redirect to http", redirect->Url("other.git"), "redirect", false},
        {"silent server", silent->Url("other.git"), "git clone: no progress for 30 s", false},
    };
    for (const auto& c : kCases) {
        Iot().SetModelRepo(c.url);
        const auto start = std::chrono::steady_clock::now();
        // The client waits longer than the 45 s bound below, so a late reply fails that check
        // instead of timing out here.
        const value reply = syncReply(60s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 45s) << c.name;
        EXPECT_EQ(reply.at("status"), 1) << c.name << " " << reply;
        EXPECT_TRUE(reply.at("data").is_null()) << c.name;
        EXPECT_NE(std::string(reply.at("msg").as_string()).find(c.error), std::string::npos) << c.name << " " << reply;
        EXPECT_EQ(StoredModels(), before) << c.name;
        EXPECT_EQ(std::filesystem::exists(modelDir + "/a.json"), c.folderKept) << c.name;

        // Besides showing recovery, this clones a.json again, which the next case's folder check
        // relies on.
        Iot().SetModelRepo(good);
        EXPECT_EQ(syncReply(), counts(1, 0, 0)) << "after " << c.name;
    }
}

}  // namespace
}  // namespace nv::testsupport
