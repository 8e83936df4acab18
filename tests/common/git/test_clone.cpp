// The clone helper against git http-backend over HTTPS with certificates of the test's own.
#include "common/git/git.hpp"
#include "gitserver.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace nv::common::git {
namespace {

using namespace std::chrono_literals;
using testsupport::CertFiles;
using testsupport::GitServer;
using testsupport::TempDir;
namespace fs = std::filesystem;

class CloneTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new testsupport::TestCa();
        host_ = new testsupport::GitHost(*ca_);
        testsupport::MakeBareRepo(host_->repos.Path(), "models", {{"a.json", R"({"name":"a"})"}, {"sub/b.json", "{}"}});
        ::setenv("SSL_CERT_FILE", ca_->CertFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete host_;
        delete ca_;
    }
    std::string target() const { return out_.Path() + "/clone"; }

    static inline testsupport::TestCa* ca_ = nullptr;
    static inline testsupport::GitHost* host_ = nullptr;
    TempDir out_;
};

TEST_F(CloneTest, ClonesTheDefaultBranchAndReportsProgress) {
    std::optional<CloneProgress> last;
    CloneOptions opts;
    opts.OnProgress = [&](const CloneProgress& p) { last = p; };
    ASSERT_TRUE(Clone(host_->server->Url("models.git"), target(), opts)) << "clone failed";
    EXPECT_TRUE(fs::is_regular_file(target() + "/a.json"));
    EXPECT_TRUE(fs::is_regular_file(target() + "/sub/b.json"));
    EXPECT_TRUE(fs::is_directory(target() + "/.git"));
    ASSERT_TRUE(last.has_value());
    EXPECT_GT(last->TotalObjects, 0u);
    EXPECT_EQ(last->ReceivedObjects, last->TotalObjects);
    EXPECT_GT(last->ReceivedBytes, 0u);
}

TEST_F(CloneTest, RefusesAddressesThatAreNotPlainHttps) {
    const struct {
        std::string url;
        std::string error;
    } kCases[] = {
        {"", "no repository address is set"},
        {"http://localhost/models.git", "the repository address is not an https:// address"},
        {"ssh://localhost/models.git", "the repository address is not an https:// address"},
        {"git@localhost:models.git", "the repository address is not an https:// address"},
        {"file:///tmp/models.git", "the repository address is not an https:// address"},
        {"/tmp/models.git", "the repository address is not an https:// address"},
        {"https:///models.git", "the repository address is not an https:// address"},
        {"https://user:secret@localhost/models.git", "the repository address must not hold a user name or password"},
        {"https://user@localhost/models.git", "the repository address must not hold a user name or password"},
    };
    for (const auto& c : kCases) {
        auto st = Clone(c.url, target());
        ASSERT_FALSE(st) << c.url;
        EXPECT_EQ(st.error().msg, c.error) << c.url;
        EXPECT_FALSE(fs::exists(target())) << c.url;
    }
    EXPECT_TRUE(CheckCloneUrl("HTTPS://localhost:1/models.git"));
}

TEST_F(CloneTest, RefusesCertificatesTheAuthoritiesDoNotVouchFor) {
    const CertFiles kCerts[] = {ca_->SelfSigned(), ca_->Issue("other.localdomain")};
    for (const auto& cert : kCerts) {
        auto server = GitServer::Serve(host_->repos.Path(), &cert);
        auto st = Clone(server->Url("models.git"), target());
        ASSERT_FALSE(st) << cert.cert;
        EXPECT_NE(st.error().msg.find("certificate"), std::string::npos) << st.error().msg;
        EXPECT_FALSE(fs::exists(target() + "/a.json"));
    }
}

TEST_F(CloneTest, WithoutSslCertFileTheSystemAuthoritiesDecide) {
    ::unsetenv("SSL_CERT_FILE");
    auto st = Clone(host_->server->Url("models.git"), target());
    ::setenv("SSL_CERT_FILE", ca_->CertFile().c_str(), 1);
    ASSERT_FALSE(st);  // the test's own authority is not among them
    EXPECT_NE(st.error().msg.find("certificate"), std::string::npos) << st.error().msg;
}

// A rewrite in the user's git configuration would turn the address into the test server's.
TEST_F(CloneTest, TheUsersGitConfigurationTakesNoPart) {
    TempDir home;
    testsupport::WriteFile(home.Path() + "/.gitconfig", "[url \"" + host_->server->Url("") + "\"]\n\tinsteadOf = https://nowhere.invalid/\n");
    const char* oldHome = std::getenv("HOME");
    const std::string saved = oldHome ? oldHome : "";
    ::setenv("HOME", home.Path().c_str(), 1);
    auto st = Clone("https://nowhere.invalid/models.git", target());
    if (oldHome) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_FALSE(st);
    EXPECT_FALSE(fs::exists(target() + "/a.json"));
}

TEST_F(CloneTest, DoesNotFollowARedirectToPlainHttp) {
    auto plain = GitServer::Serve(host_->repos.Path(), nullptr);
    auto redirect = GitServer::Redirect("http://localhost:" + std::to_string(plain->Port()), host_->localhost);
    auto st = Clone(redirect->Url("models.git"), target());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "cannot redirect from 'https' to 'http'");
    EXPECT_FALSE(fs::exists(target() + "/a.json"));
}

TEST_F(CloneTest, LimitsEndTheClone) {
    auto silent = GitServer::Silent();
    struct Case {
        std::string name;
        std::string url;
        CloneOptions opts;
        std::string error;
    };
    CloneOptions stall, slow, large;
    stall.StallLimit = 1s;
    slow.StallLimit = 20s;
    slow.TimeLimit = 1500ms;
    large.MaxReceivedBytes = 100;
    const Case kCases[] = {
        {"stall", silent->Url("models.git"), stall, "git clone: no progress for 1 s"},
        {"time", silent->Url("models.git"), slow, "git clone: not done within 1500 ms"},
        {"bytes", host_->server->Url("models.git"), large, "more than 100 bytes received"},
    };
    for (const auto& c : kCases) {
        const auto start = std::chrono::steady_clock::now();
        auto st = Clone(c.url, target(), c.opts);
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().msg, c.error) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
        fs::remove_all(target());
    }
}

// The helpers whose parent is `parent`.
std::vector<pid_t> helpersOf(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        pid_t ppid = 0;
        if (stat >> pid >> comm >> state >> ppid && ppid == parent && comm == "(nvgitclone)")
            found.push_back(std::stoi(pid));
    }
    return found;
}

// A zombie is gone too: it runs no more, whoever reaps it.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    return static_cast<bool>(stat >> id >> comm >> state) && state != "Z";
}

TEST_F(CloneTest, TheHelperDiesWithItsParent) {
    auto silent = GitServer::Silent();
    const std::string url = silent->Url("models.git");
    const std::string dir = target();
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        (void)Clone(url, dir);
        ::_exit(0);
    }
    std::vector<pid_t> helpers;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !(helpers = helpersOf(parent)).empty(); }, 10s));
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !running(helpers[0]); }, 10s)) << "the helper outlived its parent";
}

}  // namespace
}  // namespace nv::common::git
