// The sync of the UI repository: git http-backend behind HTTPS with a certificate
// authority of the test's own (SSL_CERT_FILE), refused addresses, a server that never answers.
#include "fixture.hpp"
#include "gitserver.hpp"

namespace nv::system::uipkg::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::CertFiles;
using testsupport::GitServer;

class Sync : public UiTest {
protected:
    static void SetUpTestSuite() {
        UiTest::SetUpTestSuite();
        ca_ = new testsupport::TestCa();
        host_ = new testsupport::GitHost(*ca_);
        testsupport::MakeBareRepo(host_->repos.Path(), "ui", {{"main.qml", "Item {}"}, {"img/logo.png", "png"}});
        ::setenv("SSL_CERT_FILE", ca_->CertFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete host_;
        delete ca_;
        UiTest::TearDownTestSuite();
    }
    static void setRepo(const std::string& url) { WriteConfig(R"("ui-repo":)" + JsonQuote(url)); }

    static inline testsupport::TestCa* ca_ = nullptr;
    static inline testsupport::GitHost* host_ = nullptr;
};

TEST_F(Sync, ReplacesTheCloneAndLeavesThePackages) {
    ASSERT_EQ(uipkg::testing::Upload(MakeZip(FilesZipLayout({{"ui_package.json", R"({"id":"p"})"}}))), Ok());
    const auto packages = TreeOf(qmlDir());
    fs::create_directories(uiRepoDir());
    WriteFile(uiRepoDir() + "/stale.qml", "from before");
    setRepo(host_->server->Url("ui.git"));
    EXPECT_EQ(Call("POST", "/server/ui/sync"), Ok());
    EXPECT_EQ(ReadFile(uiRepoDir() + "/main.qml"), "Item {}");
    EXPECT_EQ(ReadFile(uiRepoDir() + "/img/logo.png"), "png");
    EXPECT_TRUE(fs::is_directory(uiRepoDir() + "/.git"));
    EXPECT_FALSE(fs::exists(uiRepoDir() + "/stale.qml"));
    EXPECT_EQ(TreeOf(qmlDir()), packages);
}

TEST_F(Sync, AddressesThatAreNotHttpsLeaveTheCloneAlone) {
    fs::create_directories(uiRepoDir());
    WriteFile(uiRepoDir() + "/kept.qml", "kept");
    auto plain = GitServer::Serve(host_->repos.Path(), nullptr);
    const std::vector<std::string> urls = {"", "file://" + host_->repos.Path() + "/ui.git", plain->Url("ui.git"),
                                           "https://user:secret@localhost:1/ui.git"};
    for (const auto& url : urls) {
        if (url.empty()) WriteConfig("");
        else setRepo(url);
        const auto reply = Call("POST", "/server/ui/sync");
        EXPECT_EQ(reply.at("status"), 1) << url;
        EXPECT_EQ(TreeOf(uiRepoDir()), (std::map<std::string, std::string>{{"kept.qml", "kept"}})) << url;
    }
}

TEST_F(Sync, AServerThatNeverAnswersEndsTheSyncInTime) {
    auto silent = GitServer::Silent();
    setRepo(silent->Url("ui.git"));
    const auto start = std::chrono::steady_clock::now();
    common::git::CloneOptions opts;
    opts.StallLimit = 2s;
    auto st = gUiSrv()->syncUIResository(opts);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "git clone: no progress for 2 s");
    // The lock is free again.
    EXPECT_EQ(Call("GET", "/server/ui/list"), *json::Parse(R"({"status":0,"msg":"","data":[]})"));
}

}  // namespace
}  // namespace nv::system::uipkg::testing
